// The tidy thread. It owns what it removes; it reads what the main thread fixed before it
// started, and polls ChildProcess and LauncherEnding, which the main thread sets.
#include "launcher/tidy_thread.h"

#include <atomic>

#include "format/attached_container.h"
#include "launcher/child_process.h"
#include "launcher/old_builds.h"
#include "support/build_settings.h"
#include "support/folder_safety.h"
#include "support/wide_buffer.h"

namespace {

constexpr std::size_t kPathCapacity = 4096;
constexpr int kChildWaitPolls = 2500;
constexpr Dword kChildPollMilliseconds = 2;
// How long a launcher whose child has ended waits, at most, for the dead writers' temporaries
// to be gone: a listing of the tree just written, long done unless the child ended at once.
constexpr int kPartialsWaitPolls = 1000;

// What the tidy thread works on, fixed before it starts.
WideBuffer<kPathCapacity> TidyTarget;
WideBuffer<kPathCapacity> TidyBuildsFolder;
bool TidyRemovesBuilds = false;
// A folder this start made holds no earlier writer's temporaries: the listing is skipped.
bool TidyRemovesPartials = false;
// Set by the main thread once the child has ended, so that the thread no longer waits for it.
std::atomic<bool> LauncherEnding{false};
std::atomic<bool> PartialsRemoved{false};

Dword tidyAfterStart(void*) {
    // The application starts first; the wait ends early only if the launch is slower than this.
    for (int poll = 0; poll < kChildWaitPolls && ChildProcess.load() == nullptr && !LauncherEnding.load(); ++poll) {
        os.Sleep(kChildPollMilliseconds);
    }
    // Dead writers' temporaries first, at the thread's normal priority: the launcher waits for
    // them before it leaves, so that no start that wrote leaves an earlier start's behind.
    if (TidyRemovesPartials) removeDeadPartials(TidyTarget.text);
    PartialsRemoved.store(true);
    // Other builds may be large: their removal yields to everything else and is never waited
    // for, so that the launcher leaves as soon as its child has.
    os.beginBackgroundWork();
    if (TidyRemovesBuilds) {
        const WideChar* leaf = TidyTarget.text + wideLength(TidyBuildsFolder.text) + 1;
        removeOtherBuilds(TidyBuildsFolder.text, leaf);
    }
    return 0;
}

}  // namespace

void startTidyThread(const WideChar* targetDirectory, bool wroteFiles, bool writesRecord) {
    // A start killed after its last file may have left the temporary of the marker or of the
    // record; the next start finds every file in place and writes only the record.
    TidyRemovesPartials = false;
    if (!wroteFiles && !writesRecord) return;
    copyWide(TidyTarget, targetDirectory);
    TidyRemovesPartials = !targetFolderMadeByThisStart();
    TidyRemovesBuilds = wroteFiles && (BuildLaunchOptions & kLaunchOptionKeepOldVersions) == 0 &&
                        findBuildsFolder(targetDirectory, TidyBuildsFolder);
    if (!TidyRemovesPartials && !TidyRemovesBuilds) return;
    PartialsRemoved.store(false);
    LauncherEnding.store(false);
    // A megabyte of stack: the tree walks recurse, up to old_builds' depth limit.
    Handle thread = os.CreateThread(nullptr, 1u << 20, tidyAfterStart, nullptr, 0, nullptr);
    if (thread == nullptr) {
        TidyRemovesPartials = false;
        return;
    }
    os.CloseHandle(thread);
}

void awaitDeadPartialsRemoved() {
    if (!TidyRemovesPartials) return;
    LauncherEnding.store(true);
    for (int poll = 0; poll < kPartialsWaitPolls && !PartialsRemoved.load(); ++poll) os.Sleep(kChildPollMilliseconds);
}
