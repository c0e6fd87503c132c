// The launcher's ways of failing: the message, then the end of the process.
//
// Each message is one line, shown where the user can see it: on a console in UTF-16, to a file
// or pipe as bytes (ASCII as it is, the rest in UTF-8), and, for a windowed launcher whose
// stream for the line is missing or unknown to the system, in a message box titled with
// shownProductName(). "On standard error" below names the stream the line is meant for.
#pragma once

#include "platform/platform.h"
#include "support/system_reason.h"

// Runs before each failure message below, so that whatever the launcher shows meanwhile (the
// progress display) is gone when the message comes. Null, the default, runs nothing.
void setBeforeFailureMessage(void (*hook)());

// The product's name as the launcher's windows show it in their titles.
const WideChar* shownProductName();

// "<message> ([Error <code>] <system text>)" on standard error; returns to the caller, who
// ends the process with exitAfterFailure. The system text is English where the system has
// it, else in the system's language, else "system error 0x<code in hexadecimal>".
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
// "Error, failed to open '<path>' for writing." on standard error, then the explanation on a
// line of its own when there is one (why the launcher would not write there), then exit code 2.
[[noreturn]] void exitWithOpenFailure(const WideChar* path, const WideChar* explanation = nullptr);
// One more line on standard error, after a message printed with printSystemError: what the
// user can do about it. Returns to the caller, who ends the process with exitAfterFailure.
void printFailureLine(const WideChar* line);
