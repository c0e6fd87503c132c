// The archive's index: every entry's name, size and stored checksum, in archive order, placed
// beside the block by the packer. With it a start can check the files on disk without
// decoding anything, on several threads. Its writer (the packer's, and --verify's expectation)
// and its reader (the launcher's) stand side by side here.
//
// Layout (little-endian): magic "ZVIX", version (4 bytes, 1), entry count (4), zero (4); then
// per entry its size (8), stored checksum (4), name length in UTF-16 units (2) and the name's
// units, with '\' between components, no terminator; then the CRC-32 of every byte before it
// (4, indexChecksum). The entries are in the order the archive holds them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/archive_tree.h"

constexpr char kIndexMagic[4] = {'Z', 'V', 'I', 'X'};
constexpr std::uint32_t kIndexVersion = 1;

// The index's own checksum, over every byte before it: a reader passes over an index whose
// bytes do not give the checksum it ends with.
std::uint32_t indexChecksum(const unsigned char* bytes, std::uint64_t length);

// ---- Writing ----
void startIndex(std::string& index, std::size_t count);
void addToIndex(std::string& index, const std::u16string& archiveName, std::uint64_t size, std::uint32_t storedChecksum);
// Ends the index with its checksum.
void finishIndex(std::string& index);

// ---- Reading ----
struct IndexEntry {
    const unsigned char* name;  // UTF-16LE units, not terminated, possibly unaligned
    std::uint16_t nameUnits;
    std::uint64_t size;
    std::uint32_t checksum;
};

struct ArchiveIndex {
    std::uint32_t count;
    IndexEntry* entries;  // count of them, on the heap; null when count is 0
};

// Reads an index in place. False when it is damaged (its own checksum, magic, version, an
// entry or name out of bounds, a name that breaks the name rule (format/archive_name.h), names
// that together break the whole-tree rule (format/archive_tree.h, compared as Windows does when
// `caseless`), bytes left over) or memory is short: a start then takes the path without it.
bool readArchiveIndex(const unsigned char* bytes, std::uint64_t length, ArchiveIndex& index,
                      bool caseless = kNamesAreCaseless);

// The length of the decoded archive the index describes: every entry's name with its
// terminator, size, checksum and contents, and the end marker. 0 for no entries, or a length
// no archive can have.
std::uint64_t indexedArchiveLength(const ArchiveIndex& index);
