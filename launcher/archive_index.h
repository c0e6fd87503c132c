// The launcher's side of the archive's index (format/archive_index.h): the one its image
// carries, and the check of the files it lists on several threads.
#pragma once

#include <cstdint>

#include "format/archive_index.h"
#include "platform/platform.h"
#include "support/wide_buffer.h"

// The index the packer placed in this launcher's image; null when there is none.
extern "C" {
extern const unsigned char* AttachedIndex;
extern std::uint64_t AttachedIndexLength;
}

// True when the archive in the block begins with the index's first entry's name: the file a
// start runs. Decodes only the start of the frame.
bool indexNamesTheFirstEntry(const ArchiveIndex& index, const unsigned char* block, std::uint64_t length);

// The entry's name with a terminator, into a buffer of kEntryNameCapacity units.
void copyIndexName(const IndexEntry& entry, WideChar* name);
// Where the entry's file lies below targetDirectory, as the unpacker places it.
void indexEntryPath(WideBuffer<4096>& path, const WideChar* targetDirectory, const IndexEntry& entry);

struct FileObservations;

// Every listed file checked by the rule the unpacker judges by too (support/file_checksum.h),
// on up to `threads` threads (the calling thread is one of them). matched[i] tells whether
// entry i's file is present; returns true when every file is. With observations, a file the
// record vouches for is present without being read, and each file's metadata is kept for the
// next record.
bool checkIndexedFiles(const WideChar* targetDirectory, const ArchiveIndex& index, unsigned char* matched,
                       Dword threads, FileObservations* observations = nullptr);

// The threads a check runs on: the processors this process may use, at most 8.
Dword indexCheckThreads();
