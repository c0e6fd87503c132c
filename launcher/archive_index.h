// The archive's index: every entry's name, size and stored checksum, in archive order, placed
// beside the block by the packer. With it a start can check the files on disk without
// decoding anything, on several threads.
//
// Layout (little-endian): magic "ZVIX", version (4 bytes, 1), entry count (4), zero (4); then
// per entry its size (8), stored checksum (4), name length in UTF-16 units (2) and the name's
// units, with '\' between components, no terminator; then the CRC-32 of every byte before it
// (4). The entries are in the order the archive holds them.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "support/wide_buffer.h"

constexpr char kIndexMagic[4] = {'Z', 'V', 'I', 'X'};
constexpr std::uint32_t kIndexVersion = 1;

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

// The index the packer placed in this launcher's image; null when there is none.
extern "C" {
extern const unsigned char* AttachedIndex;
extern std::uint64_t AttachedIndexLength;
}

// Reads an index in place. False when it is damaged (its own checksum, magic, version, an
// entry or name out of bounds, a name that breaks the name rule (support/archive_name.h),
// bytes left over) or memory is short: the start then takes the path without it.
bool readArchiveIndex(const unsigned char* bytes, std::uint64_t length, ArchiveIndex& index);

// The length of the decoded archive the index describes: every entry's name with its
// terminator, size, checksum and contents, and the end marker. 0 for no entries, or a length
// no archive can have.
std::uint64_t indexedArchiveLength(const ArchiveIndex& index);

// True when the archive in the block begins with the index's first entry's name: the file a
// start runs. Decodes only the start of the frame.
bool indexNamesTheFirstEntry(const ArchiveIndex& index, const unsigned char* block, std::uint64_t length);

// The entry's name with a terminator, into a buffer of kEntryNameCapacity units.
void copyIndexName(const IndexEntry& entry, WideChar* name);
// Where the entry's file lies below targetDirectory, as the unpacker places it.
void indexEntryPath(WideBuffer<4096>& path, const WideChar* targetDirectory, const IndexEntry& entry);

struct FileObservations;

// Every listed file checked with the unpacker's rules, on up to `threads` threads (the
// calling thread is one of them). matched[i] tells whether entry i's file is present; returns
// true when every file is. With observations, a file the record vouches for is present
// without being read, and each file's metadata is kept for the next record.
bool checkIndexedFiles(const WideChar* targetDirectory, const ArchiveIndex& index, unsigned char* matched,
                       Dword threads, FileObservations* observations = nullptr);

// The threads a check runs on: the processors this process may use, at most 8.
Dword indexCheckThreads();
