// How a start applies the folder rule to its target folder: made first when missing, then
// examined, and the start ended when someone else can change it.
#include "support/directory_creation.h"
#include "support/failure_output.h"
#include "support/folder_safety.h"

// Files found in a folder that someone else can change could be swapped between the check and
// the child's start, and files the archive does not name could be added beside them.
namespace {

[[noreturn]] void refuseTargetFolder(const WideChar* targetDirectory, const FolderChainVerdict& verdict,
                                     const WideChar* firstEntryPath) {
    const WideChar* explanation =
        verdict.chain == FolderChain::Shared ? folderRefusalLine(targetDirectory, verdict) : nullptr;
    exitWithOpenFailure(firstEntryPath, explanation);
}

bool MadeTargetFolder = false;

}  // namespace

bool requirePrivateTargetFolder(const WideChar* targetDirectory, const WideChar* firstEntryPath) {
    FolderChainVerdict verdict = examineFolderChain(targetDirectory);
    if (verdict.chain == FolderChain::Missing) {
        // Starts that overlap may both find the folder missing; only the one whose creation
        // succeeds has it to itself.
        if (createNewDirectory(targetDirectory)) MadeTargetFolder = true;
        createParentDirectories(firstEntryPath);
        verdict = examineFolderChain(targetDirectory);
    }
    if (verdict.chain != FolderChain::Private) refuseTargetFolder(targetDirectory, verdict, firstEntryPath);
    return !MadeTargetFolder;
}

bool targetFolderMadeByThisStart() { return MadeTargetFolder; }

void forgetMadeTargetFolder() { MadeTargetFolder = false; }
