// The archive inside a block's frame: entries one after another, each a name of UTF-16LE
// units with '\' between components (format/archive_name.h), a zero unit, the contents' size
// (8 bytes), their stored checksum (4 bytes, format/stored_checksum.h), then the contents; an
// empty name, a lone zero unit, ends the archive. All numbers little-endian.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr int kEntrySizeBytes = 8;
constexpr int kEntryChecksumBytes = 4;
constexpr std::size_t kArchiveEndMarkerSize = 2;

// An entry's bytes before its contents: the name, its zero unit, the size and the checksum.
constexpr std::uint64_t entryHeaderLength(std::uint64_t nameUnits) {
    return 2 * (nameUnits + 1) + kEntrySizeBytes + kEntryChecksumBytes;
}

// The header into `header` (entryHeaderLength(nameUnits) bytes).
void putEntryHeader(unsigned char* header, const char16_t* name, std::size_t nameUnits, std::uint64_t size,
                    std::uint32_t storedChecksum);
