// Whether the target folder can be trusted: the files found there are run, so no one but the
// user and the system may be able to change the folder or any folder above it.
#pragma once

#include "platform/platform.h"

enum class FolderChain { Private, Missing, Shared };

// Examines every folder from the top down to path (absolute), stopping at the first that does
// not exist (Missing). Shared as soon as one folder can be changed by someone else, or its
// security cannot be read.
FolderChain examineFolderChain(const WideChar* path);

// One folder's verdict. Above the target, others may be allowed to add entries (as /tmp and
// C:\ allow): what they add is not ours, and the next folder down is examined in turn. The
// target itself must not take entries from anyone else.
bool folderIsPrivate(const FolderSecurity& security, bool isTarget);

// Ends the start with the open failure of firstEntryPath unless the target folder is private.
// A missing target is made first (privately, with the folders above the first entry), then
// examined, so that one made by someone else in the meantime is caught too. Returns whether
// the target was there before this start: false only when this start made the folder itself,
// which then holds none of the files and has no other start writing into it.
bool requirePrivateTargetFolder(const WideChar* targetDirectory, const WideChar* firstEntryPath);
// True once this start has made the target folder itself (requirePrivateTargetFolder).
bool targetFolderMadeByThisStart();
// For tests: a later unpack in the same process is a start that found the folder.
void forgetMadeTargetFolder();
