// Writing the archive's index: the packer's, and what --verify holds a launcher's index to.
// Apart from the reader, so that the launcher links no string of its own.
#include "format/archive_index.h"

#include "format/little_endian.h"

namespace {

// Width is at most 8, the room in the local buffer.
void putNumber(std::string& bytes, std::uint64_t value, int width) {
    unsigned char number[8];
    putLittleEndian(number, value, width);
    bytes.append(reinterpret_cast<const char*>(number), static_cast<std::size_t>(width));
}

}  // namespace

// Drops whatever the string held. The count must equal the number of addToIndex calls that follow,
// since the reader walks exactly that many entries before it expects the frame table or the end.
void startIndex(std::string& index, std::size_t count) {
    index.assign(kIndexMagic, sizeof kIndexMagic);
    putNumber(index, kIndexVersion, 4);
    putNumber(index, count, 4);
    putNumber(index, 0, 4);
}

void addToIndex(std::string& index, const std::u16string& archiveName, std::uint64_t size, std::uint32_t storedChecksum) {
    putNumber(index, size, 8);
    putNumber(index, storedChecksum, 4);
    putNumber(index, archiveName.size(), 2);
    for (char16_t unit : archiveName) putNumber(index, unit, 2);
}

void finishIndex(std::string& index, const IndexFrame* frames, std::uint32_t frameCount) {
    if (frameCount >= 2) {
        unsigned char version[4];
        putLittleEndian(version, kFramedIndexVersion, 4);
        // The version lies at bytes 4 to 7, after the magic, and is overwritten before the
        // checksum is taken, which must cover it.
        index.replace(4, 4, reinterpret_cast<const char*>(version), 4);
        // Two frames add 4 + 2 * 20 = 44 bytes; the reader refuses any other length.
        putNumber(index, frameCount, 4);
        for (std::uint32_t i = 0; i < frameCount; ++i) {
            putNumber(index, frames[i].blockOffset, 8);
            putNumber(index, frames[i].archiveOffset, 8);
            putNumber(index, frames[i].firstEntry, 4);
        }
    }
    // Comes last: the checksum is computed before its own four bytes are appended.
    putNumber(index, indexChecksum(reinterpret_cast<const unsigned char*>(index.data()), index.size()), 4);
}
