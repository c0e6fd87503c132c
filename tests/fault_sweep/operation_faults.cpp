// The wrappers of the operation table and the failure each operation is given.
#include "tests/fault_sweep/operation_faults.h"

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <type_traits>

#ifdef _WIN32
#include <windows.h>
#else
#include "platform/posix/posix_layer.h"
#endif

namespace {

// The first error in a row counts most: the subset run gives only that one, and --full gives them
// all in turn.
constexpr Dword kErrorEnvironmentVariableNotFound = 203;
// Becomes the all-ones value of whatever type the operation returns: for CreateFileW the pointer
// with every bit set, which is INVALID_HANDLE_VALUE, and for mbstowcs the (size_t)-1 that reports
// a bad conversion.
constexpr std::uint64_t kAllOnes = ~std::uint64_t{0};
// Kept unsigned here; cast to a signed 32-bit result, as HRESULT is, the top bit makes it
// negative, which is what a FAILED test looks for.
constexpr std::uint64_t kFailHResult = 0x80004005u;  // E_FAIL
constexpr Dword kErrorCannotComplete = 1003;

using win::kErrorAccessDenied;
using win::kErrorDiskFull;
using win::kErrorNotEnoughMemory;
using win::kErrorPathNotFound;
using win::kErrorSharingViolation;

// The faults given, one row per operation of the table, in its order.
const OperationFault Faults[kOperationCount] = {
    {"GetEnvironmentVariableW", 0, {kErrorEnvironmentVariableNotFound, kErrorNotEnoughMemory}, true},
    {"SetEnvironmentVariableW", 0, {kErrorNotEnoughMemory}, false},
    {"GetLastError", 0, {}, false},  // reports the other faults
    {"FormatMessageA", 0, {kErrorNotEnoughMemory}, false},
    {"GetFileType", win::kFileTypeUnknown, {win::kErrorInvalidHandle}, false},
    {"WriteConsoleW", 0, {win::kErrorInvalidHandle, kErrorNotEnoughMemory}, false},
    {"MessageBoxW", 0, {kErrorNotEnoughMemory}, false},
    {"MultiByteToWideChar", 0, {kErrorNotEnoughMemory}, false},
    {"SetDllDirectoryW", 0, {kErrorAccessDenied}, false},
    {"GetCurrentProcessId", 0, {}, false},  // cannot fail
    {"GetFullPathNameW", 0, {kErrorNotEnoughMemory, win::kErrorFilenameExcedRange}, true},
    {"SetConsoleCtrlHandler", 0, {kErrorNotEnoughMemory}, false},
    {"ProcessIdToSessionId", 0, {kErrorAccessDenied}, false},
    {"GetTempPathW", 0, {kErrorNotEnoughMemory}, true},
    {"GetModuleFileNameW", 0, {kErrorNotEnoughMemory}, true},
    {"SHGetFolderPathW", kFailHResult, {kErrorPathNotFound}, true},
    {"GetSystemTimeAsFileTime", 0, {}, false},  // gives nothing back
    {"GetSystemTimeAdjustment", 0, {win::kErrorInvalidParameter}, false},
    {"QueryPerformanceCounter", 0, {kErrorNotEnoughMemory}, true},
    {"QueryPerformanceFrequency", 0, {kErrorNotEnoughMemory}, false},
    {"CreateFileW", kAllOnes, {kErrorDiskFull, kErrorAccessDenied, kErrorSharingViolation, kErrorPathNotFound}, false},
    {"WriteFile", 0, {kErrorDiskFull, kErrorAccessDenied}, false},
    {"CloseHandle", 0, {win::kErrorInvalidHandle}, false},
    {"CreateDirectoryW", 0, {kErrorDiskFull, kErrorAccessDenied, kErrorPathNotFound}, false},
    {"getPrivateFolderSecurity", 0, {kErrorNotEnoughMemory}, false},
    {"getFolderSecurity", 0, {kErrorAccessDenied, kErrorPathNotFound, kErrorNotEnoughMemory}, false},
    {"MoveFileExW", 0, {kErrorAccessDenied, kErrorSharingViolation, kErrorDiskFull, kErrorPathNotFound}, false},
    {"replaceByRename", 0, {kErrorAccessDenied, kErrorSharingViolation, kErrorDiskFull, kErrorPathNotFound}, false},
    {"DeleteFileW", 0, {kErrorAccessDenied, kErrorSharingViolation}, false},
    {"GetFileSize", win::kInvalidFileSize, {kErrorAccessDenied}, false},
    {"CreateFileMappingW", 0, {kErrorNotEnoughMemory, kErrorAccessDenied}, false},
    {"MapViewOfFile", 0, {kErrorNotEnoughMemory}, false},
    {"UnmapViewOfFile", 0, {win::kErrorInvalidParameter}, false},
    {"VirtualAlloc", 0, {kErrorNotEnoughMemory}, false},
    {"VirtualFree", 0, {win::kErrorInvalidParameter}, false},
    {"PrefetchVirtualMemory", 0, {kErrorNotEnoughMemory}, false},
    {"VirtualUnlock", 0, {kErrorCannotComplete}, false},
    {"populateForWriting", 0, {kErrorNotEnoughMemory, win::kErrorInvalidParameter}, false},
    {"GetStdHandle", kAllOnes, {win::kErrorInvalidHandle}, false},
    {"GetCommandLineW", 0, {}, false},  // cannot fail
    {"CommandLineToArgvW", 0, {kErrorNotEnoughMemory}, false},
    {"CreateProcessW", 0, {kErrorAccessDenied, kErrorNotEnoughMemory, win::kErrorFileNotFound}, false},
    {"WaitForSingleObject", win::kWaitFailed, {win::kErrorInvalidHandle}, false},
    {"CreateThread", 0, {kErrorNotEnoughMemory}, false},
    {"CreateSemaphoreW", 0, {kErrorNotEnoughMemory}, false},
    {"ReleaseSemaphore", 0, {win::kErrorInvalidHandle}, false},
    {"GetActiveProcessorCount", 0, {win::kErrorInvalidParameter}, false},
    {"GetExitCodeProcess", 0, {kErrorAccessDenied}, false},
    {"TerminateProcess", 0, {kErrorAccessDenied}, false},
    {"Sleep", 0, {}, false},  // gives nothing back
    {"GetStartupInfoW", 0, {}, false},  // gives nothing back
    {"AllowSetForegroundWindow", 0, {kErrorAccessDenied}, false},
    {"isRefusedForItsPlace", 0, {}, false},  // a question: "no" is its only failure
    {"wideArgv", 0, {kErrorNotEnoughMemory}, false},
    {"mbstowcs", kAllOnes, {win::kErrorInvalidParameter}, true},
    {"wcsicmp", 0, {}, false},  // cannot fail
    {"wcsdup", 0, {kErrorNotEnoughMemory}, false},
    {"iswdigit", 0, {}, false},  // cannot fail
    {"printWideToStderr", 0, {}, false},  // gives nothing back
    {"findImageSection", 0, {kErrorNotEnoughMemory}, false},
    {"GetConsoleMode", 0, {win::kErrorInvalidHandle}, false},
    {"isWindowedImage", 0, {}, false},  // cannot fail
    {"openProgressWindow", 0, {kErrorNotEnoughMemory}, false},
    {"setProgressWindowPosition", 0, {}, false},  // gives nothing back
    {"closeProgressWindow", 0, {}, false},  // gives nothing back
    {"CreateJobObjectW", 0, {kErrorNotEnoughMemory, kErrorAccessDenied}, false},
    {"SetInformationJobObject", 0, {kErrorAccessDenied}, false},
    {"AssignProcessToJobObject", 0, {kErrorAccessDenied}, false},
    {"ResumeThread", win::kResumeThreadFailed, {kErrorAccessDenied, kErrorNotEnoughMemory}, false},
    {"SetProcessShutdownParameters", 0, {win::kErrorInvalidParameter}, false},
    {"holdFile", kAllOnes, {kErrorSharingViolation, kErrorAccessDenied, win::kErrorFileNotFound}, false},
    {"FindFirstFileW", kAllOnes, {kErrorAccessDenied, kErrorPathNotFound}, false},
    {"FindNextFileW", 0, {win::kErrorNoMoreFiles, kErrorAccessDenied}, false},
    {"FindClose", 0, {win::kErrorInvalidHandle}, false},
    {"RemoveDirectoryW", 0, {kErrorAccessDenied, kErrorSharingViolation}, false},
    {"beginBackgroundWork", 0, {}, false},  // gives nothing back
    {"processIsRunning", 0, {}, false},     // cannot fail
    {"readWholeFile", 0, {kErrorAccessDenied, kErrorSharingViolation, win::kErrorIoDevice}, false},
    {"listFolderMetadata", 0, {kErrorAccessDenied, kErrorPathNotFound, win::kErrorIoDevice}, false},
    {"getFileMetadata", 0, {win::kErrorFileNotFound, kErrorPathNotFound, kErrorAccessDenied}, false},
    {"GetVolumeInformationW", 0, {kErrorAccessDenied, kErrorPathNotFound}, false},
};

// One counter per operation, starting at zero and never reset. They are atomic because the
// launcher may call the table from several threads at once.
std::atomic<std::uint64_t> Calls[kOperationCount];
// No operation has the number -1, so until armFault runs every call is counted and passed on. That
// is how the clean and the check runs work.
int ArmedOperation = -1;
std::uint64_t ArmedCall = 0;
Dword ArmedError = 0;
// Path of the marker file whose existence tells the parent process that the fault was really
// reached.
std::string FiredFile;

// Counts the call and says whether it is the one to fail. If so, the marker is written and the
// error code set before the wrapper returns its failure value.
bool failThisCall(int operation) {
    // fetch_add gives the count before this call, so the numbers start at 1: the third call reads
    // 2 and becomes 3. No two threads get the same number, so the armed call fires at most once
    // and later calls of the operation go through again.
    std::uint64_t call = Calls[operation].fetch_add(1) + 1;
    if (operation != ArmedOperation || call != ArmedCall) return false;
    // Plain C I/O: the table is not used for the driver's own records.
    if (std::FILE* file = std::fopen(FiredFile.c_str(), "w")) std::fclose(file);
    // Must come after the file work above, which can itself change the last error; the launcher
    // has to read the armed code.
    setLastErrorCode(ArmedError);
    return true;
}

// Turns a row's 64-bit failure value into the operation's own return type, so that one table
// serves pointers, handles and integers alike.
template <class T>
T failureAs(std::uint64_t value) {
    // The branch must be chosen at compile time: static_cast from an integer to a pointer does not
    // compile, nor does reinterpret_cast from an integer to a different integer type.
    if constexpr (std::is_pointer_v<T>) {
        return reinterpret_cast<T>(static_cast<std::uintptr_t>(value));
    } else {
        // Narrowing keeps the low bits, so a 32-bit failure code comes through unchanged.
        return static_cast<T>(value);
    }
}

// Id is part of the type so that two operations with the same signature still get a next pointer
// and a counter of their own.
template <int Id, class F>
struct Wrapper;

template <int Id, class R, class... A>
struct Wrapper<Id, R (*)(A...)> {
    static inline R (*next)(A...) = nullptr;
    // A failed call never reaches next: nothing is done and output arguments stay as the caller
    // left them. A failed CloseHandle, for example, leaves the handle open.
    static R call(A... arguments) {
        if (failThisCall(Id)) {
            // With no value to return, a fault here would only skip the work. The rows marked as
            // giving nothing back list no errors, so the sweep does not choose them.
            if constexpr (std::is_void_v<R>) {
                return;
            } else {
                return failureAs<R>(Faults[Id].failure);
            }
        }
        return next(arguments...);
    }
};

}  // namespace

// A new operation must get a row of its own.
static_assert(sizeof(PlatformOperations) == kOperationCount * sizeof(void*), "operation list out of date");

// No range check: operation must be from 0 to kOperationCount - 1, so a -1 from operationByName
// has to be caught first.
const OperationFault& operationFault(int operation) { return Faults[operation]; }

// Exact, case-sensitive match; -1 for an unknown name, which childMain turns into exit code 91.
int operationByName(const std::string& name) {
    for (int i = 0; i < kOperationCount; ++i) {
        if (name == Faults[i].name) return i;
    }
    return -1;
}

void installOperationWrappers() {
    static const char* const kDeclared[] = {
#define FAULT_SWEEP_NAME(name) #name,
        FAULT_SWEEP_OPERATIONS(FAULT_SWEEP_NAME)
#undef FAULT_SWEEP_NAME
    };
    // The static_assert compares only the number of operations. This catches two rows in the wrong
    // order, which would give an operation another's failure value.
    for (int i = 0; i < kOperationCount; ++i) {
        if (std::string(kDeclared[i]) != Faults[i].name) std::abort();
    }
// next is saved before the entry is overwritten; the other way round the original function would
// be lost.
#define FAULT_SWEEP_WRAP(name)                                                       \
    Wrapper<kOp_##name, decltype(os.name)>::next = os.name;                          \
    os.name = Wrapper<kOp_##name, decltype(os.name)>::call;
    FAULT_SWEEP_OPERATIONS(FAULT_SWEEP_WRAP)
#undef FAULT_SWEEP_WRAP
}

// These are plain variables read by every wrapper, so arm before launcherMain can start threads.
// Only one fault is held: arming again replaces it.
void armFault(int operation, std::uint64_t call, Dword error, const std::string& firedFile) {
    FiredFile = firedFile;
    ArmedError = error;
    ArmedCall = call;
    ArmedOperation = operation;
}

std::uint64_t callCount(int operation) { return Calls[operation].load(); }

// Writes the code where the platform layer keeps it, without going through the table, so it adds
// to no count.
void setLastErrorCode(Dword code) {
#ifdef _WIN32
    SetLastError(code);
#else
    posix::LastError = code;
#endif
}
