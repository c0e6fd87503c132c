// The threads of a pool (the index's check threads, the closing threads): each runs one body
// on one parameter; they are started one by one as the pool grows and waited for together.
#pragma once

#include <atomic>

#include "platform/platform.h"

constexpr Dword kMostGroupThreads = 16;

struct ThreadGroup {
    Dword (*body)(void* parameter);
    void* parameter;
    Handle threads[kMostGroupThreads];
    Dword count;
    // Raised by each thread as its last act, once its body has returned: a thread whose end the
    // system cannot show is waited for by it (awaitThreadEnd).
    std::atomic<Dword> ended;
};

// Sets the group up to run body(parameter), with no thread started yet.
void beginThreadGroup(ThreadGroup& group, Dword (*body)(void* parameter), void* parameter);
// Starts one more thread of the group; false when the group is full or the system starts none.
bool addGroupThread(ThreadGroup& group);
// Waits for every thread of the group to end and releases their handles; the group is then
// empty. The owner of what the threads touch may free it once this returns.
void awaitThreadGroup(ThreadGroup& group);
