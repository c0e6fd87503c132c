// The main sequence: the one place that fixes the order of the stages. Each stage either
// delivers what the next one needs or ends the process itself.
#include "launcher/main.h"

#include <cstdlib>

#include "launcher/archive_index.h"
#include "launcher/archive_unpacker.h"
#include "launcher/attached_data.h"
#include "launcher/child_process.h"
#include "launcher/old_builds.h"
#include "launcher/payload_stream.h"
#include "launcher/progress.h"
#include "launcher/tidy_thread.h"
#include "launcher/verified_record.h"
#include "support/build_settings.h"
#include "support/environment.h"
#include "support/failure_output.h"
#include "support/folder_safety.h"
#include "support/spec_expansion.h"
#include "support/wide_buffer.h"

WideBuffer<4096> TargetDirectory;

namespace {

ArchiveIndex Index;
// What the check and the unpacker saw of each file, for the record; set up with the index.
FileObservations Observations;
bool Observing = false;

// With an index in the image, a start whose files are all in place needs no more of the
// block than its first name. Otherwise the full path takes over, with the verdicts already
// reached; in a target folder made just now (a first start) nothing is in place, and nothing
// is checked. A damaged index is passed over; so is the index of a block whose magic is wrong
// (one page of the block read), which the full path then reports. The file run is the
// archive's first entry: when every file is in place, the start of the frame is decoded (its
// first zstd block, at most 128 KiB read) to see that the index names that file first; an
// index that names another is passed over, and the full path runs the archive's own.
//
// Files whose metadata the record of an earlier start vouches for are in place unread.
bool allFilesInPlaceByIndex() {
    if (AttachedIndex == nullptr || !hasBlockMagic(AttachedData, AttachedDataLength)) return false;
    if (!readArchiveIndex(AttachedIndex, AttachedIndexLength, Index)) return false;
    auto* verdicts = static_cast<unsigned char*>(std::calloc(Index.count, 1));
    if (verdicts == nullptr) return false;
    WideBuffer<4096> firstPath;
    indexEntryPath(firstPath, TargetDirectory.text, Index.entries[0]);
    bool folderWasThere = requirePrivateTargetFolder(TargetDirectory.text, firstPath.text);
    Observing = beginObservations(Observations, TargetDirectory.text, Index.count);
    FileObservations* observations = Observing ? &Observations : nullptr;
    if (folderWasThere && checkIndexedFiles(TargetDirectory.text, Index, verdicts, indexCheckThreads(), observations)) {
        if (!indexNamesTheFirstEntry(Index, AttachedData, AttachedDataLength)) {
            std::free(Index.entries);
            Index = ArchiveIndex{0, nullptr, 0, nullptr};
            Observing = false;
            return false;
        }
        copyWide(ApplicationPath, firstPath.text);
        return true;
    }
    useIndexVerdicts(&Index, verdicts, observations);
    return false;
}

// A start that read or wrote a file leaves a record of every file as it saw it whole; one that
// trusted the record throughout leaves the record as it was.
bool verifiedRecordWanted() {
    return Observing && !Observations.incomplete && (Observations.readWhole.load() != 0 || UnpackerWroteFiles);
}

}  // namespace

// The launcher's threads, every one of them. Each thing is changed by its one owner here; what
// a thread only reads is fixed before it starts, or handed to it as said.
//
// - The main thread (launcherMain): owns the target's path, the index and its verdicts, the
//   observations (verified_record.h: set up and read here; an entry's slots are changed by the
//   thread that holds that entry, the count of files read whole by atomic adds), the unpacker
//   and the reading side of the payload stream, the progress display, the record it writes,
//   and the child's process handle in ChildProcess, which it alone closes.
// - The check threads (archive_index.cpp; a thread group, the main thread one of them), one
//   round at a time: each owns the entries it takes from the round's counter, their verdicts
//   and their slots of the observations; they read the index, the record and the files on
//   disk. The main thread goes on once every one of them has ended.
// - The decoder thread (payload_stream.cpp): owns the decoder, the block's input and each
//   output buffer until it hands it over (the ring's semaphores, or the whole output's decoded
//   length); the main thread reads only what was handed over. Ended by closePayload.
// - The frame decoders (payload_stream.cpp; a thread group), for an archive in several frames
//   that the index names: each owns its decoder and the frame it takes from the table's
//   counter: that frame's input and its place in the whole output, until it publishes the
//   frame's progress; the first frame's output, once ended, is read by all. The decoded
//   length, moved on by any of them, hands bytes to the main thread in the archive's order,
//   and each frame's published progress hands it the bytes of that frame before it (the
//   unpacker's writing ahead, which the main thread alone does). Ended by closePayload.
// - The readying thread (payload_stream.cpp): makes the whole output's pages present ahead of
//   the decoder without changing what they hold; reads the decoded length and the stream's
//   stop. Ended by closePayload.
// - The releasing thread (payload_stream.cpp): owns the whole output once the stream has
//   closed, and frees it; never waited for.
// - The closing threads (file_placement.cpp; a thread group): each owns the written file it
//   takes from the queue until it frees it: its handle, its temporary, its file on disk and
//   its entry's slot of the observations; it reads the file's contents in the whole output,
//   kept until finishClosing has seen every file placed. The free files, the queue and the
//   first failure change under the pool's lock.
// - The tidy thread (tidy_thread.cpp): owns the removal of dead writers' temporaries in the
//   target and of other builds beside it; reads what the main thread fixed before it started,
//   and polls ChildProcess (only whether a child runs) and the main thread's word that the
//   child has ended. Waited for only until the temporaries are gone.
// - The console control handler (child_process.cpp; on Windows a thread of the system's, on
//   Linux the layer's signal thread, or a handler on the main thread where no thread can be
//   had): borrows the handle in ChildProcess by taking it out of the slot, and puts it back.
int launcherMain() {
    os.SetDllDirectoryW(WIDE(""));
    // Values inherited from a launcher that started this one must not leak into this run.
    unsetEnvVar("ZORVEL_ONEFILE_START");
    unsetEnvVar("ZORVEL_ONEFILE_TIME_US");
    unsetEnvVar("ZORVEL_ONEFILE_RANDOM");
    setEnvVarNumber("ZORVEL_ONEFILE_PARENT", os.GetCurrentProcessId());

    // The spec comes with the data: without a readable container there is nothing to expand.
    loadAttachedData();

    // A spec that cannot be expanded is named before anything else: what the expansion left
    // may not even form a path. A full path that cannot be formed from a good expansion is a
    // broken invariant.
    if (!expandSpec(TargetDirectory.text, BuildTargetSpec, TargetDirectory.capacity)) failSpecExpansion(BuildTargetSpec);
    WideBuffer<4096> fullPath;
    Dword length = os.GetFullPathNameW(TargetDirectory.text, fullPath.capacity, fullPath.text, nullptr);
    if (length == 0 || length > fullPath.capacity - 1) std::abort();
    copyWide(TargetDirectory, fullPath.text);

    if (!os.SetConsoleCtrlHandler(onConsoleControl, kTrue)) {
        exitWithMessage("Error, failed to register signal handler.");
    }
    if (!allFilesInPlaceByIndex()) {
        openPayload(indexedArchiveLength(Index), Index.frames, Index.frameCount);
        beginProgress(indexedArchiveLength(Index));
        unpackArchive(TargetDirectory.text);
        closePayload();
    }
    // A progress display shown meanwhile stays until the child exists (launchChild ends it);
    // a failure before then ends it before its message.
    bool recordWanted = verifiedRecordWanted();
    holdBuildFolder(TargetDirectory.text, UnpackerWroteFiles);
    startTidyThread(TargetDirectory.text, UnpackerWroteFiles, recordWanted);
    Handle child = startChild(TargetDirectory.text);
    // The record goes in while the child runs: it may have to wait until the files this start
    // wrote lie safely in the past.
    if (recordWanted) writeVerifiedRecordWhileChildRuns(TargetDirectory.text, Observations, Index.count, child);
    int exitCode = awaitChild(child);
    awaitDeadPartialsRemoved();
    return exitCode;
}
