// The payload stream: one forward reader of the decompressed archive. A thread of its own
// decodes ahead while the caller checks and writes what came before, so that a cold start
// costs about the decoding alone. The decoder thread owns the decoder and the input; the
// caller reads what the thread has handed over. A decoder that fails says so at the point it
// reached, and the caller reports it only when it gets there, so that the messages come in
// the order a start without the thread would give them.
//
// Two ways to hold the output:
// - whole: when the archive's length is known (from the index) and fits the frame's window,
//   the decoder writes straight into one buffer of the window's size, which the caller reads
//   in place. The decoder never waits for the caller, and nothing is copied on the way.
// - ring: otherwise a small ring of output buffers, handed back and forth with two
//   semaphores, and the decoder's own window behind it.
#include "launcher/payload_stream.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced: the decoder's memory from the system
#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "launcher/thread_end.h"
#include "support/failure_output.h"
#include "support/wide_buffer.h"

namespace {

constexpr std::size_t kOutputCapacity = 131072;
// Buffers the decoder may fill ahead of the reader: 8 MiB in all, enough to ride out the
// stretches of small files, where writing is slower than decoding.
constexpr std::int32_t kRingSize = 64;
// The whole output is used up to this window: the memory a frame of the packer's window
// takes anyway.
constexpr std::size_t kWholeOutputLimit = std::size_t{1} << 27;
// Compressed input given to one decoder call in the whole mode, so that output is handed
// over as it comes rather than at the end of the frame.
constexpr std::size_t kWholeInputStep = 65536;
// Consumed input is handed back to the system in steps of this size (whole pages).
constexpr std::size_t kReleaseStep = 1u << 20;
// The whole output is made ready ahead of the decoder in steps of one large page.
constexpr std::size_t kReadyStep = std::size_t{2} << 20;
constexpr std::uintptr_t kPageSize = 4096;
constexpr Dword kHandOverPollMilliseconds = 100;
constexpr std::size_t kNobodyWaits = SIZE_MAX;
constexpr std::size_t kWakeAhead = std::size_t{1} << 20;

// What a buffer of the ring holds once the decoder hands it over; in the whole mode, how the
// decoder stands.
enum class Filled { Data, Ended, Failed };

struct PayloadStream {
    // Owned by the decoder thread while it runs.
    ZSTD_DCtx* decoder;
    ZSTD_inBuffer input;
    std::size_t inputEnd;
    bool mayHoldMore;  // the last call filled its buffer, so the decoder may hold more output
    const unsigned char* kept;  // the first byte of input whose page is still resident
    std::int32_t nextToFill;
    // The ring: written by the decoder, read by the caller after the hand-over.
    unsigned char* buffers;
    std::size_t lengths[kRingSize];
    Filled states[kRingSize];
    // The whole output: what lies below `decoded` is final and may be read.
    unsigned char* whole;
    std::size_t wholeCapacity;
    std::size_t expectedLength;  // the archive's length by its index
    ZSTD_outBuffer wholeOutput;
    std::atomic<std::size_t> decoded;
    std::atomic<Filled> wholeState;
    // The decoded length a caller that sleeps waits for, or kNobodyWaits.
    std::atomic<std::size_t> awaited;
    Handle emptyBuffers;   // counts buffers the decoder may fill (ring only)
    Handle filledBuffers;  // counts hand-overs the caller may wait for
    Handle decoderThread;  // null when the caller decodes itself
    // Makes the whole output's pages ready ahead of the decoder, up to readyEnd.
    Handle readyingThread;
    std::size_t readyEnd;
    std::atomic<Dword> readyingEnded;
    std::atomic<bool> stopping;
    // Set by the decoder thread when a hand-over of the ring fails: no buffer comes after
    // those handed over.
    std::atomic<bool> gaveUp;
    std::atomic<Dword> ended;  // 1 as the decoder thread's last act
    // Owned by the caller.
    std::int32_t reading;  // the buffer being read, or -1
    std::int32_t nextToRead;
    std::size_t available;
    std::size_t cursor;
} Stream;

// The decoder's window grows as large as the archive, up to 128 MiB, and is written once from
// end to end; memory of its own from the system can sit on large pages. The whole output is
// such memory too.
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

// Decodes into the next buffer of the ring until it holds some output, the decodable data
// has ended, or the decoder fails. A call may produce nothing (a block header); a call that
// fills its buffer may leave output inside the decoder even when all input is consumed.
void fillNextBuffer() {
    std::int32_t slot = Stream.nextToFill;
    Stream.nextToFill = (slot + 1) % kRingSize;
    ZSTD_outBuffer output{Stream.buffers + slot * kOutputCapacity, kOutputCapacity, 0};
    Filled state = Filled::Data;
    while (output.pos == 0) {
        if (Stream.input.pos >= Stream.input.size && !Stream.mayHoldMore) {
            state = Filled::Ended;
            break;
        }
        std::size_t result = ZSTD_decompressStream(Stream.decoder, &output, &Stream.input);
        if (ZSTD_isError(result)) {
            state = Filled::Failed;
            break;
        }
        releaseConsumedInput();
        Stream.mayHoldMore = output.pos == kOutputCapacity;
    }
    Stream.lengths[slot] = output.pos;
    Stream.states[slot] = state;
}

// One step of the whole mode: the next slice of input decoded straight into the output, and
// the new end published. The frame's end, a failure or input that runs out end the decoding.
void decodeWholeStep() {
    Stream.input.size = Stream.inputEnd - Stream.input.pos > kWholeInputStep ? Stream.input.pos + kWholeInputStep
                                                                             : Stream.inputEnd;
    std::size_t result = ZSTD_decompressStream(Stream.decoder, &Stream.wholeOutput, &Stream.input);
    Filled state = Filled::Data;
    if (ZSTD_isError(result)) {
        state = Filled::Failed;
    } else {
        releaseConsumedInput();
        // A frame decoded to its end; or input used up without one: the data ended early.
        if (result == 0 || Stream.input.pos == Stream.inputEnd) state = Filled::Ended;
    }
    // Published before the decoder looks whether a caller waits (wakeWholeOutputCaller), and
    // the caller sets what it waits for before it looks at these: one of them sees the other.
    Stream.decoded.store(Stream.wholeOutput.pos, std::memory_order_seq_cst);
    if (state != Filled::Data) Stream.wholeState.store(state, std::memory_order_seq_cst);
}

bool wholeDecodingGoesOn() { return Stream.wholeState.load(std::memory_order_acquire) == Filled::Data; }

// Waking a caller that sleeps costs the decoder a system call, and in a virtual machine an
// interrupt to another processor: 8 microseconds each, measured, against a step of 64 KiB of
// input that takes about 50. A caller that wants to stay behind the decoder would be woken at
// every step; it is woken only once the decoder has got as far as it waits for, or has ended.
void wakeWholeOutputCaller() {
    std::size_t awaited = Stream.awaited.load(std::memory_order_seq_cst);
    if (awaited == kNobodyWaits) return;
    if (Stream.decoded.load(std::memory_order_relaxed) < awaited && wholeDecodingGoesOn()) return;
    if (Stream.awaited.exchange(kNobodyWaits) != kNobodyWaits) os.ReleaseSemaphore(Stream.filledBuffers, 1, nullptr);
}

// The caller of the whole output looks at `decoded` again at least every poll, so a hand-over
// that fails only slows it down.
void decodeWholeOutput() {
    while (!Stream.stopping.load() && wholeDecodingGoesOn()) {
        decodeWholeStep();
        wakeWholeOutputCaller();
    }
}

void decodeIntoRing() {
    for (;;) {
        if (os.WaitForSingleObject(Stream.emptyBuffers, win::kInfinite) != win::kWaitObject0) break;
        if (Stream.stopping.load()) return;
        fillNextBuffer();
        bool finished = Stream.states[(Stream.nextToFill + kRingSize - 1) % kRingSize] != Filled::Data;
        if (!os.ReleaseSemaphore(Stream.filledBuffers, 1, nullptr)) break;
        if (finished) return;
    }
    Stream.gaveUp = true;
}

// A page the decoder writes first is zeroed on the decoder's time, one page fault at a time:
// on a machine whose memory is handed out as it is touched (a virtual machine's, often), that
// is a fifth of decoding a large archive. A thread beside it has the pages ready first, from
// where the decoder is, and stops where the archive ends by the index, at a failure or when
// the stream closes.
Dword readyWholeOutput(void*) {
    // Once the decoder runs: each step holds the process's memory map for a moment, which the
    // decoder thread's own start needs too.
    while (Stream.decoded.load(std::memory_order_acquire) == 0 && wholeDecodingGoesOn() && !Stream.stopping.load()) {
        os.Sleep(0);
    }
    for (std::size_t offset = 0; offset < Stream.readyEnd && !Stream.stopping.load(); offset += kReadyStep) {
        if (offset + kReadyStep <= Stream.decoded.load(std::memory_order_acquire)) continue;
        std::size_t length = Stream.readyEnd - offset < kReadyStep ? Stream.readyEnd - offset : kReadyStep;
        if (!os.populateForWriting(Stream.whole + offset, length)) break;
    }
    Stream.readyingEnded = 1;
    return 0;
}

// Where the index gave the archive's length, the machine has a processor to spare and the
// system can.
void startReadyingWholeOutput(std::uint64_t archiveLength) {
    if (Stream.whole == nullptr || Stream.decoderThread == nullptr || !processorsToSpare()) return;
    if (!os.populateForWriting(Stream.whole, 0)) return;
    Stream.readyEnd = archiveLength < Stream.wholeCapacity ? static_cast<std::size_t>(archiveLength) : Stream.wholeCapacity;
    Stream.readyingThread = os.CreateThread(nullptr, 64 * 1024, readyWholeOutput, nullptr, 0, nullptr);
}

Dword decodeAhead(void*) {
    if (Stream.whole != nullptr) {
        decodeWholeOutput();
    } else {
        decodeIntoRing();
    }
    Stream.ended = 1;
    return 0;
}

// A decoder thread when the system gives one; otherwise the caller decodes when it reads.
// In the whole mode the thread never waits for the caller, and hands over only what wakes a
// caller that sleeps.
void startDecoding() {
    if (Stream.whole == nullptr) Stream.emptyBuffers = os.CreateSemaphoreW(nullptr, kRingSize, kRingSize, nullptr);
    std::int32_t handOvers = Stream.whole != nullptr ? 0x7FFFFFFF : kRingSize;
    Stream.filledBuffers = os.CreateSemaphoreW(nullptr, 0, handOvers, nullptr);
    if ((Stream.whole != nullptr || Stream.emptyBuffers != nullptr) && Stream.filledBuffers != nullptr) {
        Stream.decoderThread = os.CreateThread(nullptr, 256 * 1024, decodeAhead, nullptr, 0, nullptr);
    }
}

// Unmapping the whole output (the archive's size, mostly resident) takes a few tenths of a
// millisecond that the child's start need not wait for: where a thread can be had, it
// releases the memory meanwhile. The process may end before it has; the memory goes with it.
Dword releaseWholeOutput(void* whole) {
    releaseForDecoder(nullptr, whole);
    return 0;
}

void releaseWholeOutputBeside(void* whole) {
    if (whole == nullptr) return;
    Handle thread = processorsToSpare() ? os.CreateThread(nullptr, 64 * 1024, releaseWholeOutput, whole, 0, nullptr) : nullptr;
    if (thread == nullptr) {
        releaseForDecoder(nullptr, whole);
        return;
    }
    os.CloseHandle(thread);
}

// A hand-over that fails leaves the ring in a state that cannot be trusted: the data cannot
// be read on, as when it cannot be decoded.
void failHandOver() { exitWithMessage("Error, couldn't decode attached data."); }

// Waits in steps, so that a decoder thread that gave up is noticed. True when a hand-over
// came; false when a step passed without one.
bool awaitHandOver() {
    Dword result = os.WaitForSingleObject(Stream.filledBuffers, kHandOverPollMilliseconds);
    if (result == win::kWaitObject0) return true;
    if (result != win::kWaitTimeout || Stream.gaveUp.load()) failHandOver();
    return false;
}

// The next buffer the decoder has handed over, the one read so far given back.
void takeNextBuffer() {
    if (Stream.decoderThread == nullptr) {
        fillNextBuffer();
    } else {
        if (Stream.reading >= 0 && !os.ReleaseSemaphore(Stream.emptyBuffers, 1, nullptr)) failHandOver();
        while (!awaitHandOver()) {
        }
    }
    Stream.reading = Stream.nextToRead;
    Stream.nextToRead = (Stream.nextToRead + 1) % kRingSize;
    // Data that cannot be decoded, or that ended before the request was met.
    if (Stream.states[Stream.reading] != Filled::Data) exitWithMessage("Error, couldn't decode attached data.");
    Stream.available = Stream.lengths[Stream.reading];
    Stream.cursor = 0;
}

// How far behind the decoder a reader that asks to keep `behind` away from it stays, now that
// the decoder has got to `decoded`: never further than the decoder has left to decode, so that
// the reader, which is faster, ends about as the decoder does rather than a whole lag after.
std::size_t lagBehindDecoder(std::size_t behind, std::size_t decoded) {
    if (!wholeDecodingGoesOn() || decoded >= Stream.expectedLength) return 0;
    std::size_t left = Stream.expectedLength - decoded;
    return left < behind ? left : behind;
}

// `length` and up to `further` more, but never more than half of what lies between it and the
// archive's end. For a wait `behind` the decoder from the cursor's next n bytes, this is where
// the lag, shrinking as the end nears, has come down to what the decoder has left.
std::size_t onTowardsEnd(std::size_t length, std::size_t further) {
    if (length >= Stream.expectedLength) return length;
    std::size_t half = (Stream.expectedLength - length + 1) / 2;
    return length + (further < half ? further : half);
}

// Sleeps until the decoder has decoded `length` or ended, or a poll has passed. A caller that
// has caught up with the decoder sleeps until it is some way ahead again, so that a reader of
// small pieces is not woken at every step, and less far as the archive's end nears.
void sleepUntilDecoded(std::size_t length) {
    std::size_t wakeAt = onTowardsEnd(length, kWakeAhead);
    Stream.awaited.store(wakeAt, std::memory_order_seq_cst);
    bool due = Stream.decoded.load(std::memory_order_seq_cst) >= wakeAt ||
               Stream.wholeState.load(std::memory_order_seq_cst) != Filled::Data;
    if (!due && awaitHandOver()) return;
    // Not asleep, or the poll ran out: the wait is taken back, unless the decoder has taken it
    // already; its hand-over then follows at once, and is taken here rather than by a later wait.
    if (Stream.awaited.exchange(kNobodyWaits) == kNobodyWaits) awaitHandOver();
}

// Waits until the whole output holds at least n bytes past the cursor, and the lag behind the
// decoder more, or reports why it never will.
void awaitWholeOutput(std::size_t n, std::size_t behind) {
    for (;;) {
        std::size_t decoded = Stream.decoded.load(std::memory_order_acquire);
        if (decoded - Stream.cursor >= n + lagBehindDecoder(behind, decoded)) return;
        if (!wholeDecodingGoesOn()) {
            if (Stream.decoded.load(std::memory_order_acquire) - Stream.cursor >= n) return;
            exitWithMessage("Error, couldn't decode attached data.");
        }
        if (Stream.decoderThread == nullptr) {
            decodeWholeStep();
        } else {
            sleepUntilDecoded(onTowardsEnd(Stream.cursor + n, behind));
        }
    }
}

// The whole mode when the index gave the archive's length and the frame's window holds it.
// The output then takes the window's size (pages are only used as they are written), so an
// archive that turns out longer than its index said still fits, as long as the window does.
// The decoder is given the whole block, as in the ring: a frame that decodes to its end
// stops there, before the padding. Finding the frame's end first would walk every block
// header of the image, a page fault each, before the first byte is decoded.
void chooseWholeOutput(std::uint64_t archiveLength) {
    ZSTD_frameHeader header{};
    if (archiveLength == 0 || ZSTD_getFrameHeader(&header, Stream.input.src, Stream.inputEnd) != 0) return;
    if (header.frameType != ZSTD_frame || header.windowSize > kWholeOutputLimit) return;
    if (archiveLength > header.windowSize) return;
    Stream.wholeCapacity = static_cast<std::size_t>(header.windowSize);
    Stream.expectedLength = static_cast<std::size_t>(archiveLength);
    Stream.whole = static_cast<unsigned char*>(allocateForDecoder(nullptr, Stream.wholeCapacity));
    if (Stream.whole == nullptr) exitWithMessage("Error, couldn't allocate memory.");
    if (ZSTD_isError(ZSTD_DCtx_setParameter(Stream.decoder, ZSTD_d_stableOutBuffer, 1))) std::abort();
    Stream.wholeOutput = ZSTD_outBuffer{Stream.whole, Stream.wholeCapacity, 0};
    Stream.input.size = 0;
}

}  // namespace

void openPayloadFrom(const unsigned char* block, std::uint64_t length, std::uint64_t archiveLength) {
    if (!hasBlockMagic(block, length)) {
        exitWithMessage("Error, couldn't find attached data header.");
    }
    Stream.decoder = ZSTD_createDCtx_advanced(ZSTD_customMem{allocateForDecoder, releaseForDecoder, nullptr});
    if (Stream.decoder == nullptr) exitWithMessage("Error, couldn't allocate memory.");
    Stream.inputEnd = static_cast<std::size_t>(length - kBlockMagicSize);
    Stream.input = ZSTD_inBuffer{block + kBlockMagicSize, Stream.inputEnd, 0};
    Stream.kept = block + kBlockMagicSize;
    Stream.whole = nullptr;
    Stream.decoded = 0;
    Stream.wholeState = Filled::Data;
    Stream.awaited = kNobodyWaits;
    chooseWholeOutput(archiveLength);
    if (Stream.whole == nullptr) {
        // Memory of its own like the window's: on large pages the ring costs a few faults
        // rather than one for each of its 2,048 small pages.
        Stream.buffers = static_cast<unsigned char*>(allocateForDecoder(nullptr, kOutputCapacity * kRingSize));
        if (Stream.buffers == nullptr) exitWithMessage("Error, couldn't allocate memory.");
    }
    os.PrefetchVirtualMemory(block, static_cast<std::size_t>(length));
    Stream.mayHoldMore = false;
    Stream.nextToFill = 0;
    Stream.nextToRead = 0;
    Stream.reading = -1;
    Stream.available = 0;
    Stream.cursor = 0;
    Stream.stopping = false;
    Stream.gaveUp = false;
    Stream.ended = 0;
    Stream.readyingEnded = 0;
    startDecoding();
    startReadyingWholeOutput(archiveLength);
}

void openPayload(std::uint64_t archiveLength) { openPayloadFrom(AttachedData, AttachedDataLength, archiveLength); }

const unsigned char* takePayloadInPlace(std::size_t n) {
    if (Stream.whole != nullptr) {
        awaitWholeOutput(n, 0);
        const unsigned char* bytes = Stream.whole + Stream.cursor;
        Stream.cursor += n;
        return bytes;
    }
    if (Stream.cursor == Stream.available && n > 0) takeNextBuffer();
    if (Stream.available - Stream.cursor < n) return nullptr;
    const unsigned char* bytes = Stream.buffers + Stream.reading * kOutputCapacity + Stream.cursor;
    Stream.cursor += n;
    return bytes;
}

const unsigned char* takePayloadPart(std::size_t least, std::size_t most, std::size_t behind, std::size_t* taken) {
    *taken = 0;
    if (most == 0) return nullptr;
    if (Stream.whole != nullptr) {
        // Only a decoder thread of its own runs ahead while the part is read.
        std::size_t lag = Stream.decoderThread != nullptr ? behind : 0;
        awaitWholeOutput(least < most ? least : most, lag);
        std::size_t decoded = Stream.decoded.load(std::memory_order_acquire);
        // The wait above left at least the lag more than the part.
        std::size_t ready = decoded - Stream.cursor - lagBehindDecoder(lag, decoded);
        *taken = ready < most ? ready : most;
    } else {
        if (Stream.cursor == Stream.available) takeNextBuffer();
        std::size_t ready = Stream.available - Stream.cursor;
        *taken = ready < most ? ready : most;
    }
    return takePayloadInPlace(*taken);
}

void readPayload(void* destination, std::uint64_t n) {
    auto* dest = static_cast<unsigned char*>(destination);
    if (Stream.whole != nullptr) {
        std::memcpy(dest, takePayloadInPlace(static_cast<std::size_t>(n)), static_cast<std::size_t>(n));
        return;
    }
    while (n > 0) {
        if (Stream.cursor == Stream.available) {
            takeNextBuffer();
            continue;
        }
        std::size_t k = Stream.available - Stream.cursor;
        if (k > n) k = static_cast<std::size_t>(n);
        std::memcpy(dest, Stream.buffers + Stream.reading * kOutputCapacity + Stream.cursor, k);
        Stream.cursor += k;
        dest += k;
        n -= k;
    }
}

bool payloadStaysInPlace() { return Stream.whole != nullptr; }

// The decoder thread may be decoding ahead, or waiting for a buffer to fill: it is told to
// stop, given a buffer so that it wakes, and waited for before the decoder goes. A thread
// whose end the system cannot show is watched until it says so itself.
void closePayload() {
    if (Stream.decoderThread != nullptr) {
        Stream.stopping = true;
        if (Stream.emptyBuffers != nullptr) os.ReleaseSemaphore(Stream.emptyBuffers, 1, nullptr);
        awaitThreadEnd(Stream.decoderThread, Stream.ended, 1);
    }
    if (Stream.readyingThread != nullptr) awaitThreadEnd(Stream.readyingThread, Stream.readyingEnded, 1);
    if (Stream.emptyBuffers != nullptr) os.CloseHandle(Stream.emptyBuffers);
    if (Stream.filledBuffers != nullptr) os.CloseHandle(Stream.filledBuffers);
    ZSTD_freeDCtx(Stream.decoder);
    releaseForDecoder(nullptr, Stream.buffers);
    releaseWholeOutputBeside(Stream.whole);
    Stream.decoder = nullptr;
    Stream.buffers = nullptr;
    Stream.whole = nullptr;
    Stream.decoderThread = Stream.readyingThread = Stream.emptyBuffers = Stream.filledBuffers = nullptr;
}

// The buffer-less decoder writes each block straight after the one before, which it may
// refer back to: the output holds what is wanted and then one whole block more.
const unsigned char* decodeArchiveStart(const unsigned char* block, std::uint64_t length, std::size_t wanted,
                                        std::size_t* decoded) {
    static unsigned char start[kArchiveStartMost + ZSTD_BLOCKSIZE_MAX];
    *decoded = 0;
    if (!hasBlockMagic(block, length) || wanted > kArchiveStartMost) return start;
    ZSTD_DCtx* decoder = ZSTD_createDCtx_advanced(ZSTD_customMem{allocateForDecoder, releaseForDecoder, nullptr});
    if (decoder == nullptr || ZSTD_isError(ZSTD_decompressBegin(decoder))) {
        ZSTD_freeDCtx(decoder);
        return start;
    }
    const unsigned char* input = block + kBlockMagicSize;
    std::uint64_t inputLeft = length - kBlockMagicSize;
    while (*decoded < wanted) {
        std::size_t step = ZSTD_nextSrcSizeToDecompress(decoder);
        if (step == 0 || step > inputLeft) break;
        std::size_t produced =
            ZSTD_decompressContinue(decoder, start + *decoded, sizeof start - *decoded, input, step);
        if (ZSTD_isError(produced)) break;
        *decoded += produced;
        input += step;
        inputLeft -= step;
    }
    ZSTD_freeDCtx(decoder);
    return start;
}
