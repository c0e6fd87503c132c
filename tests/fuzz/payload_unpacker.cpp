// The payload stream and the archive unpacker over arbitrary data, into files in memory.
//
// Input: one byte of choices, then the data.
//   bit 0: decode on a thread of its own (the system's), otherwise in the reader's calls
//   bit 1: the data is an archive, compressed here into one frame; otherwise it is the
//          frame (and whatever follows it) as the block holds it after "ZVQ"
//   bit 2: the target folder exists before the start
//   bit 3: the archive's length is given, as an index would give it (the decoder then writes
//          the whole archive into one buffer): the data's own length when it was compressed
//          here, else a guess from the block's length
//   bit 4: that length falls short of the truth
//   bit 5: with bit 1, the archive is cut into up to four frames, and their table is given as
//          an index would give it, so that they are decoded side by side
//   bit 6: with bit 5, every frame after the first refers to the first's output
//   bit 7: with bit 5, the table puts every frame after the first a little further on in the
//          archive than it is
// Each input ends in the launcher's own way: a return, exit code 2, or abort. Whatever the
// archive names, nothing is made or written outside the target folder.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "launcher/archive_unpacker.h"
#include "launcher/file_placement.h"
#include "launcher/payload_stream.h"
#include "support/directory_creation.h"
#include "tests/archive_builder.h"
#include "tests/fuzz/designed_end.h"
#include "tests/fuzz/memory_files.h"

namespace {

constexpr std::size_t kDiskBytes = 4u << 20;
const WideChar kTarget[] = WIDE("/fuzz/target");

PlatformOperations WithThreads;

Handle noThread(void*, std::size_t, ThreadStart, void*, Dword, Dword*) { return nullptr; }

void forgetDirectories() {
    for (int i = 0; i < createdDirectoryCount(); ++i) std::free(const_cast<WideChar*>(createdDirectoryAt(i)));
    forgetCreatedDirectories();
}

bool inFrames(unsigned char choices) { return (choices & 2) != 0 && (choices & 32) != 0; }

// The data in pieces cut where its first bytes say, each to be a frame of its own.
std::vector<std::string> framePieces(const std::string& input) {
    std::vector<std::string> pieces;
    std::size_t at = 0;
    for (std::size_t i = 0; i < 3 && at < input.size(); ++i) {
        std::size_t length = 1 + static_cast<unsigned char>(input[i % input.size()]) * input.size() / 512;
        if (length >= input.size() - at) break;
        pieces.push_back(input.substr(at, length));
        at += length;
    }
    pieces.push_back(input.substr(at));
    return pieces;
}

FramedBlock Framed;

std::string blockFrom(unsigned char choices, const unsigned char* data, std::size_t size) {
    std::string input(reinterpret_cast<const char*>(data), size);
    if (inFrames(choices) && size > 0) {
        Framed = framedBlock(framePieces(input), (choices & 64) != 0);
        if ((choices & 128) != 0) {
            for (std::size_t i = 1; i < Framed.frames.size(); ++i) Framed.frames[i].archiveOffset += i;
        }
        return Framed.block;
    }
    Framed.frames.clear();
    return blockWithoutTrailer((choices & 2) != 0 ? zstdFrameOfKnownSize(input, 1) : input);
}

std::uint64_t archiveLengthFrom(unsigned char choices, std::size_t dataSize, std::size_t blockSize) {
    if ((choices & 8) == 0) return 0;
    std::uint64_t length = (choices & 2) != 0 ? dataSize : 4 * std::uint64_t{blockSize};
    if ((choices & 16) != 0 && length > 0) length -= 1 + length / 3;
    return length;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    unsigned char choices = data[0];
    std::string block = blockFrom(choices, data + 1, size - 1);

    resetMemoryFiles(kDiskBytes);
    confineWritesBelow(kTarget);
    // The files in memory serve one thread: written files are closed where they are written
    // (the closing threads have tests of their own).
    ClosingThreadsAllowed = false;
    if (WithThreads.CreateThread == nullptr) WithThreads = os;
    os.CreateThread = (choices & 1) != 0 ? WithThreads.CreateThread : noThread;
    if ((choices & 4) != 0) addMemoryFolder(kTarget);
    forgetDirectories();
    ApplicationPath.text[0] = 0;
    useIndexVerdicts(nullptr, nullptr);
    allowReleaseOf(block.data(), block.size());

    const auto* bytes = reinterpret_cast<const unsigned char*>(block.data());
    Ending ending = runToEnd([&] {
        openPayloadFrom(bytes, block.size(), archiveLengthFrom(choices, size - 1, block.size()), Framed.frames.data(),
                        static_cast<std::uint32_t>(Framed.frames.size()));
        unpackArchive(kTarget);
    });
    // The decoder thread is stopped and the decoder released however the start ended.
    closePayload();
    if (ending == Ending::Exited && lastExitCode() != 2) fuzzFault("an exit code other than 2");
    if (ending == Ending::Returned) {
        if (partialFileCount() != 0) fuzzFault("a temporary file left behind");
        if (ApplicationPath.text[0] != 0 && !memoryFileExists(ApplicationPath.text)) {
            fuzzFault("the application's file is missing after a complete unpack");
        }
    }
    forgetDirectories();
    releaseMemoryFiles();
    return 0;
}
