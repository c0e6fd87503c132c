// Processes, threads and semaphores on Windows, forwarded to the real calls.
#include "platform/win32/windows_layer.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>

namespace windows {

Handle getStdHandle(Dword which) { return GetStdHandle(which); }
WideChar* getCommandLine() { return GetCommandLineW(); }
WideChar** commandLineToArgv(const WideChar* commandLine, int* count) {
    return CommandLineToArgvW(commandLine, count);
}
Bool createProcess(const WideChar* application, WideChar* commandLine, void* processAttributes,
                   void* threadAttributes, Bool inheritHandles, Dword creationFlags,
                   void* environment, const WideChar* directory, StartupInfo* startup,
                   ProcessInformation* information) {
    STARTUPINFOW startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    startupInfo.dwFlags = startup->flags;
    startupInfo.hStdInput = startup->standardInput;
    startupInfo.hStdOutput = startup->standardOutput;
    startupInfo.hStdError = startup->standardError;
    PROCESS_INFORMATION processInfo{};
    BOOL ok = CreateProcessW(application, commandLine,
                             static_cast<LPSECURITY_ATTRIBUTES>(processAttributes),
                             static_cast<LPSECURITY_ATTRIBUTES>(threadAttributes), inheritHandles,
                             creationFlags, environment, directory, &startupInfo, &processInfo);
    information->process = processInfo.hProcess;
    information->thread = processInfo.hThread;
    information->processId = processInfo.dwProcessId;
    information->threadId = processInfo.dwThreadId;
    return ok;
}
Dword waitForSingleObject(Handle object, Dword milliseconds) {
    return WaitForSingleObject(object, milliseconds);
}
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
Bool getExitCodeProcess(Handle process, Dword* code) {
    DWORD value = 0;
    BOOL ok = GetExitCodeProcess(process, &value);
    *code = value;
    return ok;
}
Bool terminateProcess(Handle process, unsigned exitCode) { return TerminateProcess(process, exitCode); }
void sleep(Dword milliseconds) { Sleep(milliseconds); }

}  // namespace windows
