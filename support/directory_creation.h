// Creates the directories above a file, remembering every directory known to exist so that
// the many files of one directory cost system calls only for the first of them.
#pragma once

#include "platform/platform.h"

// Every directory above the file exists afterwards, as far as the system allows. Reports
// nothing: a directory that could not be made shows when the file is opened.
void createParentDirectories(const WideChar* filePath);
// True when the directory is known to exist, was created, or already existed.
bool createDirectory(const WideChar* path);
// Creates the directory and, first, the directories above it. True only when this call made
// the directory itself: false when it was there already (another process may have made it a
// moment ago) or could not be made.
bool createNewDirectory(const WideChar* path);

// For tests: the registry's contents, and emptying it so that the next call seeds it anew.
int createdDirectoryCount();
const WideChar* createdDirectoryAt(int index);
void forgetCreatedDirectories();
