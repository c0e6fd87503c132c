// The record of what a start verified: every file's metadata as it was when its contents were
// known to be right, kept in the build's folder. A later start compares each file's metadata
// with it and reads only the files that differ, instead of every file's contents.
//
// A file counts as verified by the record when its size, both times, identity and volume are
// those recorded, and both times lie safely before the moment the record was taken: a change
// made within the file system's timestamp granularity of a time could leave every time as it
// was, so such a file is read (git's index treats its "racily clean" entries so). How far is
// safe, the racy window, is found once per start from the build folder's file system: the
// granularity of its times (none beyond the clock's tick for NTFS, ReFS, ext4, xfs, btrfs,
// tmpfs and overlay; 10 ms for exFAT; 2 s for FAT and any file system not known), plus three
// ticks of the clock files are stamped from, by which a file's time can trail the clock the
// record's moment is read from (two measured). Times that are whole seconds both are taken
// to come from a file system of one-second times (ext4 with small inodes, among others).
//
// What a start that wrote files saw of each right after it put it in place is what it
// recorded: that start knows the contents it wrote. Its record is taken once the window has
// passed since the last of those times, while the child runs (the launcher is idle then), so
// that the very next start trusts it. A file a start only checked is recorded only when its
// times lay safely before the check began; otherwise it is recorded as not seen whole, and
// read again by the next start.
//
// Its bytes are laid out as format/verified_record.h says, the moment in FileMetadata's time
// units. An entry whose file was not seen whole is recorded with the folder attribute, which no
// file matches.
#pragma once

#include <atomic>
#include <cstdint>

#include "format/own_files.h"
#include "platform/platform.h"

enum : unsigned char { kNotSeen = 0, kSeenByCheck = 1, kPlacedByThisStart = 2 };

// What a check of the index's files learns beside its verdicts, for the record. Read by anyone;
// changed only through the functions below. An entry's slots (metadata[i], known[i]) are
// changed by one thread at a time, the one that holds that entry: a listing thread, then a
// check thread, then the unpacker's writer or the closing thread that places its file; each
// hands over to the next by the end of its round, or the hand-over of the file.
struct FileObservations {
    // The record read at start, or null: then every file is checked by its contents.
    const FileMetadata* recorded;
    std::uint64_t recordTakenAt;
    // The moment before this start saw any file, and the build folder's racy window; the
    // window of a fine-grained file system beside it, the most a start whose child has ended
    // waits for its record.
    std::uint64_t began;
    std::uint64_t window;
    std::uint64_t fineWindow;
    // Per entry, the metadata seen just before the file was judged, or right after this start
    // put it in place; known[i] says which (kSeenByCheck, kPlacedByThisStart), or kNotSeen
    // when none was seen (the file was missing, or the system would not tell).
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

// The racy window of the file system that holds folder, in FileMetadata's time units, and in
// *fine that of a fine-grained one (the clock's part alone).
std::uint64_t racyWindowOf(const WideChar* folder, std::uint64_t* fine);

// Sets up observations for `count` entries, with the record in targetDirectory when it is
// whole, of this build and of this many entries (and full verification is not wanted); the
// moment it is called is the one the check begins at. False when memory is short: the start
// then goes without.
bool beginObservations(FileObservations& observations, const WideChar* targetDirectory, std::uint32_t count);

// Frees what beginObservations took.
void endObservations(FileObservations& observations);

// True when the file's metadata, seen just now, lets it count as verified without a read.
bool recordVouchesFor(const FileObservations& observations, std::uint32_t position, const FileMetadata& now);

// The file at path as it is now, for entry position, before the check judges it.
void observeFile(FileObservations& observations, std::uint32_t position, const WideChar* path);
// The same, for what the unpacker calls once it has put the file in place.
void observePlacedFile(FileObservations& observations, std::uint32_t position, const WideChar* path);
// The same, for a file found in one listing of its folder.
void observeListedFile(FileObservations& observations, std::uint32_t position, const FileMetadata& metadata);
// Whether the listing filled the metadata before the check (false: each file is asked for).
void noteFoldersListed(FileObservations& observations, bool listed);

// Before the check reads the file at path: its metadata seen (unless the listing saw it), and
// true when the record vouches for it, so that it is in place without a read.
bool recordVouchesForFileAt(FileObservations& observations, std::uint32_t position, const WideChar* path);
// The check read the file whole; one not present is not recorded.
void noteFileReadWhole(FileObservations& observations, std::uint32_t position, bool present);
// A file this start did not see whole after all (another start's, found right after its move):
// recorded as not seen, and read again by the next start.
void forgetObservedFile(FileObservations& observations, std::uint32_t position);
// The unpacker met an entry that the index does not name as the archive does.
void noteArchiveDiffersFromIndex(FileObservations& observations);

// The earliest moment at which a record vouches for every file this start placed; 0 when it
// placed none.
std::uint64_t recordMomentWanted(const FileObservations& observations, std::uint32_t count);

// Writes the record of what observations hold, taken at takenAt, over any older one; quiet on
// failure (the next start reads the files, as without a record).
void writeVerifiedRecord(const WideChar* targetDirectory, const FileObservations& observations, std::uint32_t count,
                         std::uint64_t takenAt);

// Writes the record once recordMomentWanted has come, waiting meanwhile on child (a process
// handle, or null for none). A child that ends first is waited for at most the fine-grained
// window; when the moment lies further off, as on FAT, the record is written at once, and the
// files this start placed are left for the next start to read.
void writeVerifiedRecordWhileChildRuns(const WideChar* targetDirectory, const FileObservations& observations,
                                       std::uint32_t count, Handle child);
