// Counting and failing the calls of the operation table, one operation at a time.
//
// Every entry of `os` is wrapped: the wrapper counts its calls and, on the chosen call of the
// chosen operation, returns that operation's failure instead of calling through, with the
// chosen error as the thread's last error. What is called through is whatever the table held
// when the wrappers went in (the real layer, or a scenario's stand-in).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "platform/platform.h"

// The table's entries in declaration order.
#define FAULT_SWEEP_OPERATIONS(X)                                                                       \
    X(GetEnvironmentVariableW) X(SetEnvironmentVariableW) X(GetLastError) X(FormatMessageA)           \
    X(GetFileType) X(WriteConsoleW) X(MessageBoxW) X(MultiByteToWideChar)                             \
    X(SetDllDirectoryW) X(GetCurrentProcessId) X(GetFullPathNameW) X(SetConsoleCtrlHandler)            \
    X(ProcessIdToSessionId) X(GetTempPathW) X(GetModuleFileNameW) X(SHGetFolderPathW)                 \
    X(GetSystemTimeAsFileTime) X(GetSystemTimeAdjustment)                                            \
    X(QueryPerformanceCounter) X(QueryPerformanceFrequency) X(CreateFileW) X(WriteFile) X(CloseHandle) X(CreateDirectoryW)          \
    X(getPrivateFolderSecurity) X(getFolderSecurity) X(MoveFileExW) X(replaceByRename) X(DeleteFileW) X(GetFileSize)      \
    X(CreateFileMappingW) X(MapViewOfFile) X(UnmapViewOfFile) X(VirtualAlloc) X(VirtualFree)           \
    X(PrefetchVirtualMemory) X(VirtualUnlock) X(populateForWriting) X(GetStdHandle) X(GetCommandLineW)                       \
    X(CommandLineToArgvW) X(CreateProcessW) X(WaitForSingleObject) X(CreateThread)                     \
    X(CreateSemaphoreW) X(ReleaseSemaphore) X(GetActiveProcessorCount) X(GetExitCodeProcess)           \
    X(TerminateProcess) X(Sleep) X(GetStartupInfoW) X(AllowSetForegroundWindow) X(isRefusedForItsPlace) X(wideArgv) X(mbstowcs) X(wcsicmp) X(wcsdup) X(iswdigit)              \
    X(printWideToStderr) X(findImageSection)                                                         \
    X(GetConsoleMode) X(isWindowedImage) X(openProgressWindow) X(setProgressWindowPosition)           \
    X(closeProgressWindow)                                                                          \
    X(CreateJobObjectW) X(SetInformationJobObject) X(AssignProcessToJobObject) X(ResumeThread)          \
    X(SetProcessShutdownParameters)                                                                   \
    X(holdFile) X(FindFirstFileW) X(FindNextFileW) X(FindClose) X(RemoveDirectoryW)                   \
    X(beginBackgroundWork) X(processIsRunning)                                                        \
    X(readWholeFile) X(listFolderMetadata) X(getFileMetadata) X(GetVolumeInformationW)

enum Operation : int {
#define FAULT_SWEEP_ENUM(name) kOp_##name,
    FAULT_SWEEP_OPERATIONS(FAULT_SWEEP_ENUM)
#undef FAULT_SWEEP_ENUM
    kOperationCount
};

// How an operation fails: the result it gives and the errors tried with it. An operation
// without errors has no failure worth giving (it cannot fail, or gives nothing back) and is
// only counted.
struct OperationFault {
    const char* name;
    std::uint64_t failure;  // the result, converted to the operation's result type
    std::vector<Dword> errors;
    // Where a failure of this operation may end the run with abort: the launcher's
    // deliberate ends (spec expansion, its full path, wide buffers, its own path).
    bool mayAbort;
};

const OperationFault& operationFault(int operation);
int operationByName(const std::string& name);

// Wraps every entry of `os`. Calls are counted from then on.
void installOperationWrappers();
// From now on, the k-th call (1-based) of operation fails with error; the hook reports the
// moment through firedFile (created when the failure is given).
void armFault(int operation, std::uint64_t call, Dword error, const std::string& firedFile);
std::uint64_t callCount(int operation);

// The thread's last error, as the layer under the table keeps it.
void setLastErrorCode(Dword code);
