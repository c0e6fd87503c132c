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
    if (AttachedIndex == nullptr || !hasPayloadMagic(AttachedData, AttachedDataLength)) return false;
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
            Index = ArchiveIndex{0, nullptr};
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
        openPayload(indexedArchiveLength(Index));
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
