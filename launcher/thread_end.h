// The launcher's own threads: where a helper pays, and waiting for one to end.
#pragma once

#include <atomic>

#include "platform/platform.h"

// Work beside the decoder and the writer (threads that write the files, the decoder's memory
// made ready ahead of it) pays only where the machine has a processor for it: on two, it takes
// turns with them, and a first start is slower than without it (measured: 131 against 117 ms
// for 2,100 files written on threads).
inline bool processorsToSpare() { return os.GetActiveProcessorCount(win::kAllProcessorGroups) >= 3; }

// Waits for the thread and releases its handle. A thread whose end the system cannot show may
// still be writing to what the caller owns, so then the caller watches the count its threads
// raise as their last act until it reaches `expected`.
inline void awaitThreadEnd(Handle thread, const std::atomic<Dword>& threadsEnded, Dword expected) {
    if (os.WaitForSingleObject(thread, win::kInfinite) != win::kWaitObject0) {
        while (threadsEnded.load() < expected) os.Sleep(1);
    }
    os.CloseHandle(thread);
}
