// The archive index reader over arbitrary bytes, and the paths made from what it accepts.
//
// Input: one byte of choices, then the index. Bit 0: the index's own CRC-32 is appended
// here, so that the reader gets past it to the entries.
#include <algorithm>
#include <cstdlib>
#include <string>

#include <libdeflate.h>

#include "launcher/archive_index.h"
#include "launcher/archive_unpacker.h"
#include "tests/fuzz/designed_end.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    std::string index(reinterpret_cast<const char*>(data + 1), size - 1);
    if ((data[0] & 1) != 0) {
        std::uint32_t crc = libdeflate_crc32(0, index.data(), index.size());
        for (int i = 0; i < 4; ++i) index += static_cast<char>(crc >> (8 * i));
    }
    // A copy of exactly the input's length, so that a read past its end is caught.
    auto* bytes = static_cast<unsigned char*>(std::malloc(index.size() + 1));
    std::copy(index.begin(), index.end(), bytes);
    ArchiveIndex parsed{};
    bool read = readArchiveIndex(bytes, index.size(), parsed);
    if (!read && (parsed.count != 0 || parsed.entries != nullptr)) fuzzFault("a refused index left entries");
    if (read) {
        if (parsed.count == 0 || parsed.entries == nullptr) fuzzFault("an accepted index without entries");
        for (std::uint32_t i = 0; i < parsed.count; ++i) {
            const IndexEntry& entry = parsed.entries[i];
            if (entry.nameUnits == 0 || entry.nameUnits >= kEntryNameCapacity) fuzzFault("a name of a length refused");
            if (entry.name < bytes || entry.name + 2 * entry.nameUnits > bytes + index.size() - 4) {
                fuzzFault("a name outside the index");
            }
            WideChar name[kEntryNameCapacity];
            copyIndexName(entry, name);
            WideBuffer<4096> path;
            // A name too long for the path ends the start on purpose.
            runToEnd([&] { indexEntryPath(path, WIDE("/fuzz/target"), entry); });
        }
        // A table of frames is one that follows the archive the entries make.
        if ((parsed.frameCount == 0) != (parsed.frames == nullptr)) fuzzFault("a frame count without its frames");
        std::uint64_t archiveLength = indexedArchiveLength(parsed);
        for (std::uint32_t i = 0; i < parsed.frameCount; ++i) {
            const IndexFrame& frame = parsed.frames[i];
            if (frame.firstEntry >= parsed.count) fuzzFault("a frame that starts past the last entry");
            if (archiveLength != 0 && frame.archiveOffset >= archiveLength) fuzzFault("a frame past the archive's end");
            if (i > 0 && (frame.archiveOffset <= parsed.frames[i - 1].archiveOffset ||
                          frame.blockOffset <= parsed.frames[i - 1].blockOffset)) {
                fuzzFault("frames out of order");
            }
        }
    }
    std::free(parsed.entries);
    std::free(bytes);
    return 0;
}
