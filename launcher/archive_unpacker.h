// Unpacks the archive from the payload stream below the target directory.
//
// An entry: a UTF-16LE name with a zero unit at its end, an 8-byte size, a 4-byte CRC-32,
// then the contents; an empty name ends the archive. Names use '\' between components and
// follow the rule of format/archive_name.h, which the unpacker holds every name to before
// it becomes a path.
#pragma once

#include "format/archive_name.h"
#include "platform/platform.h"
#include "support/wide_buffer.h"

struct ArchiveIndex;
struct FileObservations;

// The longest entry name, terminator included.
constexpr std::size_t kEntryNameCapacity = kMostArchiveNameUnits + 1;

// The full path of the first entry: the program to run. Empty until an entry is read.
extern WideBuffer<4096> ApplicationPath;

// targetDirectory, a separator, and the name with each '\' turned into the separator.
void joinEntryPath(WideBuffer<4096>& path, const WideChar* targetDirectory, const WideChar* name);
// Verdicts that a check from the index reached a moment ago, entry by entry (matched[i]
// nonzero: present); the unpacker takes them instead of checking those files again, for an
// entry the archive names as the index does. Not kept. With observations, the metadata of
// each file the unpacker puts in place is kept there for the record.
void useIndexVerdicts(const ArchiveIndex* index, const unsigned char* matched,
                      FileObservations* observations = nullptr);

// Set once the unpacker has written a file: the start then tidies up after itself.
extern bool UnpackerWroteFiles;

// Writes every entry below targetDirectory, leaving alone each file whose checksum already
// matches. Returns after the end marker; every failure ends the process.
void unpackArchive(const WideChar* targetDirectory);
