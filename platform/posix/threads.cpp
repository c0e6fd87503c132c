// Threads and semaphores on Linux, with the waits and the pauses that Windows would give.
#include "platform/posix/posix_layer.h"

#include <errno.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <time.h>

namespace posix {

// What a new thread runs. It is the thread's own: the handle may be closed while the thread
// still runs, as Windows allows, and the handle's object goes with it. The thread's result
// is not kept: nothing asks for it.
struct ThreadStartRecord {
    ThreadStart start;
    void* parameter;
};

void* runThread(void* record) {
    ThreadStartRecord start = *static_cast<ThreadStartRecord*>(record);
    delete static_cast<ThreadStartRecord*>(record);
    start.start(start.parameter);
    return nullptr;
}

Handle createThread(void*, std::size_t stackSize, ThreadStart start, void* parameter, Dword, Dword* threadId) {
    Object* thread = newObject(Kind::Thread, -1);
    auto* record = new ThreadStartRecord{start, parameter};
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackSize != 0) pthread_attr_setstacksize(&attributes, stackSize);
    // The signals are the main thread's to take when no thread of their own could be had
    // (console_events.cpp): a new thread starts with them blocked.
    sigset_t taken, previous;
    takenSignals(&taken);
    pthread_sigmask(SIG_BLOCK, &taken, &previous);
    int error = SystemCalls.startThread(&thread->thread, &attributes, runThread, record);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete record;
        delete thread;
        errno = error;
        return failWithErrno(Handle{nullptr});
    }
    thread->joinable = true;
    if (threadId != nullptr) *threadId = static_cast<Dword>(thread->thread);
    return thread;
}

Handle createSemaphore(void*, std::int32_t initial, std::int32_t maximum, const WideChar* name) {
    if (name != nullptr || initial < 0 || maximum <= 0 || initial > maximum) {
        return failWith(win::kErrorInvalidParameter, Handle{nullptr});
    }
    Object* semaphore = newObject(Kind::Semaphore, -1);
    semaphore->maximum = maximum;
    if (sem_init(&semaphore->semaphore, 0, static_cast<unsigned>(initial)) != 0) {
        delete semaphore;
        return failWithErrno(Handle{nullptr});
    }
    return semaphore;
}

// Windows refuses a release past the maximum; sem_t knows no maximum, so it is checked here
// (good enough for a semaphore that one thread releases at a time).
Bool releaseSemaphore(Handle handle, std::int32_t count, std::int32_t* previous) {
    Object* semaphore = objectOf(handle);
    if (semaphore == nullptr || semaphore->kind != Kind::Semaphore || count <= 0) {
        return failWith(win::kErrorInvalidParameter, kFalse);
    }
    int value = 0;
    sem_getvalue(&semaphore->semaphore, &value);
    if (value + count > semaphore->maximum) return failWith(298u /* ERROR_TOO_MANY_POSTS */, kFalse);
    if (previous != nullptr) *previous = value;
    for (std::int32_t i = 0; i < count; ++i) sem_post(&semaphore->semaphore);
    return kTrue;
}

Dword waitForSemaphore(Object* semaphore, Dword milliseconds) {
    if (milliseconds == win::kInfinite) {
        while (sem_wait(&semaphore->semaphore) != 0) {
            if (errno != EINTR) return failWithErrno(win::kWaitFailed);
        }
        return win::kWaitObject0;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    while (sem_timedwait(&semaphore->semaphore, &deadline) != 0) {
        if (errno == ETIMEDOUT) return win::kWaitTimeout;
        if (errno != EINTR) return failWithErrno(win::kWaitFailed);
    }
    return win::kWaitObject0;
}

Dword getActiveProcessorCount(std::uint16_t) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<Dword>(count) : 1;
}

// Only waiting without a limit is needed of a thread: it is joined.
Dword waitForThread(Object* thread, Dword milliseconds) {
    if (!thread->joinable || milliseconds != win::kInfinite) return failWith(win::kErrorInvalidParameter, win::kWaitFailed);
    pthread_join(thread->thread, nullptr);
    thread->joinable = false;
    return win::kWaitObject0;
}

void sleepFor(Dword milliseconds) {
    timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

}  // namespace posix
