// Processes on Windows, forwarded to the real calls (threads and semaphores in threads.cpp).
#include "platform/command_line_split.h"
#include "platform/win32/run_time_calls.h"
#include "platform/win32/windows_layer.h"

#include <windows.h>
#include <winternl.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>

namespace windows {

Handle getStdHandle(Dword which) { return GetStdHandle(which); }
WideChar* getCommandLine() { return GetCommandLineW(); }
// The project's own splitting, held to shell32's by the tests: shell32 would bring user32 and
// gdi32 into every start.
WideChar** commandLineToArgv(const WideChar* commandLine, int* count) {
    Dword error = 0;
    WideChar** vector = argumentVectorOf(commandLine, count, &error);
    if (vector == nullptr) SetLastError(error);
    return vector;
}
// Only what the launcher decided reaches the child: the record's other fields (the desktop,
// the C runtime's reserved block) stay zero.
Bool createProcess(const WideChar* application, WideChar* commandLine, void* processAttributes,
                   void* threadAttributes, Bool inheritHandles, Dword creationFlags,
                   void* environment, const WideChar* directory, StartupInfo* startup,
                   ProcessInformation* information) {
    STARTUPINFOW startupInfo{};
    startupInfo.cb = sizeof startupInfo;
    startupInfo.dwFlags = startup->flags;
    startupInfo.wShowWindow = startup->showWindow;
    startupInfo.lpTitle = const_cast<LPWSTR>(startup->title);
    startupInfo.dwX = startup->x;
    startupInfo.dwY = startup->y;
    startupInfo.dwXSize = startup->width;
    startupInfo.dwYSize = startup->height;
    startupInfo.dwXCountChars = startup->columns;
    startupInfo.dwYCountChars = startup->rows;
    startupInfo.dwFillAttribute = startup->fillAttribute;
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
void getStartupInfo(StartupInfo* startup) {
    STARTUPINFOW own{};
    own.cb = sizeof own;
    GetStartupInfoW(&own);
    startup->flags = own.dwFlags;
    startup->showWindow = own.wShowWindow;
    startup->title = own.lpTitle;  // the process's own parameters: valid for its whole life
    startup->x = own.dwX;
    startup->y = own.dwY;
    startup->width = own.dwXSize;
    startup->height = own.dwYSize;
    startup->columns = own.dwXCountChars;
    startup->rows = own.dwYCountChars;
    startup->fillAttribute = own.dwFillAttribute;
    startup->standardInput = own.hStdInput;
    startup->standardOutput = own.hStdOutput;
    startup->standardError = own.hStdError;
}
// The subsystem a process's program was linked for (IMAGE_SUBSYSTEM_WINDOWS_GUI, ..._CUI), as
// the system copied it into the process's environment block when it made the process, before
// its first thread runs; 0 when it cannot be read. The block's address comes from
// NtQueryInformationProcess (ProcessBasicInformation); the field has stood at the same offset of
// the 64-bit block since the first 64-bit Windows, and Wine keeps the layout.
Dword programSubsystem(Dword processId) {
    constexpr std::size_t kImageSubsystemOffset = 0x128;
    using Query = LONG(NTAPI*)(HANDLE, PROCESSINFOCLASS, void*, ULONG, ULONG*);
    static const auto query = systemCall<Query>(L"ntdll.dll", "NtQueryInformationProcess");
    if (query == nullptr) return 0;
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_VM_READ, FALSE, processId);
    if (process == nullptr) return 0;
    PROCESS_BASIC_INFORMATION basic{};
    DWORD subsystem = 0;
    SIZE_T read = 0;
    if (query(process, ProcessBasicInformation, &basic, sizeof basic, nullptr) < 0 ||
        basic.PebBaseAddress == nullptr ||
        !ReadProcessMemory(process, reinterpret_cast<const char*>(basic.PebBaseAddress) + kImageSubsystemOffset,
                           &subsystem, sizeof subsystem, &read) ||
        read != sizeof subsystem) {
        subsystem = 0;
    }
    CloseHandle(process);
    return subsystem;
}

// A console program's window belongs to the console host, which brings it to the front by
// itself: only a program that makes windows of its own needs the leave, and only for one is
// user32 loaded (looked up, not imported, so that a start showing no window never loads it).
Bool allowSetForegroundWindow(Dword processId) {
    if (programSubsystem(processId) == IMAGE_SUBSYSTEM_WINDOWS_CUI) return kTrue;
    using Allow = BOOL(WINAPI*)(DWORD);
    static const auto allow = systemCall<Allow>(L"user32.dll", "AllowSetForegroundWindow");
    if (allow == nullptr) {
        SetLastError(ERROR_PROC_NOT_FOUND);
        return FALSE;
    }
    return allow(processId);
}
// Application control (AppLocker and software restriction: 1260, or 786 where the policy shows
// no dialog; App Control for Business: 4551) and scanners (225, 226) refuse a program where it
// lies: the same program may be allowed in another folder (AppLocker's default rules allow
// Program Files and Windows only) or pass there unscanned.
Bool isRefusedForItsPlace(const WideChar*, Dword error) {
    switch (error) {
        case win::kErrorAccessDisabledByPolicy:
        case win::kErrorAccessDisabledNoSaferUiByPolicy:
        case win::kErrorSystemIntegrityPolicyViolation:
        case win::kErrorVirusInfected:
        case win::kErrorVirusDeleted:
            return kTrue;
        default:
            return kFalse;
    }
}
Dword waitForSingleObject(Handle object, Dword milliseconds) {
    return WaitForSingleObject(object, milliseconds);
}
Bool getExitCodeProcess(Handle process, Dword* code) {
    DWORD value = 0;
    BOOL ok = GetExitCodeProcess(process, &value);
    *code = value;
    return ok;
}
Bool terminateProcess(Handle process, unsigned exitCode) { return TerminateProcess(process, exitCode); }

}  // namespace windows
