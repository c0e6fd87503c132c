// The launcher's ways of failing: the message, then the end of the process.
#pragma once

#include "platform/platform.h"

// Runs before each failure message below, so that whatever the launcher shows meanwhile (the
// progress display) is gone when the message comes. Null, the default, runs nothing.
void setBeforeFailureMessage(void (*hook)());

// "<message> ([Error <code>] <system text>)" on standard error; returns to the caller, who
// ends the process with exitAfterFailure.
void printSystemError(const char* message, Dword code);
// The temporary file being written (file null once it is closed), or none (path null). A
// failure that ends the process removes it first, so that no start leaves half a file behind.
void setUnfinishedFile(Handle file, const WideChar* path);
// Removes the unfinished file, if any, and ends the process with exit code 2.
[[noreturn]] void exitAfterFailure();
// "Error, couldn't runtime expand spec '<spec>'." on standard error, then abort().
[[noreturn]] void failSpecExpansion(const WideChar* spec);
// The message and a line feed on standard output, then exit code 2.
[[noreturn]] void exitWithMessage(const char* message);
// "<message> (<reason>)" on standard error, where a system's reason would stand, then exit
// code 2: a failure the launcher found itself, such as a name it will not place.
[[noreturn]] void exitWithReason(const char* message, const WideChar* reason);
// "Error, failed to open '<path>' for writing." on standard error, then exit code 2.
[[noreturn]] void exitWithOpenFailure(const WideChar* path);
