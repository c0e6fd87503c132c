// The payload stream: one forward reader of the decompressed archive, through one fixed
// output buffer, so that the archive is never held whole in memory.
#include "launcher/payload_stream.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced: the decoder's memory from the system
#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "support/wide_buffer.h"

namespace {

constexpr std::size_t kOutputCapacity = 131072;
// Consumed input is handed back to the system in steps of this size (whole pages).
constexpr std::size_t kReleaseStep = 1u << 20;
constexpr std::uintptr_t kPageSize = 4096;

struct PayloadStream {
    ZSTD_DCtx* decoder;
    ZSTD_inBuffer input;
    unsigned char* outputBuffer;
    // Between calls: bytes the last decoder call produced, and how many of them were
    // handed out already.
    std::size_t available;
    std::size_t cursor;
    // The first byte of input whose page is still part of the working set.
    const unsigned char* kept;
} Stream;

// The decoder's window grows as large as the archive, up to 128 MiB, and is written once from
// end to end; memory of its own from the system can sit on large pages.
void* allocateForDecoder(void*, std::size_t size) {
    return os.VirtualAlloc(nullptr, size, win::kMemCommit | win::kMemReserve, win::kPageReadWrite);
}
void releaseForDecoder(void*, void* address) {
    if (address != nullptr) os.VirtualFree(address, 0, win::kMemRelease);
}

// The block is read once, front to back: pages already decoded need not stay resident, so
// that the compressed input does not add to the window's memory.
void releaseConsumedInput() {
    const auto* consumed = static_cast<const unsigned char*>(Stream.input.src) + Stream.input.pos;
    auto start = (reinterpret_cast<std::uintptr_t>(Stream.kept) + kPageSize - 1) & ~(kPageSize - 1);
    auto end = reinterpret_cast<std::uintptr_t>(consumed) & ~(kPageSize - 1);
    if (end <= start || end - start < kReleaseStep) return;
    os.VirtualUnlock(reinterpret_cast<const void*>(start), end - start);
    Stream.kept = reinterpret_cast<const unsigned char*>(end);
}

}  // namespace

void openPayloadFrom(const unsigned char* block, std::uint64_t length) {
    if (length < 3 || block[0] != 'Z' || block[1] != 'V' || block[2] != 'Q') {
        exitWithMessage("Error, couldn't find attached data header.");
    }
    Stream.outputBuffer = static_cast<unsigned char*>(std::malloc(kOutputCapacity));
    if (Stream.outputBuffer == nullptr) exitWithMessage("Error, couldn't allocate memory.");
    Stream.decoder = ZSTD_createDCtx_advanced(ZSTD_customMem{allocateForDecoder, releaseForDecoder, nullptr});
    if (Stream.decoder == nullptr) exitWithMessage("Error, couldn't allocate memory.");
    Stream.input = ZSTD_inBuffer{block + 3, static_cast<std::size_t>(length - 3), 0};
    Stream.kept = block + 3;
    Stream.available = 0;
    Stream.cursor = 0;
}

void openPayload() { openPayloadFrom(AttachedData, AttachedDataLength); }

void readPayload(void* destination, std::uint64_t n) {
    auto* dest = static_cast<unsigned char*>(destination);
    // A call that filled the whole buffer may leave output inside the decoder even when
    // all input is consumed, so it earns one more call.
    bool filled = false;
    while (n > 0) {
        if (Stream.cursor < Stream.available) {
            std::size_t k = Stream.available - Stream.cursor;
            if (k > n) k = static_cast<std::size_t>(n);
            std::memcpy(dest, Stream.outputBuffer + Stream.cursor, k);
            Stream.cursor += k;
            dest += k;
            n -= k;
            continue;
        }
        if (Stream.input.pos >= Stream.input.size && !filled) {
            // The decodable data ended before the request was met.
            exitWithMessage("Error, couldn't decode attached data.");
        }
        ZSTD_outBuffer output{Stream.outputBuffer, kOutputCapacity, 0};
        std::size_t result = ZSTD_decompressStream(Stream.decoder, &output, &Stream.input);
        if (ZSTD_isError(result)) exitWithMessage("Error, couldn't decode attached data.");
        releaseConsumedInput();
        filled = output.pos == kOutputCapacity;
        Stream.available = output.pos;
        Stream.cursor = 0;
    }
}

void closePayload() {
    ZSTD_freeDCtx(Stream.decoder);
    std::free(Stream.outputBuffer);
    Stream = PayloadStream{};
}
