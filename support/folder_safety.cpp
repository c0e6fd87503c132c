// The target folder's chain of folders, examined from the top down through the platform's
// description of who may change each.
#include "support/folder_safety.h"

#include "support/directory_creation.h"
#include "support/failure_output.h"
#include "support/wide_buffer.h"

namespace {

constexpr Dword kChangesEntries = win::kFileDeleteChild | win::kDelete | win::kWriteDac | win::kWriteOwner |
                                  win::kGenericWrite | win::kGenericAll;
constexpr Dword kAddsEntries = win::kFileAddFile | win::kFileAddSubdirectory;

WideBuffer<4096> Prefix;

bool isSeparator(WideChar unit) { return unit == kPathSeparator; }

// Index of the first separator after the path's root, whose folders are examined from there:
// "/" on Linux; "C:\" or "\\server\share\" on Windows.
std::size_t endOfRoot(const WideChar* path) {
    if (!kHasDriveDesignators) return 0;
    if (isSeparator(path[0]) && isSeparator(path[1])) {
        std::size_t i = 2;
        for (int separators = 0; path[i] != 0; ++i) {
            if (isSeparator(path[i]) && ++separators == 2) return i;
        }
        return i;
    }
    return path[0] != 0 && path[1] == WIDE(':') ? 2 : 0;
}

FolderChain examineOne(std::size_t length, bool isTarget) {
    WideChar kept = Prefix.text[length];
    Prefix.text[length] = 0;
    FolderSecurity security{};
    bool described = os.GetFolderSecurity(Prefix.text, &security) != 0;
    Dword error = described ? 0 : os.GetLastError();
    Prefix.text[length] = kept;
    if (!described) {
        bool missing = error == win::kErrorFileNotFound || error == win::kErrorPathNotFound;
        return missing ? FolderChain::Missing : FolderChain::Shared;
    }
    return folderIsPrivate(security, isTarget) ? FolderChain::Private : FolderChain::Shared;
}

}  // namespace

bool folderIsPrivate(const FolderSecurity& security, bool isTarget) {
    if (security.owner == kPrincipalOther) return false;
    Dword forbidden = kChangesEntries | (isTarget ? kAddsEntries : 0);
    for (Dword i = 0; i < security.entryCount; ++i) {
        const FolderAccessEntry& entry = security.entries[i];
        if (entry.principal == kPrincipalOther && (entry.rights & forbidden) != 0) return false;
    }
    return true;
}

FolderChain examineFolderChain(const WideChar* path) {
    copyWide(Prefix, path);
    std::size_t length = wideLength(Prefix.text);
    while (length > 1 && isSeparator(Prefix.text[length - 1])) --length;
    Prefix.text[length] = 0;
    // The root with its separator ("/", "C:\"), then each folder below it without one.
    std::size_t root = endOfRoot(Prefix.text);
    std::size_t next = root + 1 < length ? root + 1 : length;
    FolderChain verdict = examineOne(next, next == length);
    while (verdict == FolderChain::Private && next < length) {
        ++next;
        while (next < length && !isSeparator(Prefix.text[next])) ++next;
        verdict = examineOne(next, next == length);
    }
    return verdict;
}

// Files found in a folder that someone else can change could be swapped between the check and
// the child's start, and files the archive does not name could be added beside them.
namespace {
bool MadeTargetFolder = false;
}  // namespace

bool requirePrivateTargetFolder(const WideChar* targetDirectory, const WideChar* firstEntryPath) {
    FolderChain chain = examineFolderChain(targetDirectory);
    if (chain == FolderChain::Missing) {
        // Starts that overlap may both find the folder missing; only the one whose creation
        // succeeds has it to itself.
        if (createNewDirectory(targetDirectory)) MadeTargetFolder = true;
        createParentDirectories(firstEntryPath);
        chain = examineFolderChain(targetDirectory);
    }
    if (chain != FolderChain::Private) exitWithOpenFailure(firstEntryPath);
    return !MadeTargetFolder;
}

bool targetFolderMadeByThisStart() { return MadeTargetFolder; }

void forgetMadeTargetFolder() { MadeTargetFolder = false; }
