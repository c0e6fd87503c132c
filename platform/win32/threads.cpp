// Threads and semaphores on Windows, forwarded to the real calls.
#include "platform/win32/windows_layer.h"

#include <windows.h>

namespace windows {

// Our start functions are not WINAPI; each thread gets its own record of what to run.
struct ThreadRecord {
    ThreadStart start;
    void* parameter;
};
DWORD WINAPI runThread(void* record) {
    ThreadRecord what = *static_cast<ThreadRecord*>(record);
    delete static_cast<ThreadRecord*>(record);
    return what.start(what.parameter);
}
Handle createThread(void* security, std::size_t stackSize, ThreadStart start, void* parameter, Dword flags,
                    Dword* threadId) {
    auto* record = new ThreadRecord{start, parameter};
    DWORD id = 0;
    HANDLE thread = CreateThread(static_cast<LPSECURITY_ATTRIBUTES>(security), stackSize, runThread, record, flags, &id);
    if (thread == nullptr) {
        delete record;
        return nullptr;
    }
    if (threadId != nullptr) *threadId = id;
    return thread;
}
Handle createSemaphore(void* security, std::int32_t initial, std::int32_t maximum, const WideChar* name) {
    return CreateSemaphoreW(static_cast<LPSECURITY_ATTRIBUTES>(security), initial, maximum, name);
}
Bool releaseSemaphore(Handle semaphore, std::int32_t count, std::int32_t* previous) {
    LONG before = 0;
    BOOL ok = ReleaseSemaphore(semaphore, count, &before);
    if (previous != nullptr) *previous = before;
    return ok;
}
Dword getActiveProcessorCount(std::uint16_t group) {
    DWORD count = GetActiveProcessorCount(group);
    return count > 0 ? count : 1;
}
void sleep(Dword milliseconds) { Sleep(milliseconds); }

}  // namespace windows
