// Putting a written file in place, the threads that do it beside the writer and when they pay,
// and the launcher's own files in a build's folder, written whole.
//
// A file is written under a temporary name in its own folder, ".zorvel-<process id>-<slot>.partial",
// closed, and moved over its final name in one step. Starts of the same application may
// overlap, and an earlier start's application may already be running from the folder: none of
// them may ever see a file emptied or half written.
//
// In a target folder this start made itself, each file is written under its own name instead:
// no application runs from the folder yet, and a start that comes meanwhile reads every file
// before it trusts it, so a file it finds half written it writes again under a temporary and
// moves over, as it does a file that a killed start left. A name already taken (another
// start's file) is written under a temporary as anywhere else. Creating and moving thousands
// of temporaries in the same few folders costs a first start more than decoding them: each
// change to a folder waits for the one before.
//
// Closing can be slow: a real-time scanner inspects a newly written file when its handle is
// closed, and the close waits for it (milliseconds per file, more on a busy server). A start
// that writes many files and finds its closes slow therefore hands each written file to a few
// closing threads, which close it and move it into place while the writer goes on with the
// next; the writer keeps at most kFilesInFlight files open at once. Where closes are fast,
// handing a file over costs more than closing it, and the writer goes on closing its own.
//
// Writing is slow beside decoding too: creating, filling and moving thousands of small files
// takes about as long as decoding them. Where the whole archive lies decoded in memory, a
// start that writes many files therefore hands each file's contents to the same threads from
// the first file on, and they write it as well; the writer only reads the archive's headers
// and makes folders, and the start goes at the decoder's pace. On a machine of two processors
// the threads would take turns with the decoder, and the writer writes as before; unless the
// archive's frames are decoded side by side, whose files the threads write as their frames
// come (archive_unpacker.cpp), which pays there too.
#pragma once

#include <cstdint>

#include "platform/platform.h"
#include "support/wide_buffer.h"

struct FileObservations;

// Room for a temporary's path: a few units more than any final path, so that every final path
// has one.
using TemporaryPath = WideBuffer<4096 + 32>;

// A file this start writes, from the opening of its temporary until it lies under its name.
struct WrittenFile {
    Handle handle;
    // The contents a closing thread writes, in the decoded archive; null when the writer has
    // written the file itself.
    const unsigned char* contents;
    std::uint64_t size;
    std::uint32_t slot;  // names the temporary: no two files in flight share one
    std::uint32_t position;  // the entry's place in the archive
    std::uint32_t checksum;  // the stored CRC-32 of its contents
    // Where its metadata goes once this start has put it in place; null for nowhere.
    FileObservations* observations;
    std::uint32_t closeMicroseconds;  // how long its close took, once placed
    bool underItsName;  // written under its name, in a folder this start made: nothing to move
    WideBuffer<4096> path;
};

// How a written file ended.
enum class Placement {
    Placed,          // this start's file lies under the name
    FoundInPlace,    // another start put the same contents there first; the temporary is gone
    Dropped,         // not written: the start is ending after a failure elsewhere
    OpenFailed,      // no temporary could be made
    WriteFailed,     // the contents could not be written; the temporary is gone
    CloseFailed,     // the handle could not be closed; the temporary is gone
    MoveRefused,     // the name could not be replaced with the file in time; the temporary is gone
};

// Open files at most: the writer waits for a closing thread before it opens more. Windows' C
// runtime and some scanners count open handles.
constexpr std::uint32_t kFilesInFlight = 128;

// A start that writes more files than this hands them to closing threads once its closes
// are slow; a smaller one closes and moves each itself, as it always did.
extern std::uint32_t ClosingThreadsAfter;
extern bool ClosingThreadsAllowed;
// The time from which a close counts as slow, when most of the writer's last few do: a close
// that waits for a scanner takes a millisecond or more, one that does not some microseconds.
// Tests and the bench may change all three; 0 counts every close as slow, the first too.
extern std::uint32_t SlowCloseMicroseconds;

// The writer's own closes: forgotten (and the clock read) as a start begins to unpack, each
// placed file's close time noted, and whether the last few were slow.
void forgetWriterCloses();
void noteWriterClose(const WrittenFile& file);
bool writerClosesAreSlow();

// "<folder of path><separator>.zorvel-<process id>-<slot>.partial".
void buildTemporaryPath(TemporaryPath& temporary, const WideChar* path, std::uint32_t slot);
// Opens the file to write its contents: under its name in a folder this start made, when no
// one has put a file there; else a temporary, whose path is left in temporary. Sets
// file.underItsName; kInvalidHandle when neither can be made.
Handle openFileToWrite(WrittenFile& file, TemporaryPath& temporary);
// What a failed file is removed under: its name or its temporary.
const WideChar* pathBeingWritten(const WrittenFile& file, const TemporaryPath& temporary);
// Writes all count bytes; false with the system's reason in *error.
bool writeBytes(Handle file, const unsigned char* bytes, std::uint64_t count, Dword* error);
// The same at offset in the file, whatever was written before; a file written in parts, out
// of order, is whole once every part is.
bool writeBytesAt(Handle file, std::uint64_t offset, const unsigned char* bytes, std::uint64_t count, Dword* error);

// Closes the file (timing the close) and, unless it was written under its name, moves its
// temporary over its name. The first move
// replaces nothing; a file found under the name is read, and only a wrong one replaced. A move refused because
// the file in place is in use (a scanner, a running program) is tried again with growing
// pauses for about 30 s; whilePaused, when given, runs at each pause. On CloseFailed the
// system's reason is in *systemError.
Placement placeWrittenFile(WrittenFile& file, Dword* systemError, void (*whilePaused)());

// Writes bytes to a file in folder under the writer's temporary name, then moves it to path in
// one step (moveFlags: kMovefileReplaceExisting to replace a file there), so that no one ever
// sees it half written and a start killed meanwhile leaves only what the next writer removes.
// False, with the temporary deleted, when any step fails. For the launcher's own files in a
// build's folder (the build's marker, the record of what a start verified).
bool writeFileWhole(const WideChar* folder, const WideChar* path, const void* bytes, Dword length, Dword moveFlags);

// ---- The closing threads ----
// When they pay. A start that writes more than ClosingThreadsAfter files (filesToWrite, those
// the index found missing or wrong, or writtenSoFar once it has written that many) starts
// them at its next file where they write the files (closingThreadsWrite) or once its closes
// are slow; true when they started just now. Where frames are decoded side by side
// (framesOutOfOrder) and a processor is to spare, a start that writes two files or more
// starts them at once: each file is then written as its own frame comes, while the frames
// before it still decode.
bool startClosingThreadsIfTheyPay(std::uint32_t filesToWrite, std::uint32_t writtenSoFar, bool contentsInMemory,
                                  bool framesOutOfOrder = false);
// Whether the closing threads write the files too: where the whole archive lies decoded in
// memory (contentsInMemory), on a machine of three processors or more, or of two where frames
// are decoded side by side (framesOutOfOrder); read as a start begins to unpack.
bool closingThreadsWrite(bool contentsInMemory, bool framesOutOfOrder = false);

// Starts them: as many as the processors allow (between 4 and 16) where closes are known to
// be slow, else 4, which grow to that many once most of their closes prove slow. Where closes
// are fast, more threads writing side by side only wait for each other on the folders they
// share. False when none could be started, and the writer then places its files itself.
bool startClosingThreads(bool closesAreSlow);
bool closingThreadsRunning();
// A free file for the writer, once fewer than kFilesInFlight are open; whileWaiting runs about
// ten times a second meanwhile. Null when a handed-over file has failed: the writer stops and
// calls finishClosing.
WrittenFile* takeFileToWrite(void (*whileWaiting)());
// The same without waiting: null too when none is free now, with *failed false.
WrittenFile* takeFreeFileToWrite(bool* failed);
// The bytes of contents the closing threads have written, closed and moved into place (or
// found there) since they started.
std::uint64_t bytesPlacedByThreads();
// The writer has written the file's contents, or set them for a closing thread to write: a
// closing thread places it.
void handOverWrittenFile(WrittenFile* file);
// A file taken that will not be written after all (its contents can no longer be had), its
// temporary closed and removed: free again.
void giveBackFileToWrite(WrittenFile* file);
// Waits until every handed-over file is placed or has failed, then ends the threads. After a
// failure elsewhere (abandon), a refused move is not tried again and the file is dropped, as
// is a file not yet written. Returns the failure of the first file in the archive that failed,
// with its path and the system's reason, or Placed when none failed.
Placement finishClosing(bool abandon, const WideChar** failedPath, Dword* systemError, void (*whileWaiting)());
