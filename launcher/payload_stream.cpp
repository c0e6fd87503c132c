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
//
// An archive in several frames whose index names them (format/archive_index.h) and fits the
// whole output is decoded side by side: each decoder thread takes the next frame and decodes
// it straight into its place in the whole output, and the caller reads what lies before the
// first frame not yet decoded to its end. Without the frames' table the frames are read in
// turn, as one stream, in either way above.
#include "launcher/payload_stream.h"

#define ZSTD_STATIC_LINKING_ONLY  // ZSTD_createDCtx_advanced: the decoder's memory from the system
#include <zstd.h>

#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <new>

#include "launcher/thread_end.h"
#include "format/little_endian.h"
#include "launcher/thread_group.h"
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
// Frames decoded at once: past eight, writing the files is what a start waits for.
constexpr Dword kMostFrameDecoders = 8;

// What a buffer of the ring holds once the decoder hands it over; in the whole mode, how the
// decoder stands; for a frame decoded side by side, how it stands.
enum class Filled { Data, Ended, Failed };

// One frame decoded side by side: its output is final up to `produced`; `state` changes once,
// after the last change of `produced`.
struct FrameProgress {
    std::atomic<std::size_t> produced;
    std::atomic<Filled> state;
};

// A decoder thread's frame, or the caller's when no thread can be had.
struct FrameDecoding {
    ZSTD_DCtx* decoder;
    std::uint32_t frame;
    ZSTD_inBuffer input;
    std::size_t inputEnd;
    ZSTD_outBuffer output;
    bool active;
};

// The frames of the whole output: fixed before the decoder threads start.
struct FrameTable {
    const IndexFrame* frames;
    std::uint32_t count;
    // Every frame after the first refers to the archive's first prefixLength bytes (0: none),
    // which the first frame gives; prefixReady once they are decoded, or never will be.
    std::size_t prefixLength;
    std::atomic<bool> prefixReady;
    FrameProgress* progress;
    FrameDecoding* decodings;  // one a decoder thread, or the caller's one
    Dword decoders;
    std::atomic<std::uint32_t> nextFrame;
    std::atomic<Dword> nextDecoding;
    // The first frame not decoded to its end, as far as any decoder has seen.
    std::atomic<std::uint32_t> frontier;
    // Grows after each step of any decoder, once the step's output is published: a reader of
    // frames out of order sleeps until it moves.
    std::atomic<std::uint64_t> steps;
    // Released once the prefix is ready, for each thread that waits to refer to it.
    Handle prefixDecoded;
    ThreadGroup threads;
};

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
    // An archive in several frames decoded side by side into the whole output (frames.count
    // 0 otherwise), and the shared prefix kept for the later frames read in turn.
    FrameTable frames;
    std::size_t prefixLength;
    std::uint32_t framesEnded;
    unsigned char* prefix;
    std::size_t prefixKept;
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

// Read in turn, the frames of a block that shares a prefix need it: it is kept as the first
// frame gives it, and given to each later frame before the frame's first byte.
bool keepPrefix(const unsigned char* bytes, std::size_t n) {
    if (Stream.framesEnded > 0 || Stream.prefixKept == Stream.prefixLength || n == 0) return true;
    if (Stream.prefix == nullptr) {
        Stream.prefix = static_cast<unsigned char*>(allocateForDecoder(nullptr, Stream.prefixLength));
        if (Stream.prefix == nullptr) return false;
    }
    std::size_t wanted = Stream.prefixLength - Stream.prefixKept;
    std::memcpy(Stream.prefix + Stream.prefixKept, bytes, n < wanted ? n : wanted);
    Stream.prefixKept += n < wanted ? n : wanted;
    return true;
}

// After a decoder call that ended a frame: the next one, if any, is a frame of its own. A first
// frame shorter than the prefix leaves frames that cannot be decoded.
bool frameEnded() {
    ++Stream.framesEnded;
    if (Stream.prefixLength == 0) return true;
    return Stream.prefixKept == Stream.prefixLength &&
           !ZSTD_isError(ZSTD_DCtx_refPrefix(Stream.decoder, Stream.prefix, Stream.prefixLength));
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
        if (ZSTD_isError(result) || !keepPrefix(static_cast<unsigned char*>(output.dst), output.pos) ||
            (result == 0 && !frameEnded())) {
            state = Filled::Failed;
            break;
        }
        releaseConsumedInput();
        Stream.mayHoldMore = output.pos == kOutputCapacity;
    }
    Stream.lengths[slot] = output.pos;
    Stream.states[slot] = state;
}

// After a frame's end, whether the input goes on with another frame rather than the padding.
bool frameFollows() {
    std::size_t left = Stream.inputEnd - Stream.input.pos;
    const auto* next = static_cast<const unsigned char*>(Stream.input.src) + Stream.input.pos;
    return left >= 4 && readLittleEndian(next, 4) == ZSTD_MAGICNUMBER;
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
        // A frame decoded to its end, with no frame after it; or input used up without one:
        // the data ended early.
        if ((result == 0 && !frameFollows()) || Stream.input.pos == Stream.inputEnd) state = Filled::Ended;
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


// ---- Frames decoded side by side ----

std::size_t frameCapacity(std::uint32_t frame) {
    const FrameTable& table = Stream.frames;
    std::uint64_t end = frame + 1 < table.count ? table.frames[frame + 1].archiveOffset : Stream.expectedLength;
    return static_cast<std::size_t>(end - table.frames[frame].archiveOffset);
}

// Moves the decoded length on to the end of what lies decoded before the first frame that is
// not yet: any decoder may, after any step, and the length only grows. The frame there decides
// whether the decoding as a whole has ended, or failed there.
void advanceFrontier() {
    FrameTable& table = Stream.frames;
    std::uint32_t frame = table.frontier.load(std::memory_order_seq_cst);
    while (frame < table.count && table.progress[frame].state.load(std::memory_order_seq_cst) == Filled::Ended) ++frame;
    std::uint32_t reached = frame < table.count ? frame : table.count - 1;
    Filled reachedState = table.progress[reached].state.load(std::memory_order_seq_cst);
    std::size_t decoded = static_cast<std::size_t>(table.frames[reached].archiveOffset) +
                          table.progress[reached].produced.load(std::memory_order_seq_cst);
    std::size_t known = Stream.decoded.load(std::memory_order_seq_cst);
    while (known < decoded && !Stream.decoded.compare_exchange_weak(known, decoded, std::memory_order_seq_cst)) {
    }
    std::uint32_t seen = table.frontier.load(std::memory_order_seq_cst);
    while (seen < frame && !table.frontier.compare_exchange_weak(seen, frame, std::memory_order_seq_cst)) {
    }
    if (frame == table.count) {
        Stream.wholeState.store(Filled::Ended, std::memory_order_seq_cst);
    } else if (reachedState == Filled::Failed) {
        Stream.wholeState.store(Filled::Failed, std::memory_order_seq_cst);
    }
    table.steps.fetch_add(1, std::memory_order_seq_cst);
}

// A frame's input is read once: its pages need not stay resident once the frame has ended.
void releaseFrameInput(const FrameDecoding& decoding) {
    const auto* start = static_cast<const unsigned char*>(decoding.input.src);
    auto first = (reinterpret_cast<std::uintptr_t>(start) + kPageSize - 1) & ~(kPageSize - 1);
    auto end = reinterpret_cast<std::uintptr_t>(start + decoding.inputEnd) & ~(kPageSize - 1);
    if (end > first) os.VirtualUnlock(reinterpret_cast<const void*>(first), end - first);
}

// Once the first frame has given the prefix, or has ended without it, the frames that wait
// for it go on.
void announcePrefix() {
    FrameTable& table = Stream.frames;
    if (table.prefixLength == 0 || table.prefixReady.exchange(true)) return;
    if (table.prefixDecoded != nullptr) os.ReleaseSemaphore(table.prefixDecoded, static_cast<std::int32_t>(table.decoders), nullptr);
}

bool prefixIsDecoded() {
    const FrameProgress& first = Stream.frames.progress[0];
    return first.produced.load(std::memory_order_seq_cst) >= Stream.frames.prefixLength &&
           first.state.load(std::memory_order_seq_cst) != Filled::Failed;
}

void finishFrame(FrameDecoding& decoding, Filled state) {
    FrameTable& table = Stream.frames;
    table.progress[decoding.frame].state.store(state, std::memory_order_seq_cst);
    decoding.active = false;
    releaseFrameInput(decoding);
    if (decoding.frame == 0) announcePrefix();
}

// Sets the decoding up for its next frame. A frame that refers to the prefix waits until the
// first frame has given it; false when there is no frame left, or no more to decode.
bool beginNextFrame(FrameDecoding& decoding, bool mayWait) {
    FrameTable& table = Stream.frames;
    std::uint32_t frame = table.nextFrame.fetch_add(1);
    if (frame >= table.count) return false;
    // The frame's pages made ready in one call rather than a fault each, while the first frame
    // is decoded where it waits for that; a system that cannot leaves them to the faults.
    if (frame > 0 && mayWait && processorsToSpare()) {
        os.populateForWriting(Stream.whole + table.frames[frame].archiveOffset, frameCapacity(frame));
    }
    if (frame > 0 && table.prefixLength != 0) {
        while (!table.prefixReady.load()) {
            if (!mayWait || Stream.stopping.load()) return false;
            os.WaitForSingleObject(table.prefixDecoded, kHandOverPollMilliseconds);
        }
    }
    decoding.frame = frame;
    decoding.active = true;
    std::size_t start = static_cast<std::size_t>(table.frames[frame].blockOffset - kBlockMagicSize);
    decoding.inputEnd = frame + 1 < table.count ? static_cast<std::size_t>(table.frames[frame + 1].blockOffset - kBlockMagicSize)
                                                : Stream.inputEnd;
    decoding.input = ZSTD_inBuffer{static_cast<const unsigned char*>(Stream.input.src) + start, 0, 0};
    decoding.inputEnd -= start;
    decoding.output = ZSTD_outBuffer{Stream.whole + table.frames[frame].archiveOffset, frameCapacity(frame), 0};
    bool ready = !ZSTD_isError(ZSTD_DCtx_reset(decoding.decoder, ZSTD_reset_session_only));
    if (ready && frame > 0 && table.prefixLength != 0) {
        ready = prefixIsDecoded() && !ZSTD_isError(ZSTD_DCtx_refPrefix(decoding.decoder, Stream.whole, table.prefixLength));
    }
    if (!ready) {
        finishFrame(decoding, Filled::Failed);
        advanceFrontier();
    }
    return true;
}

// One slice of the frame's input decoded into its place. A frame must fill its place exactly
// (the last one may end short of it: the archive's end marker says where the archive ends), and
// end within its input.
void decodeFrameStep(FrameDecoding& decoding) {
    std::size_t left = decoding.inputEnd - decoding.input.pos;
    decoding.input.size = decoding.input.pos + (left > kWholeInputStep ? kWholeInputStep : left);
    std::size_t result = ZSTD_decompressStream(decoding.decoder, &decoding.output, &decoding.input);
    FrameProgress& progress = Stream.frames.progress[decoding.frame];
    if (!ZSTD_isError(result)) progress.produced.store(decoding.output.pos, std::memory_order_seq_cst);
    if (decoding.frame == 0 && decoding.output.pos >= Stream.frames.prefixLength) announcePrefix();
    bool last = decoding.frame + 1 == Stream.frames.count;
    if (ZSTD_isError(result)) {
        finishFrame(decoding, Filled::Failed);
    } else if (result == 0) {
        finishFrame(decoding, last || decoding.output.pos == decoding.output.size ? Filled::Ended : Filled::Failed);
    } else if (decoding.input.pos == decoding.inputEnd) {
        finishFrame(decoding, Filled::Failed);
    }
    advanceFrontier();
}

// A decoder thread: frames in the order they come, until none is left or the stream stops.
Dword decodeFrames(void*) {
    FrameTable& table = Stream.frames;
    FrameDecoding& decoding = table.decodings[table.nextDecoding.fetch_add(1)];
    while (!Stream.stopping.load() && beginNextFrame(decoding, true)) {
        while (decoding.active && !Stream.stopping.load()) {
            decodeFrameStep(decoding);
            wakeWholeOutputCaller();
        }
    }
    return 0;
}

// Without a decoder thread the caller decodes the frames itself, in order, as it reads.
void decodeFramesOnCaller() {
    FrameDecoding& decoding = Stream.frames.decodings[0];
    if (!decoding.active && !beginNextFrame(decoding, false)) return;
    if (decoding.active) decodeFrameStep(decoding);
}

// As many decoder threads as frames, up to a processor each and at most kMostFrameDecoders.
// On a machine of two processors two as well: the writer takes turns with them, and the first
// start of the bench's small files took 0.96 x the time with one decoder (2 processors, 21
// starts each, interleaved).
Dword frameDecoderCount(std::uint32_t frames) {
    Dword processors = os.GetActiveProcessorCount(win::kAllProcessorGroups);
    Dword decoders = processors;
    if (decoders > kMostFrameDecoders) decoders = kMostFrameDecoders;
    return decoders < frames ? decoders : frames;
}

// The table is used when it describes the block: its frames in order within the block, the
// first where the block's frames start, and the archive within the whole output's limit.
bool framesFitBlock(const IndexFrame* frames, std::uint32_t count, std::uint64_t archiveLength, const unsigned char* block,
                    std::uint64_t length) {
    if (frames == nullptr || count < 2 || archiveLength == 0 || archiveLength > kWholeOutputLimit) return false;
    if (frames[0].blockOffset != blockFramesStart(block, length)) return false;
    if (blockSharedPrefixLength(block, length) > frames[1].archiveOffset) return false;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (frames[i].blockOffset >= length || frames[i].archiveOffset >= archiveLength) return false;
        if (i > 0 && (frames[i].blockOffset <= frames[i - 1].blockOffset || frames[i].archiveOffset <= frames[i - 1].archiveOffset)) {
            return false;
        }
    }
    return true;
}

// The whole output for frames decoded side by side: the archive's own length, each frame's
// place in it fixed by the table. Decoders are made here, so that memory that is short is said
// before anything is decoded.
bool chooseFrames(const IndexFrame* frames, std::uint32_t count, std::uint64_t archiveLength, const unsigned char* block,
                  std::uint64_t length) {
    if (!framesFitBlock(frames, count, archiveLength, block, length)) return false;
    FrameTable& table = Stream.frames;
    table.frames = frames;
    table.count = count;
    table.prefixLength = static_cast<std::size_t>(blockSharedPrefixLength(block, length));
    table.prefixReady = false;
    table.decoders = frameDecoderCount(count);
    table.nextFrame = 0;
    table.nextDecoding = 0;
    table.frontier = 0;
    table.steps = 0;
    table.prefixDecoded = nullptr;
    Stream.expectedLength = static_cast<std::size_t>(archiveLength);
    Stream.wholeCapacity = Stream.expectedLength;
    std::size_t bookkeeping = sizeof(FrameProgress) * count + sizeof(FrameDecoding) * table.decoders;
    auto* memory = static_cast<unsigned char*>(allocateForDecoder(nullptr, bookkeeping));
    Stream.whole = static_cast<unsigned char*>(allocateForDecoder(nullptr, Stream.wholeCapacity));
    if (memory == nullptr || Stream.whole == nullptr) exitWithMessage("Error, couldn't allocate memory.");
    table.progress = reinterpret_cast<FrameProgress*>(memory);
    table.decodings = reinterpret_cast<FrameDecoding*>(memory + sizeof(FrameProgress) * count);
    for (std::uint32_t i = 0; i < count; ++i) new (&table.progress[i]) FrameProgress{{0}, {Filled::Data}};
    for (Dword i = 0; i < table.decoders; ++i) {
        FrameDecoding& decoding = table.decodings[i];
        decoding = FrameDecoding{};
        decoding.decoder = i == 0 ? Stream.decoder
                                  : ZSTD_createDCtx_advanced(ZSTD_customMem{allocateForDecoder, releaseForDecoder, nullptr});
        if (decoding.decoder == nullptr) exitWithMessage("Error, couldn't allocate memory.");
        if (ZSTD_isError(ZSTD_DCtx_setParameter(decoding.decoder, ZSTD_d_stableOutBuffer, 1))) std::abort();
    }
    return true;
}

void startFrameDecoders() {
    FrameTable& table = Stream.frames;
    if (table.prefixLength != 0) table.prefixDecoded = os.CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    Stream.filledBuffers = os.CreateSemaphoreW(nullptr, 0, 0x7FFFFFFF, nullptr);
    beginThreadGroup(table.threads, decodeFrames, nullptr);
    if (Stream.filledBuffers == nullptr || (table.prefixLength != 0 && table.prefixDecoded == nullptr)) return;
    for (Dword i = 0; i < table.decoders; ++i) {
        if (!addGroupThread(table.threads)) break;
    }
}

// Once the stream is told to stop: threads that wait for the first frame are woken.
void endFrameDecoders() {
    FrameTable& table = Stream.frames;
    if (table.count == 0) return;
    if (table.prefixDecoded != nullptr) os.ReleaseSemaphore(table.prefixDecoded, static_cast<std::int32_t>(table.decoders), nullptr);
    awaitThreadGroup(table.threads);
    if (table.prefixDecoded != nullptr) os.CloseHandle(table.prefixDecoded);
    for (Dword i = 1; i < table.decoders; ++i) ZSTD_freeDCtx(table.decodings[i].decoder);
    releaseForDecoder(nullptr, table.progress);
    table.count = 0;
    table.progress = nullptr;
    table.decodings = nullptr;
    table.prefixDecoded = nullptr;
}

bool framesDecodeBeside() { return Stream.frames.count != 0 && Stream.frames.threads.count != 0; }

// Where the index gave the archive's length, the machine has a processor to spare and the
// system can.
// Frames decoded side by side: the first frame's pages, as the others make their own ready
// (beginNextFrame).
void startReadyingWholeOutput(std::uint64_t archiveLength) {
    bool decodedBeside = Stream.decoderThread != nullptr || framesDecodeBeside();
    if (Stream.whole == nullptr || !decodedBeside || !processorsToSpare()) return;
    if (!os.populateForWriting(Stream.whole, 0)) return;
    Stream.readyEnd = archiveLength < Stream.wholeCapacity ? static_cast<std::size_t>(archiveLength) : Stream.wholeCapacity;
    if (Stream.frames.count != 0) Stream.readyEnd = frameCapacity(0);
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
    if (Stream.frames.count != 0) {
        startFrameDecoders();
        return;
    }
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
        if (Stream.frames.count != 0 && !framesDecodeBeside()) {
            decodeFramesOnCaller();
        } else if (Stream.frames.count == 0 && Stream.decoderThread == nullptr) {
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

void openPayloadFrom(const unsigned char* block, std::uint64_t length, std::uint64_t archiveLength,
                     const IndexFrame* frames, std::uint32_t frameCount) {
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
    Stream.prefixLength = static_cast<std::size_t>(blockSharedPrefixLength(block, length));
    Stream.framesEnded = 0;
    Stream.prefix = nullptr;
    Stream.prefixKept = 0;
    Stream.frames.count = 0;
    if (!chooseFrames(frames, frameCount, archiveLength, block, length)) {
        // Read in turn, the frames start after the shared-prefix marker, which is no frame of
        // the archive.
        std::size_t start = static_cast<std::size_t>(blockFramesStart(block, length) - kBlockMagicSize);
        Stream.input.pos = start;
        Stream.kept += start;
        chooseWholeOutput(archiveLength);
    }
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

void openPayload(std::uint64_t archiveLength, const IndexFrame* frames, std::uint32_t frameCount) {
    openPayloadFrom(AttachedData, AttachedDataLength, archiveLength, frames, frameCount);
}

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
        std::size_t lag = Stream.decoderThread != nullptr || framesDecodeBeside() ? behind : 0;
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

bool framesDecodeOutOfOrder() { return framesDecodeBeside(); }

// The frames that hold [start, end), each from its own start: a frame decodes front to back,
// so what it has produced is final from there on.
ArchiveBytes archiveBytesState(std::uint64_t start, std::uint64_t end, std::uint64_t* decodedEnd) {
    const FrameTable& table = Stream.frames;
    if (decodedEnd != nullptr) *decodedEnd = start;
    if (end > Stream.expectedLength) return ArchiveBytes::Never;
    for (std::uint32_t frame = frameHolding(table.frames, table.count, start); frame < table.count && table.frames[frame].archiveOffset < end; ++frame) {
        std::uint64_t frameStart = table.frames[frame].archiveOffset;
        std::uint64_t frameEnd = frameStart + frameCapacity(frame);
        std::uint64_t wanted = (end < frameEnd ? end : frameEnd) - frameStart;
        // The state is read first: it changes once, after the frame's last output.
        Filled state = table.progress[frame].state.load(std::memory_order_seq_cst);
        std::size_t produced = table.progress[frame].produced.load(std::memory_order_seq_cst);
        std::uint64_t reached = frameStart + (produced < wanted ? produced : wanted);
        if (decodedEnd != nullptr && reached > start) *decodedEnd = reached;
        if (produced >= wanted) continue;
        return state != Filled::Data || Stream.stopping.load() ? ArchiveBytes::Never : ArchiveBytes::NotYet;
    }
    if (decodedEnd != nullptr) *decodedEnd = end;
    return ArchiveBytes::Decoded;
}

const unsigned char* archiveBytesAt(std::uint64_t start) { return Stream.whole + start; }

std::uint64_t frameDecoderSteps() { return Stream.frames.steps.load(std::memory_order_seq_cst); }

// As sleepUntilDecoded, for any step: the decoders wake a caller that waits for a decoded
// length of 0 at their next step.
void sleepUntilDecoderStepAfter(std::uint64_t seen) {
    Stream.awaited.store(0, std::memory_order_seq_cst);
    bool due = Stream.frames.steps.load(std::memory_order_seq_cst) != seen;
    if (!due && awaitHandOver()) return;
    if (Stream.awaited.exchange(kNobodyWaits) == kNobodyWaits) awaitHandOver();
}

// The decoder thread may be decoding ahead, or waiting for a buffer to fill: it is told to
// stop, given a buffer so that it wakes, and waited for before the decoder goes. A thread
// whose end the system cannot show is watched until it says so itself.
void closePayload() {
    Stream.stopping = true;
    if (Stream.decoderThread != nullptr) {
        if (Stream.emptyBuffers != nullptr) os.ReleaseSemaphore(Stream.emptyBuffers, 1, nullptr);
        awaitThreadEnd(Stream.decoderThread, Stream.ended, 1);
    }
    endFrameDecoders();
    if (Stream.readyingThread != nullptr) awaitThreadEnd(Stream.readyingThread, Stream.readyingEnded, 1);
    if (Stream.emptyBuffers != nullptr) os.CloseHandle(Stream.emptyBuffers);
    if (Stream.filledBuffers != nullptr) os.CloseHandle(Stream.filledBuffers);
    ZSTD_freeDCtx(Stream.decoder);
    releaseForDecoder(nullptr, Stream.buffers);
    releaseForDecoder(nullptr, Stream.prefix);
    releaseWholeOutputBeside(Stream.whole);
    Stream.prefix = nullptr;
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
    std::uint64_t framesStart = blockFramesStart(block, length);
    const unsigned char* input = block + framesStart;
    std::uint64_t inputLeft = length - framesStart;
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
