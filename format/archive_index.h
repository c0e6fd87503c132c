// The archive's index: every entry's name, size and stored checksum, in archive order, placed
// beside the block by the packer. With it a start can check the files on disk without
// decoding anything, on several threads. Its writer (the packer's, and --verify's expectation)
// and its reader (the launcher's) stand side by side here.
//
// Layout (little-endian): magic "ZVIX", version (4 bytes, 1), entry count (4), zero (4); then
// per entry its size (8), stored checksum (4), name length in UTF-16 units (2) and the name's
// units, with '\' between components, no terminator; then the CRC-32 of every byte before it
// (4, indexChecksum). The entries are in the order the archive holds them.
//
// Version 2 is an archive in several zstd frames (format/block.h): after the entries, the frame
// count (4, at least 2) and per frame where it starts in the block, counted from the block's
// first byte (8), where its output starts in the archive (8) and the entry that holds that
// first byte (4). The first frame starts the archive; each frame starts later in the block and
// the archive than the one before. A frame may start inside an entry: a large file would
// otherwise make one frame far longer than the others. An archive in one frame has a version
// 1 index, byte for byte as before frames were known.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "format/archive_tree.h"

constexpr char kIndexMagic[4] = {'Z', 'V', 'I', 'X'};
constexpr std::uint32_t kIndexVersion = 1;
constexpr std::uint32_t kFramedIndexVersion = 2;
// The most frames an index may name: a reader keeps them all.
constexpr std::uint32_t kMostIndexFrames = 4096;

// The index's own checksum, over every byte before it: a reader passes over an index whose
// bytes do not give the checksum it ends with.
std::uint32_t indexChecksum(const unsigned char* bytes, std::uint64_t length);

// ---- Writing ----
void startIndex(std::string& index, std::size_t count);
void addToIndex(std::string& index, const std::u16string& archiveName, std::uint64_t size, std::uint32_t storedChecksum);
struct IndexFrame {
    std::uint64_t blockOffset;    // the frame's first byte, from the block's first byte
    std::uint64_t archiveOffset;  // its output's first byte in the archive
    std::uint32_t firstEntry;     // the entry that holds that byte
};
// The frame of a table in order (frameCount of them, the first at 0) that holds the
// archive's byte at offset.
std::uint32_t frameHolding(const IndexFrame* frames, std::uint32_t frameCount, std::uint64_t offset);

// Ends the index with its checksum; an archive in several frames first gets their table (and
// the index version 2). One frame, or none given, leaves a version 1 index.
void finishIndex(std::string& index, const IndexFrame* frames = nullptr, std::uint32_t frameCount = 0);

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
    // The archive's frames when it has several (version 2), else 0 and null. They lie in the
    // entries' allocation: freeing the entries frees them.
    std::uint32_t frameCount;
    const IndexFrame* frames;
};

// Reads an index in place. False when it is damaged (its own checksum, magic, version, an
// entry or name out of bounds, a frame table that breaks its order, a name that breaks the name rule (format/archive_name.h), names
// that together break the whole-tree rule (format/archive_tree.h, compared as Windows does when
// `caseless`), bytes left over) or memory is short: a start then takes the path without it.
bool readArchiveIndex(const unsigned char* bytes, std::uint64_t length, ArchiveIndex& index,
                      bool caseless = kNamesAreCaseless);

// The length of the decoded archive the index describes: every entry's name with its
// terminator, size, checksum and contents, and the end marker. 0 for no entries, or a length
// no archive can have.
std::uint64_t indexedArchiveLength(const ArchiveIndex& index);
