// Waiting for a thread of the launcher's own to end.
#pragma once

#include <atomic>

#include "platform/platform.h"

// Waits for the thread and releases its handle. A thread whose end the system cannot show may
// still be writing to what the caller owns, so then the caller watches the count its threads
// raise as their last act until it reaches `expected`.
inline void awaitThreadEnd(Handle thread, const std::atomic<Dword>& threadsEnded, Dword expected) {
    if (os.WaitForSingleObject(thread, win::kInfinite) != win::kWaitObject0) {
        while (threadsEnded.load() < expected) os.Sleep(1);
    }
    os.CloseHandle(thread);
}
