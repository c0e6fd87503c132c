/*
 * Lays out the bytes that stand before an entry's contents, in a buffer the caller provides: a
 * 3-unit name takes 6 + 2 + 8 + 4 = 20.
 */
#include "format/archive_entry.h"

#include "format/little_endian.h"

void putEntryHeader(unsigned char* header, const char16_t* name, std::size_t nameUnits, std::uint64_t size,
                    std::uint32_t storedChecksum) {
    for (std::size_t i = 0; i < nameUnits; ++i) putLittleEndian(header + 2 * i, name[i], 2);
    unsigned char* at = header + 2 * nameUnits;
    putLittleEndian(at, 0, 2);
    putLittleEndian(at + 2, size, kEntrySizeBytes);
    putLittleEndian(at + 2 + kEntrySizeBytes, storedChecksum, kEntryChecksumBytes);
}
