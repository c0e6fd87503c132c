// Showing that a slow first start is working.
//
// A start that writes and is still unpacking a second after its first written chunk shows
// it: a windowed launcher on Windows opens a small window with a bar; a console launcher, or
// any launcher on Linux, whose standard error is a terminal rewrites one status line there.
// Nothing is shown when standard error is a file or a pipe, when the launcher was packed
// with --no-progress, or when ZORVEL_ONEFILE_NO_PROGRESS is set (to anything but "0").
//
// Until the delay has passed a written chunk costs one clock read and a chunk left alone
// nothing; no window, thread or timer exists before then.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// The delay, in the 100-ns units of GetSystemTimeAsFileTime.
constexpr std::uint64_t kProgressDelay = 10000000;

// Before the unpacking: the decoded archive's length when it is known (0 when not: the
// window's bar then only shows activity, the status line only the bytes).
void beginProgress(std::uint64_t archiveLength);
// After each chunk of an entry's contents, written or left alone because the file is there.
void noteUnpackedChunk(std::uint32_t bytes, bool written);
// Removes whatever is shown (the window waits for its thread; the status line is erased) and
// forgets the start. Called once the child exists and before it runs, after it has been
// allowed the foreground, and before any failure message through the hook that beginProgress
// sets (support/failure_output.h).
void endProgress();
