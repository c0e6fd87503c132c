// The payload stream: exact reads in stream order across the output buffer's edges, and
// every way attached data can be damaged.
#include "launcher/payload_stream.h"

#include <atomic>
#include <cstring>
#include <string>
#include <vector>

#include "tests/archive_builder.h"
#include "tests/death_checks.h"
#include "tests/recording_platform.h"

namespace {

constexpr std::size_t kOutputCapacity = 131072;

std::string readExactly(std::size_t n) {
    std::string out(n, '\0');
    readPayload(out.data(), n);
    return out;
}

// archiveLength as the index would give it; 0 for a launcher without one.
void open(const std::string& block, std::uint64_t archiveLength = 0) {
    openPayloadFrom(reinterpret_cast<const unsigned char*>(block.data()), block.size(), archiveLength);
}

class PayloadStreamTest : public PlatformTest {};
using PayloadStreamDeathTest = PayloadStreamTest;

// The two ways of holding the output: a ring of buffers (no length known), and one buffer
// that the decoder writes in place (the length known from the index).
struct Mode {
    const char* name;
    bool lengthKnown;
};
constexpr Mode kModes[] = {{"ring", false}, {"whole", true}};

TEST_F(PayloadStreamTest, ReadsStraddleTheOutputBuffer) {
    const std::string data = noise(5 * kOutputCapacity + 12345);
    const std::string block = attachedBlock(zstdFrame(data));
    for (const Mode& mode : kModes) {
        open(block, mode.lengthKnown ? data.size() : 0);
        std::size_t at = 0;
        // Leave 100 bytes buffered, then ask for 32768: 100 from the buffer, the rest decoded.
        for (std::size_t size : {kOutputCapacity - 100, std::size_t{32768}, std::size_t{1}, std::size_t{2},
                                 kOutputCapacity, kOutputCapacity + 7}) {
            ASSERT_EQ(readExactly(size), data.substr(at, size)) << mode.name << ": read of " << size << " at " << at;
            at += size;
        }
        ASSERT_EQ(readExactly(data.size() - at), data.substr(at)) << mode.name;
        closePayload();
    }
}

// Reads of every size, copied or taken in place, give the stream in order. In the ring a
// piece that straddles two buffers is not given in place; in the whole output every piece is.
TEST_F(PayloadStreamTest, OddReadSizesDeliverTheStreamInOrder) {
    const std::string data = noise(700000, 7) + std::string(300000, 'z') + noise(5000, 9);
    const std::string block = attachedBlock(zstdFrame(data, 27, 1));
    for (const Mode& mode : kModes) {
        open(block, mode.lengthKnown ? data.size() : 0);
        std::uint32_t x = 12345;
        int inPlace = 0, copied = 0;
        for (std::size_t at = 0; at < data.size();) {
            x = x * 1103515245u + 12345u;
            std::size_t size = std::min<std::size_t>(1 + (x >> 8) % 40000, data.size() - at);
            if ((x & 3) == 0) size = std::min<std::size_t>(1 + (x >> 4) % 3, data.size() - at);
            if ((x & 4) != 0) {
                const unsigned char* piece = takePayloadInPlace(size);
                if (piece != nullptr) {
                    ++inPlace;
                    ASSERT_EQ(std::string(reinterpret_cast<const char*>(piece), size), data.substr(at, size))
                        << mode.name << " in place at " << at;
                    at += size;
                    continue;
                }
                ++copied;
            }
            ASSERT_EQ(readExactly(size), data.substr(at, size)) << mode.name << " at " << at;
            at += size;
        }
        closePayload();
        EXPECT_GT(inPlace, 0) << mode.name;
        if (mode.lengthKnown) {
            EXPECT_EQ(copied, 0);
        } else {
            EXPECT_GT(copied, 0) << "some pieces straddle two buffers of the ring";
        }
    }
}

// Parts taken behind the decoder come in order and whole, and the last of them once the
// decoder has ended, however far behind they were asked to stay (further than the archive is
// long included), and whatever length the index gave: the lag shrinks towards the end it
// says, so an index that says less or more than the archive holds must not lose the rest.
TEST_F(PayloadStreamTest, PartsTakenBehindTheDecoderGiveTheStreamToItsEnd) {
    const std::string data = noise(6u << 20, 11);
    const std::string frame = zstdFrame(data);
    const struct {
        const char* name;
        std::uint64_t length;
    } indexLengths[] = {{"ring", 0},
                        {"whole", data.size()},
                        {"whole, index says half", data.size() / 2},
                        {"whole, index says a quarter more", data.size() + data.size() / 4}};
    const std::size_t behinds[] = {0, 1u << 20, 64u << 20};
    for (const auto& indexLength : indexLengths) {
        for (std::size_t behind : behinds) {
            const std::string block = attachedBlock(frame);  // a copy of its own: consumed input is released
            open(block, indexLength.length);
            for (std::size_t at = 0; at < data.size();) {
                std::size_t taken = 0;
                const unsigned char* part = takePayloadPart(65536, std::min<std::size_t>(300000, data.size() - at), behind, &taken);
                ASSERT_GT(taken, 0u);
                ASSERT_LE(taken, data.size() - at);
                ASSERT_EQ(std::string(reinterpret_cast<const char*>(part), taken), data.substr(at, taken))
                    << indexLength.name << ", " << behind << " behind, at " << at;
                at += taken;
            }
            closePayload();
        }
    }
}

// The index's length only chooses the whole output; the output takes the window's size, so
// an index that says less than the archive holds still gives every byte.
TEST_F(PayloadStreamTest, TheWholeOutputHoldsMoreThanTheIndexSaid) {
    const std::string data = noise(3 * kOutputCapacity, 3);
    const std::string block = attachedBlock(zstdFrame(data));
    open(block, 1000);
    ASSERT_NE(takePayloadInPlace(data.size() - 1), nullptr) << "one piece: the whole output is used";
    EXPECT_EQ(readExactly(1), data.substr(data.size() - 1));
    closePayload();
}

TEST_F(PayloadStreamTest, CallThatFillsTheBufferWithTheLastInputIsFollowedByAnother) {
    // A small frame of a long run: the first decoder call takes all input and fills the
    // buffer, with more output still inside the decoder. No padding or trailer follows.
    const std::string data(5 * kOutputCapacity + 3, 'a');
    const std::string block = blockWithoutTrailer(zstdFrame(data));
    open(block);
    EXPECT_EQ(readExactly(data.size()), data);
    closePayload();
}

TEST_F(PayloadStreamDeathTest, DamagedDataEndsWithExitCode2) {
    const std::string archive = archiveEntry({"a.txt", "hello"}) + endMarker();
    const std::string frame = zstdFrame(archive);
    const std::string good = attachedBlock(frame);
    for (int at = 0; at < 3; ++at) {
        std::string bad = good;
        bad[at] ^= 0x20;
        EXPECT_EXIT(
            {
                sendStandardOutputToStandardError();
                open(bad);
            },
            testing::ExitedWithCode(2), onlyLine("Error, couldn't find attached data header."))
            << "magic byte " << at;
    }
    struct Case {
        const char* what;
        std::string block;
        std::size_t readBeforeFailure;
    };
    const Case cases[] = {
        {"bytes that are no frame", attachedBlock(std::string(64, 'x')), 0},
        {"frame cut in half", blockWithoutTrailer(frame.substr(0, frame.size() / 2)), archive.size()},
        {"frame cut in half, with padding and trailer after it", attachedBlock(frame.substr(0, frame.size() / 2)),
         archive.size()},
        {"padding read as a further frame", good, archive.size()},
        {"frame ends before the request is met", blockWithoutTrailer(frame), archive.size()},
        {"window larger than 128 MiB", attachedBlock(zstdFrame(archive, 28)), 0},
    };
    for (const Mode& mode : kModes) {
        for (const Case& c : cases) {
            EXPECT_EXIT(
                {
                    sendStandardOutputToStandardError();
                    open(c.block, mode.lengthKnown ? archive.size() : 0);  // the magic is right: opening succeeds
                    if (c.readBeforeFailure > 0) readExactly(c.readBeforeFailure);
                    readExactly(1);
                },
                testing::ExitedWithCode(2), onlyLine("Error, couldn't decode attached data."))
                << mode.name << ": " << c.what;
        }
    }
}

struct Range {
    std::uintptr_t start, end;
};
std::vector<Range> Released;
PlatformOperations RealOs;

TEST_F(PayloadStreamTest, ReleasesOnlyWholePagesOfInputAlreadyDecoded) {
    // Incompressible data, so that the input is as long as the output. On Linux a released
    // page of this heap copy reads back as zeros, so a page released too early shows as
    // corrupt data.
    const std::string data = noise(12u << 20, 5);
    const std::string frame = zstdFrame(data);
    RealOs = os;
    os.VirtualUnlock = [](const void* address, std::size_t size) {
        Released.push_back({reinterpret_cast<std::uintptr_t>(address), reinterpret_cast<std::uintptr_t>(address) + size});
        return RealOs.VirtualUnlock(address, size);
    };
    for (const Mode& mode : kModes) {
        Released.clear();
        const std::string block = attachedBlock(frame);  // a copy of its own: the last one is partly released
        open(block, mode.lengthKnown ? data.size() : 0);
        for (std::size_t at = 0; at < data.size();) {
            std::size_t size = std::min<std::size_t>(32768 + 7, data.size() - at);
            ASSERT_EQ(readExactly(size), data.substr(at, size)) << mode.name << " at " << at;
            at += size;
        }
        closePayload();
        ASSERT_FALSE(Released.empty());
        auto blockStart = reinterpret_cast<std::uintptr_t>(block.data());
        std::uintptr_t previousEnd = blockStart;
        for (const Range& range : Released) {
            EXPECT_EQ(range.start % 4096, 0u);
            EXPECT_EQ(range.end % 4096, 0u);
            EXPECT_GE(range.start, previousEnd) << "ranges follow one another";
            EXPECT_LE(range.end, blockStart + block.size());
            previousEnd = range.end;
        }
        EXPECT_GT(previousEnd - blockStart, block.size() / 2) << mode.name;
    }
}

// The whole output's pages are made ready beside the decoder, within the archive's length as
// the index gives it, only where the machine has a processor to spare and the system can.
std::vector<Range> Readied;
bool PopulateWorks = true;
Dword FakeProcessors = 4;

TEST_F(PayloadStreamTest, TheWholeOutputIsMadeReadyWithinTheArchiveOnlyWhereItPays) {
    const std::string data = noise(3u << 20, 3) + std::string(9u << 20, 'r') + noise(1u << 20, 4);
    const std::string frame = zstdFrame(data);
    RealOs = os;
    os.populateForWriting = [](void* address, std::size_t size) -> Bool {
        auto start = reinterpret_cast<std::uintptr_t>(address);
        Readied.push_back({start, start + size});
        return PopulateWorks && RealOs.populateForWriting(address, size);
    };
    os.GetActiveProcessorCount = [](std::uint16_t) -> Dword { return FakeProcessors; };
    const struct {
        const char* name;
        Dword processors;
        bool works;
        bool asked;  // whether the system is asked at all
    } machines[] = {
        {"four processors", 4, true, true},
        {"a system that cannot", 4, false, true},
        {"two processors", 2, true, false},
    };
    for (const auto& machine : machines) {
        SCOPED_TRACE(machine.name);
        if (machine.works && !RealOs.populateForWriting(nullptr, 0)) continue;  // a system without it
        Readied.clear();
        FakeProcessors = machine.processors;
        PopulateWorks = machine.works;
        const std::string block = attachedBlock(frame);  // a copy of its own: decoding releases its pages
        open(block, data.size());
        ASSERT_TRUE(payloadStaysInPlace());
        ASSERT_EQ(readExactly(data.size()), data);
        closePayload();
        if (!machine.asked) {
            EXPECT_TRUE(Readied.empty());
            continue;
        }
        ASSERT_FALSE(Readied.empty());
        const Range whole = Readied.front();
        EXPECT_EQ(whole.end, whole.start) << "first asked whether the system can";
        if (!machine.works) {
            EXPECT_EQ(Readied.size(), 1u) << "and nothing more when it cannot";
        }
        for (const Range& range : Readied) {
            EXPECT_GE(range.start, whole.start);
            EXPECT_LE(range.end, whole.start + data.size()) << "within the archive";
            EXPECT_LE(range.end - range.start, std::size_t{2} << 20) << "a step at a time";
        }
    }
}

// A start that finds what it needs early closes the stream with the decoder still ahead.
TEST_F(PayloadStreamTest, ClosingHalfWayStopsTheDecoder) {
    const std::string data = noise(8u << 20, 11);
    const std::string frame = zstdFrame(data);
    for (const Mode& mode : kModes) {
        for (int round = 0; round < 3; ++round) {
            // A copy of its own each time: the decoder releases the pages of input it used.
            const std::string block = attachedBlock(frame);
            open(block, mode.lengthKnown ? data.size() : 0);
            ASSERT_EQ(readExactly(1000), data.substr(0, 1000)) << mode.name;
            closePayload();
        }
    }
}

// ---- An archive in several frames ----

Dword FrameTestProcessors = 4;

struct FramesWay {
    const char* name;
    bool lengthKnown;
    bool tableGiven;
};
// Side by side with the index's table; read in turn without it, into the whole output or the ring.
constexpr FramesWay kFramesWays[] = {{"side by side", true, true}, {"in turn, whole", true, false}, {"in turn, ring", false, false}};

void openFrames(const std::string& block, const FramedBlock& made, const FramesWay& way) {
    openPayloadFrom(reinterpret_cast<const unsigned char*>(block.data()), block.size(), way.lengthKnown ? made.archive.size() : 0,
                    way.tableGiven ? made.frames.data() : nullptr, way.tableGiven ? static_cast<std::uint32_t>(made.frames.size()) : 0);
}

// Pieces of odd sizes, copied, taken in place and taken behind the decoder, in turn.
void expectWholeArchive(const std::string& archive, const std::string& what) {
    std::uint32_t x = 777;
    for (std::size_t at = 0; at < archive.size();) {
        x = x * 1103515245u + 12345u;
        std::size_t size = std::min<std::size_t>(1 + (x >> 8) % 70000, archive.size() - at);
        if ((x & 3) == 0) {
            std::size_t taken = 0;
            const unsigned char* part = takePayloadPart(4096, size, 1u << 20, &taken);
            ASSERT_GT(taken, 0u) << what;
            ASSERT_EQ(std::string(reinterpret_cast<const char*>(part), taken), archive.substr(at, taken)) << what << " at " << at;
            at += taken;
            continue;
        }
        if ((x & 3) == 1) {
            const unsigned char* piece = takePayloadInPlace(size);
            if (piece != nullptr) {
                ASSERT_EQ(std::string(reinterpret_cast<const char*>(piece), size), archive.substr(at, size)) << what << " at " << at;
                at += size;
                continue;
            }
        }
        ASSERT_EQ(readExactly(size), archive.substr(at, size)) << what << " at " << at;
        at += size;
    }
}

std::vector<std::string> framePieces() {
    return {noise(300000, 1) + std::string(40000, 'p'), std::string(500000, 'q') + noise(1000, 2), noise(70000, 3),
            std::string(40000, 'p') + noise(200000, 4) + std::string(3, 'e')};
}

// However many processors decode them, and whether they share a prefix (all of the first
// frame's output, or its start, which later frames may begin from before the first has ended)
// or not, the frames give the archive, side by side or in turn.
TEST_F(PayloadStreamTest, FramesGiveTheArchiveSideBySideOrInTurn) {
    os.GetActiveProcessorCount = [](std::uint16_t) -> Dword { return FrameTestProcessors; };
    const struct {
        bool sharing;
        std::size_t prefix;
    } kinds[] = {{false, 0}, {true, kWholeFirstPiece}, {true, 100000}};
    for (const auto& kind : kinds) {
        const bool sharing = kind.sharing;
        const FramedBlock made = framedBlock(framePieces(), sharing, kind.prefix);
        for (Dword processors : {1u, 2u, 3u, 16u}) {
            FrameTestProcessors = processors;
            for (const FramesWay& way : kFramesWays) {
                const std::string block = made.block;  // a copy of its own: consumed input is released
                openFrames(block, made, way);
                // Read in turn, frames that share the first's output go through the ring.
                EXPECT_EQ(payloadStaysInPlace(), way.lengthKnown && (way.tableGiven || !sharing));
                expectWholeArchive(made.archive, std::string(way.name) + (sharing ? ", sharing " + std::to_string(kind.prefix) : "") +
                                                     ", " + std::to_string(processors) + " processors");
                closePayload();
            }
        }
    }
}

// A stream closed before its frames are decoded ends every decoder, the ones that wait for the
// first frame included.
TEST_F(PayloadStreamTest, ClosingHalfWayStopsEveryFrameDecoder) {
    os.GetActiveProcessorCount = [](std::uint16_t) -> Dword { return 8; };
    std::vector<std::string> pieces;
    for (std::uint32_t i = 0; i < 6; ++i) pieces.push_back(noise(2u << 20, 20 + i));
    for (bool sharing : {false, true}) {
        const FramedBlock made = framedBlock(pieces, sharing);
        for (int round = 0; round < 3; ++round) {
            const std::string block = made.block;
            openFrames(block, made, kFramesWays[0]);
            ASSERT_EQ(readExactly(1000), made.archive.substr(0, 1000));
            closePayload();
        }
    }
}

// A frame that cannot be decoded, and a table that does not fit the frames, are said where the
// reader gets to them: every byte before comes first, whichever way the frames are read.
TEST_F(PayloadStreamDeathTest, AFrameThatFailsIsSaidWhereTheReaderGetsToIt) {
    os.GetActiveProcessorCount = [](std::uint16_t) -> Dword { return 4; };
    for (bool sharing : {false, true}) {
        const FramedBlock made = framedBlock(framePieces(), sharing);
        // The third frame without its magic: side by side it fails at once, long before the
        // reader gets there.
        FramedBlock damaged = made;
        damaged.block[static_cast<std::size_t>(made.frames[2].blockOffset)] ^= 0x5A;
        // The second frame said to start 16 bytes later in the archive than it does: the first
        // frame then ends short of its place.
        FramedBlock misplaced = made;
        misplaced.frames[1].archiveOffset += 16;
        // A marker that says the prefix is longer than the first frame gives.
        FramedBlock overlong = made;
        unsigned char marker[kSharedPrefixMarkerSize];
        putSharedPrefixMarker(made.frames[1].archiveOffset + 1, marker);
        if (sharing) overlong.block.replace(kBlockMagicSize, sizeof marker, reinterpret_cast<const char*>(marker), sizeof marker);
        const struct {
            const char* what;
            const FramedBlock* block;
            std::uint64_t sound;  // bytes that come before the failure
            bool tableOnly;
        } cases[] = {
            {"a damaged frame", &damaged, made.frames[2].archiveOffset, false},
            {"a frame placed wrong", &misplaced, made.frames[1].archiveOffset - 1, true},
            {"a prefix longer than the first frame", &overlong, made.frames[1].archiveOffset, false},
        };
        for (const auto& c : cases) {
            if (c.block == &overlong && !sharing) continue;
            for (const FramesWay& way : kFramesWays) {
                if (c.tableOnly && !way.tableGiven) continue;
                EXPECT_EXIT(
                    {
                        sendStandardOutputToStandardError();
                        const std::string block = c.block->block;
                        openFrames(block, *c.block, way);
                        if (readExactly(c.sound) != made.archive.substr(0, c.sound)) std::_Exit(3);
                        readExactly(c.block->archive.size() - c.sound);
                        std::_Exit(4);
                    },
                    testing::ExitedWithCode(2), onlyLine("Error, couldn't decode attached data."))
                    << c.what << ", " << way.name << (sharing ? ", sharing" : "");
            }
        }
    }
}

// Bytes by their place in the archive, as the frames decoded side by side give them.
ArchiveBytes awaitArchiveBytes(std::uint64_t start, std::uint64_t end) {
    for (;;) {
        std::uint64_t seen = frameDecoderSteps();
        ArchiveBytes state = archiveBytesState(start, end);
        if (state != ArchiveBytes::NotYet) return state;
        sleepUntilDecoderStepAfter(seen);
    }
}

// Decoded side by side, any part of the archive can be read where it lies as soon as the
// frames that hold it have got past it, the last frame's before the first's; the reads in
// order go on as before. Bytes that a frame never gives, or past the archive's end, never come.
TEST_F(PayloadStreamTest, FramesSideBySideAreReadWhereTheyLieInAnyOrder) {
    for (bool sharing : {false, true}) {
        const FramedBlock made = framedBlock(framePieces(), sharing);
        const std::uint64_t length = made.archive.size();
        std::vector<std::pair<std::uint64_t, std::uint64_t>> ranges;
        for (std::size_t frame = made.frames.size(); frame-- > 0;) {
            std::uint64_t at = made.frames[frame].archiveOffset;
            ranges.push_back({at, at + 1});
            if (at > 5) ranges.push_back({at - 5, at + 5});  // across the cut
        }
        ranges.push_back({length - 100, length});
        ranges.push_back({0, length});
        for (Dword processors : {2u, 4u}) {
            FrameTestProcessors = processors;
            os.GetActiveProcessorCount = [](std::uint16_t) -> Dword { return FrameTestProcessors; };
            const std::string block = made.block;
            openFrames(block, made, kFramesWays[0]);
            // On two processors one decoder thread takes the frames in turn.
            ASSERT_TRUE(framesDecodeOutOfOrder());
            for (const auto& [start, end] : ranges) {
                ASSERT_EQ(awaitArchiveBytes(start, end), ArchiveBytes::Decoded) << start;
                EXPECT_EQ(std::string(reinterpret_cast<const char*>(archiveBytesAt(start)), end - start),
                          made.archive.substr(start, end - start));
            }
            EXPECT_EQ(archiveBytesState(length - 1, length + 1), ArchiveBytes::Never);
            expectWholeArchive(made.archive, std::to_string(processors) + " processors");
            closePayload();
        }
        FramedBlock damaged = made;
        damaged.block[static_cast<std::size_t>(made.frames[2].blockOffset)] ^= 0x5A;
        FrameTestProcessors = 4;
        const std::string block = damaged.block;
        openFrames(block, damaged, kFramesWays[0]);
        const std::uint64_t third = made.frames[2].archiveOffset;
        EXPECT_EQ(awaitArchiveBytes(third, third + 1), ArchiveBytes::Never);
        EXPECT_EQ(awaitArchiveBytes(third - 10, third + 10), ArchiveBytes::Never);
        EXPECT_EQ(awaitArchiveBytes(0, third), ArchiveBytes::Decoded);
        EXPECT_EQ(awaitArchiveBytes(made.frames[3].archiveOffset, length), ArchiveBytes::Decoded);
        closePayload();
    }
}

TEST_F(PayloadStreamTest, AnEmptyArchiveIsJustItsEndMarker) {
    const std::string block = attachedBlock(zstdFrame(endMarker()));
    open(block);
    EXPECT_EQ(readExactly(2), std::string(2, '\0'));
    closePayload();
}

// ---- Hand-overs between the decoder thread and the reader ----------------------------------

enum class FailingHandOver { ReaderWait, ReaderRelease, DecoderWait, DecoderRelease, None };

Handle EmptyBuffers = nullptr;
Handle FilledBuffers = nullptr;
Handle DecoderThread = nullptr;
FailingHandOver Failing = FailingHandOver::None;
std::atomic<int> HandOverCalls{0};
bool FailThreadWait = false;
std::atomic<int> ReaderSleeps{0};
std::atomic<int> ReaderPollsRunOut{0};
std::atomic<int> ReaderWakes{0};

Handle recordingSemaphore(void* security, std::int32_t initial, std::int32_t maximum, const WideChar* name) {
    Handle semaphore = PlatformTest::real().CreateSemaphoreW(security, initial, maximum, name);
    (initial > 0 ? EmptyBuffers : FilledBuffers) = semaphore;
    return semaphore;
}

Handle recordingThread(void* security, std::size_t stack, ThreadStart start, void* parameter, Dword flags, Dword* id) {
    DecoderThread = PlatformTest::real().CreateThread(security, stack, start, parameter, flags, id);
    return DecoderThread;
}

// The second call of the chosen kind fails: the first buffer has gone through by then.
bool failsNow(FailingHandOver kind) { return Failing == kind && ++HandOverCalls == 2; }

Dword failingWait(Handle object, Dword milliseconds) {
    if (object == DecoderThread && FailThreadWait) return win::kWaitFailed;
    if (object == FilledBuffers && failsNow(FailingHandOver::ReaderWait)) return win::kWaitFailed;
    if (object == EmptyBuffers && failsNow(FailingHandOver::DecoderWait)) return win::kWaitFailed;
    Dword result = PlatformTest::real().WaitForSingleObject(object, milliseconds);
    if (object == FilledBuffers) {
        ++ReaderSleeps;
        if (result == win::kWaitTimeout) ++ReaderPollsRunOut;
    }
    return result;
}

Bool failingRelease(Handle semaphore, std::int32_t count, std::int32_t* previous) {
    if (semaphore == EmptyBuffers && failsNow(FailingHandOver::ReaderRelease)) return kFalse;
    if (semaphore == FilledBuffers && failsNow(FailingHandOver::DecoderRelease)) return kFalse;
    if (semaphore == FilledBuffers) ++ReaderWakes;
    return PlatformTest::real().ReleaseSemaphore(semaphore, count, previous);
}

class PayloadHandOverTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        Failing = FailingHandOver::None;
        HandOverCalls = 0;
        FailThreadWait = false;
        // A handle the test before closed may come back as one of this test's semaphores.
        EmptyBuffers = FilledBuffers = DecoderThread = nullptr;
        ReaderSleeps = ReaderPollsRunOut = ReaderWakes = 0;
        os.CreateSemaphoreW = recordingSemaphore;
        os.CreateThread = recordingThread;
        os.WaitForSingleObject = failingWait;
        os.ReleaseSemaphore = failingRelease;
    }
};
using PayloadHandOverDeathTest = PayloadHandOverTest;

// A reader of the whole output that has caught up with the decoder sleeps until the decoder is
// well ahead again, and is woken then, or by the decoder's end when it waits for more than the
// archive holds: never left to its poll, and never woken at every step of the decoder (each
// wake-up is a system call on the decoder's time). Read in small pieces, parts behind the
// decoder included, with the index's length right and too long.
TEST_F(PayloadHandOverTest, TheWholeOutputsReaderIsWokenOnceItsWaitIsOver) {
    // Words and letters drawn at random: it decodes slower than the reader compares, so the
    // reader keeps catching up, and a step of the decoder gives about 230 KiB.
    const char* const words[] = {"launcher ", "archive ", "decoder ", "folder ", "window ", "frame ", "\n"};
    std::string data;
    for (std::uint32_t x = 7; data.size() < (8u << 20);) {
        x = x * 1103515245u + 12345u;
        data += words[(x >> 16) % 7];
        data += static_cast<char>('a' + (x >> 8) % 26);
        data += static_cast<char>('a' + (x >> 24) % 26);
    }
    const std::string frame = zstdFrame(data);
    for (std::uint64_t indexLength : {std::uint64_t{data.size()}, std::uint64_t{data.size() + data.size() / 4}}) {
        for (std::size_t behind : {std::size_t{0}, std::size_t{1} << 20}) {
            ReaderSleeps = ReaderPollsRunOut = ReaderWakes = 0;
            const std::string block = attachedBlock(frame);
            open(block, indexLength);
            for (std::size_t at = 0; at < data.size();) {
                std::size_t taken = 0;
                const unsigned char* part = takePayloadPart(1, std::min<std::size_t>(65536, data.size() - at), behind, &taken);
                ASSERT_EQ(std::memcmp(part, data.data() + at, taken), 0) << at;
                at += taken;
            }
            closePayload();
            std::string run = "index " + std::to_string(indexLength) + ", " + std::to_string(behind) + " behind";
            EXPECT_EQ(ReaderPollsRunOut.load(), 0) << run;
            EXPECT_LE(ReaderWakes.load(), ReaderSleeps.load()) << run;
            EXPECT_LE(ReaderSleeps.load(), 16) << run << ": 8 MiB decoded, the reader sleeping until a MiB is ahead";
        }
    }
}

// Whichever side cannot hand a buffer over, the data cannot be read on: that is the failure
// to decode, ended with its message, never an abort or a reader waiting for ever.
TEST_F(PayloadHandOverDeathTest, FailedHandOverEndsAsDataThatCannotBeDecoded) {
    const std::string data = noise(6 * kOutputCapacity);
    const std::string block = attachedBlock(zstdFrame(data));
    for (FailingHandOver kind : {FailingHandOver::ReaderWait, FailingHandOver::ReaderRelease,
                                 FailingHandOver::DecoderWait, FailingHandOver::DecoderRelease}) {
        Failing = kind;
        HandOverCalls = 0;
        EXPECT_EXIT(
            {
                sendStandardOutputToStandardError();
                open(block);
                readExactly(data.size());
                closePayload();
            },
            testing::ExitedWithCode(2), onlyLine("Error, couldn't decode attached data."))
            << "hand-over " << static_cast<int>(kind);
    }
}

TEST_F(PayloadHandOverTest, DecoderThreadWhoseEndCannotBeSeenIsWatchedToItsEnd) {
    const std::string data = noise(3 * kOutputCapacity);
    const std::string block = attachedBlock(zstdFrame(data));
    FailThreadWait = true;
    open(block);
    EXPECT_EQ(readExactly(data.size()), data);
    closePayload();
}

}  // namespace
