// Whether the target folder can be trusted: the files found there are run, so no one but the
// user and the system may be able to change the folder or any folder above it.
#pragma once

#include <cstddef>

#include "platform/platform.h"

enum class FolderChain { Private, Missing, Shared };

// Why a folder is not trusted.
enum class FolderRefusal {
    None,
    ChangeableByOthers,     // its owner, or what its access list grants others
    NoSecurityAway,         // a file system without security, on a volume other than the launcher's
    NotExamined,            // its security could not be read
};

struct FolderChainVerdict {
    FolderChain chain;
    FolderRefusal refusal;     // why, when Shared
    std::size_t folderLength;  // the folder judged last: this many units of the path examined
    Dword error;               // NotExamined: the system's reason
};

// Examines every folder from the top down to path (absolute), stopping at the first that does
// not exist (Missing). Shared as soon as one folder can be changed by someone else, or its
// security cannot be read.
FolderChainVerdict examineFolderChain(const WideChar* path);

// One folder's verdict. Above the target, others may be allowed to add entries (as /tmp and
// C:\ allow): what they add is not ours, and the next folder down is examined in turn. The
// target itself must not take entries from anyone else. A volume's root cannot be deleted or
// renamed, so the right to do so means nothing there. A folder on a file system without
// security is trusted only on the volume the launcher lies on: whoever can change that folder
// can change the launcher already.
FolderRefusal judgeFolder(const FolderSecurity& security, bool isTarget);
bool folderIsPrivate(const FolderSecurity& security, bool isTarget);

// "The folder '<folder>' <reason>." for a Shared verdict on path, where the reason is one of
// "can be changed by other users", "is on a file system without security, away from the
// launcher", "could not be examined: [Error <code>] <system text>". Overwritten by the next call.
const WideChar* folderRefusalLine(const WideChar* path, const FolderChainVerdict& verdict);

// How a start applies the rule (support/target_folder.cpp, apart so that the packer can examine
// a folder without a start's ways of failing).
// Ends the start with the open failure of firstEntryPath unless the target folder is private,
// and when a folder was refused, the line that says which and why after it.
// A missing target is made first (privately, with the folders above the first entry), then
// examined, so that one made by someone else in the meantime is caught too. Returns whether
// the target was there before this start: false only when this start made the folder itself,
// which then holds none of the files and has no other start writing into it.
bool requirePrivateTargetFolder(const WideChar* targetDirectory, const WideChar* firstEntryPath);
// True once this start has made the target folder itself (requirePrivateTargetFolder).
bool targetFolderMadeByThisStart();
// For tests: a later unpack in the same process is a start that found the folder.
void forgetMadeTargetFolder();
