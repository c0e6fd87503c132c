// The payload stream: one forward reader of the decompressed archive, through one fixed
// output buffer, so that the archive is never held whole in memory.
#include "launcher/payload_stream.h"

#include <zstd.h>

#include <cstdlib>
#include <cstring>

#include "support/wide_buffer.h"

namespace {

constexpr std::size_t kOutputCapacity = 131072;

struct PayloadStream {
    ZSTD_DCtx* decoder;
    ZSTD_inBuffer input;
    unsigned char* outputBuffer;
    // Between calls: bytes the last decoder call produced, and how many of them were
    // handed out already.
    std::size_t available;
    std::size_t cursor;
} Stream;

}  // namespace

void openPayloadFrom(const unsigned char* block, std::uint64_t length) {
    if (length < 3 || block[0] != 'Z' || block[1] != 'V' || block[2] != 'Q') {
        exitWithMessage("Error, couldn't find attached data header.");
    }
    Stream.outputBuffer = static_cast<unsigned char*>(std::malloc(kOutputCapacity));
    if (Stream.outputBuffer == nullptr) exitWithMessage("Error, couldn't allocate memory.");
    Stream.decoder = ZSTD_createDCtx();
    if (Stream.decoder == nullptr) exitWithMessage("Error, couldn't allocate memory.");
    Stream.input = ZSTD_inBuffer{block + 3, static_cast<std::size_t>(length - 3), 0};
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
