// The record of what a start verified: every file's metadata as it was when its contents were
// known to be right, kept in the build's folder. A later start compares each file's metadata
// with it and reads only the files that differ, instead of every file's contents.
//
// A file counts as verified by the record when its size, both times, identity and volume are
// those recorded, and both times lie safely before the moment the record was taken: a change
// made within the file system's timestamp granularity of that moment could leave every time
// as it was, so such a file is read (git's index treats its "racily clean" entries so).
//
// Layout (little-endian): magic "ZVVR", version (4 bytes, 1), entry count (4), zero (4), the
// build's digest (16), the moment the record was taken (8, FileMetadata's time units); then
// per archive entry, in index order: its position (4), attributes (4), size, last write,
// change, identity, volume (8 each); then the CRC-32 of every byte before it (4). An entry
// whose file was not seen whole is recorded with the folder attribute, which no file matches.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

constexpr char kVerifiedRecordName[] = ".zorvel-verified";

// What a check of the index's files learns beside its verdicts, for the record.
struct FileObservations {
    // The record read at start, or null: then every file is checked by its contents.
    const FileMetadata* recorded;
    std::uint64_t recordTakenAt;
    // Per entry, the metadata seen just before the file was judged; known[i] zero when none
    // was seen (the file was missing, or the system would not tell).
    FileMetadata* metadata;
    unsigned char* known;
    // The one allocation behind recorded and metadata.
    FileMetadata* storage;
    // Filled before the check from one listing per folder (kMetadataFromFolderListing);
    // otherwise each file's metadata is asked for when it is checked.
    bool listed;
    // Set when the unpacker met an entry the index does not name as the archive does: the
    // record would not match the files.
    bool incomplete;
    std::atomic<std::uint32_t> readWhole;  // files checked by their contents
};

// Whether this start checks every file by its contents: ZORVEL_ONEFILE_VERIFY set to any
// value but 0, or a launcher packed with --verify-every-start.
bool fullVerificationWanted();

// The moment now, in FileMetadata's time units.
std::uint64_t metadataTimeNow();

// Sets up observations for `count` entries, with the record in targetDirectory when it is
// whole, of this build and of this many entries (and full verification is not wanted).
// False when memory is short: the start then goes without.
bool beginObservations(FileObservations& observations, const WideChar* targetDirectory, std::uint32_t count);

// Frees what beginObservations took.
void endObservations(FileObservations& observations);

// True when the file's metadata, seen just now, lets it count as verified without a read.
bool recordVouchesFor(const FileObservations& observations, std::uint32_t position, const FileMetadata& now);

// The file at path as it is now, for entry position: what the unpacker calls once it has
// put the file in place.
void observeFile(FileObservations& observations, std::uint32_t position, const WideChar* path);

// Writes the record of what observations hold, taken at takenAt, over any older one; quiet on
// failure (the next start reads the files, as without a record).
void writeVerifiedRecord(const WideChar* targetDirectory, const FileObservations& observations, std::uint32_t count,
                         std::uint64_t takenAt);
