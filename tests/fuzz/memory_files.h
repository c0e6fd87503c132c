// An operation table for the fuzz harnesses: files and folders in memory, a fixed process id
// and home folder, no output of its own, no pause. Everything else stays the platform's.
#pragma once

#include <cstddef>
#include <string>

#include "platform/platform.h"

using WideString = std::basic_string<WideChar>;

// Puts the table in place (once) and empties the files: only the given folders exist. Files
// may hold diskBytes bytes in all; a write past that fails with ERROR_DISK_FULL.
void resetMemoryFiles(std::size_t diskBytes);
// Frees every file, folder and handle: an input that leaves nothing allocated spares the
// fuzzer a leak check.
void releaseMemoryFiles();
void addMemoryFolder(const WideString& path);
// Every file or folder made, written or moved to from now on must lie strictly below root
// (the folder root itself may be made), read component by component as a system would: one
// elsewhere is a fuzz fault. Empty: no bound. resetMemoryFiles keeps it.
void confineWritesBelow(const WideString& root);
bool memoryFileExists(const WideString& path);
// Number of files whose name (the part after the last '/') ends in ".partial".
int partialFileCount();

// The range VirtualUnlock may release: the block being decoded. A release outside it is a
// fault.
void allowReleaseOf(const void* start, std::size_t length);

// UTF-16 units from little-endian byte pairs (an odd last byte is dropped).
WideString unitsOf(const unsigned char* bytes, std::size_t length);
