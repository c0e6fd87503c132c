// The operating-system operations that the launcher's core calls, declared once.
//
// The core speaks Windows. An operation named as Windows names it (CreateFileW, MoveFileExW,
// GetVolumeInformationW) keeps the name, arguments, results and error codes of that call:
// platform/win32 forwards to the real API, platform/posix emulates the same contract on Linux.
// An operation named in lower camel case (holdFile, readWholeFile, getFolderSecurity,
// listFolderMetadata, replaceByRename, ...) is the project's own, made of several system calls
// on each side, with the contract written beside its entry; its errors are still Windows'
// codes. The C runtime's few (mbstowcs, wcsdup, iswdigit, wcsicmp) keep their C names. Calls go through the table `os`, so a
// test can replace one entry (make the 3rd WriteFile fail, record every CreateDirectoryW)
// and put the table back afterwards.
//
// Sections: character type; Windows types and constants; the operation table; target facts.
// The running image's own sections (last entry of the table) are read in platform/*/image.cpp.
#pragma once

#include <cstddef>
#include <cstdint>

// ---- Character type ------------------------------------------------------------------------
// The core works in UTF-16 units, WideChar (format/wide_char.h).
#include "format/wide_char.h"

// ---- Windows types and constants the core relies on -----------------------------------------
using Dword = std::uint32_t;
using Bool = std::int32_t;
using Handle = void*;

constexpr Bool kTrue = 1;
constexpr Bool kFalse = 0;
inline Handle const kInvalidHandle = reinterpret_cast<Handle>(~std::uintptr_t{0});

struct FileTime {
    Dword low;
    Dword high;
};

// The part of STARTUPINFOW that says how a program is to start: what GetStartupInfoW gives the
// launcher, and what it gives CreateProcessW for the child. Each field counts only with its
// flag (win::kStartf...); the Windows layer zeroes the rest of the record (the desktop, and
// the C runtime's reserved block). With kStartfUseHotKey standardInput holds a hot key, with
// kStartfUseMonitor standardOutput holds a monitor, not handles.
struct StartupInfo {
    Dword flags = 0;
    std::uint16_t showWindow = 0;  // an SW_ value, with kStartfUseShowWindow
    // With kStartfTitleIsLinkName the shortcut's path, with kStartfTitleIsAppId an application
    // id; otherwise the title a new console window takes. Null for none.
    const WideChar* title = nullptr;
    Dword x = 0, y = 0;                // with kStartfUsePosition
    Dword width = 0, height = 0;       // with kStartfUseSize
    Dword columns = 0, rows = 0;       // a new console's buffer, with kStartfUseCountChars
    Dword fillAttribute = 0;           // a new console's colours, with kStartfUseFillAttribute
    Handle standardInput = nullptr;
    Handle standardOutput = nullptr;
    Handle standardError = nullptr;
};

// Where WriteFile writes when it is given one (its last argument): at offset, rather than
// where the file's last write ended, on a handle opened for plain writing. Laid out as
// Windows' OVERLAPPED, which it is there.
struct WriteOffset {
    std::uintptr_t internal = 0;
    std::uintptr_t internalHigh = 0;
    Dword offset = 0;
    Dword offsetHigh = 0;
    Handle event = nullptr;
};

struct ProcessInformation {
    Handle process;
    Handle thread;
    Dword processId;
    Dword threadId;
};

// Who may change an existing folder, as far as trusting what is in it goes. Principals are
// classed, not named: the user running the launcher; the system (root on Linux; SYSTEM,
// Administrators and TrustedInstaller on Windows); anyone else.
enum : Dword { kPrincipalUser = 0, kPrincipalSystem = 1, kPrincipalOther = 2 };

struct FolderAccessEntry {
    Dword principal;
    Dword rights;  // the folder rights it grants (win::kFileAddFile, ...), generic ones included
};

// Room for a volume's name in FolderSecurity, terminator included.
constexpr std::size_t kVolumeNameCapacity = 64;

struct FolderSecurity {
    Dword owner;
    // A symbolic link or junction: the worse of its owner and its target's is given, and the
    // grants of both, so that whoever may point the link elsewhere counts as well.
    Bool isLink;
    // The root of its volume ("C:\" or "\\server\share\"), named as such rather than reached
    // through a link. Never on Linux.
    Bool isVolumeRoot;
    // On a file system that keeps no owners or access lists (FAT, exFAT): owner and grants
    // then say nothing about it (a link's own are still given). Never on Linux.
    Bool hasNoSecurity;
    // The volume the folder's files lie on (a link's target's), as text that is the same for
    // every path on that volume and differs between volumes; empty when unknown.
    WideChar volume[kVolumeNameCapacity];
    // The grants that apply to the folder itself; entries that only pass to what is created
    // below it are left out. A list too long for the array ends in one entry that grants
    // everything to kPrincipalOther.
    Dword entryCount;
    FolderAccessEntry entries[32];
};

// An entry of a folder as FindFirstFileW gives it (the part of WIN32_FIND_DATAW the core reads).
struct FindData {
    Dword attributes;  // win::kFileAttributeDirectory, win::kFileAttributeReparsePoint
    WideChar name[260];
};

// How holdFile holds a file. Shared: many hold it at once, and it cannot be deleted meanwhile.
// Exclusive: no one else holds or opens it. Exclusive then delete: as exclusive, and the file
// is deleted, at once or when the handle is closed.
enum : Dword { kHoldShared = 0, kHoldExclusive = 1, kHoldExclusiveThenDelete = 2 };

// The function a thread made by CreateThread runs; its result is the thread's exit code.
using ThreadStart = Dword (*)(void* parameter);

// Takes one part of a file that readWholeFile reads, in file order.
using FilePartConsumer = void (*)(void* context, const unsigned char* part, std::size_t length);

// What a listing of a folder says about an entry, without opening it. Times in 100-ns
// units since 1601 on Windows (LastWriteTime, ChangeTime), nanoseconds since 1970 on Linux
// (st_mtim, st_ctim); identity: Windows FileId, Linux st_ino; volume: Linux st_dev, Windows
// the volume's serial number.
struct FileMetadata {
    std::uint64_t size;
    std::uint64_t lastWrite;
    std::uint64_t change;
    std::uint64_t identity;
    std::uint64_t volume;
    Dword attributes;  // win::kFileAttributeDirectory, win::kFileAttributeReparsePoint
};
// Called for each entry of a folder ("." and ".." left out); return false to stop.
using FolderEntryConsumer = bool (*)(void* context, const WideChar* name, const FileMetadata& metadata);

// Runs on a thread of the system's own; returns kTrue when the event is handled.
using ConsoleControlHandler = Bool (*)(Dword event);

namespace win {
constexpr Dword kGenericRead = 0x80000000u;
constexpr Dword kGenericWrite = 0x40000000u;
constexpr Dword kFileShareRead = 0x1;
constexpr Dword kFileShareWrite = 0x2;
constexpr Dword kFileShareDelete = 0x4;
constexpr Dword kCreateNew = 1;
constexpr Dword kCreateAlways = 2;
constexpr Dword kOpenExisting = 3;
constexpr Dword kFileAttributeNormal = 0x80;
constexpr Dword kInvalidFileSize = 0xFFFFFFFFu;
constexpr Dword kPageReadonly = 0x02;
constexpr Dword kFileMapRead = 0x0004;
constexpr Dword kMemCommit = 0x1000;
constexpr Dword kMemReserve = 0x2000;
constexpr Dword kMemRelease = 0x8000;
constexpr Dword kPageReadWrite = 0x04;
constexpr Dword kMovefileReplaceExisting = 0x1;

constexpr Dword kFileAddFile = 0x2;
constexpr Dword kFileAddSubdirectory = 0x4;
constexpr Dword kFileDeleteChild = 0x40;
constexpr Dword kDelete = 0x10000;
constexpr Dword kWriteDac = 0x40000;
constexpr Dword kWriteOwner = 0x80000;
constexpr Dword kGenericAll = 0x10000000u;

constexpr Dword kErrorFileNotFound = 2;
constexpr Dword kErrorPathNotFound = 3;
constexpr Dword kErrorAccessDenied = 5;
constexpr Dword kErrorInvalidHandle = 6;
constexpr Dword kErrorNotEnoughMemory = 8;
constexpr Dword kErrorWriteProtect = 19;
constexpr Dword kErrorGenFailure = 31;
constexpr Dword kErrorSharingViolation = 32;
constexpr Dword kErrorHandleDiskFull = 39;
constexpr Dword kErrorInvalidParameter = 87;
constexpr Dword kErrorDiskFull = 112;
constexpr Dword kErrorInsufficientBuffer = 122;
constexpr Dword kErrorInvalidName = 123;
constexpr Dword kErrorBadExeFormat = 193;
// Refusals of a program for where it lies or what a scanner found in it.
constexpr Dword kErrorVirusInfected = 225;
constexpr Dword kErrorVirusDeleted = 226;
constexpr Dword kErrorAccessDisabledNoSaferUiByPolicy = 786;
constexpr Dword kErrorAccessDisabledByPolicy = 1260;
constexpr Dword kErrorSystemIntegrityPolicyViolation = 4551;
constexpr Dword kErrorAlreadyExists = 183;
constexpr Dword kErrorFileExists = 80;
constexpr Dword kErrorFilenameExcedRange = 206;
constexpr Dword kErrorFileInvalid = 1006;
constexpr Dword kErrorIoDevice = 1117;
constexpr Dword kErrorNoMoreFiles = 18;
constexpr Dword kFileAttributeDirectory = 0x10;
constexpr Dword kFileAttributeReparsePoint = 0x400;

constexpr Dword kFormatMessageAllocateBuffer = 0x100;
constexpr Dword kFormatMessageIgnoreInserts = 0x200;
constexpr Dword kFormatMessageFromSystem = 0x1000;
constexpr Dword kLanguageEnglishUs = 0x409;
constexpr Dword kLanguageNeutral = 0;
constexpr Dword kErrorResourceLangNotFound = 15100;
constexpr Dword kCodePageAnsi = 0;  // CP_ACP

constexpr Dword kFileTypeUnknown = 0;
constexpr Dword kFileTypeDisk = 1;
constexpr Dword kFileTypeChar = 2;
constexpr Dword kFileTypePipe = 3;
constexpr Dword kMbOk = 0;
constexpr Dword kMbIconError = 0x10;
constexpr Dword kMbSetForeground = 0x10000;

constexpr int kCsidlLocalAppData = 0x1C;
constexpr int kCsidlProfile = 0x28;
constexpr Dword kShgfpTypeCurrent = 0;
constexpr std::int32_t kSOk = 0;

constexpr Dword kStdInputHandle = static_cast<Dword>(-10);
constexpr Dword kStdOutputHandle = static_cast<Dword>(-11);
constexpr Dword kStdErrorHandle = static_cast<Dword>(-12);
constexpr Dword kStartfUseShowWindow = 0x1;
constexpr Dword kStartfUseSize = 0x2;
constexpr Dword kStartfUsePosition = 0x4;
constexpr Dword kStartfUseCountChars = 0x8;
constexpr Dword kStartfUseFillAttribute = 0x10;
constexpr Dword kStartfRunFullScreen = 0x20;
constexpr Dword kStartfForceOnFeedback = 0x40;
constexpr Dword kStartfForceOffFeedback = 0x80;
constexpr Dword kStartfUseStdHandles = 0x100;
constexpr Dword kStartfUseHotKey = 0x200;
constexpr Dword kStartfUseMonitor = 0x400;
constexpr Dword kStartfTitleIsLinkName = 0x800;
constexpr Dword kStartfTitleIsAppId = 0x1000;
constexpr Dword kStartfPreventPinning = 0x2000;
constexpr Dword kStartfUntrustedSource = 0x8000;
constexpr Dword kNormalPriorityClass = 0x20;
constexpr Dword kInfinite = 0xFFFFFFFFu;
constexpr Dword kWaitObject0 = 0;
constexpr Dword kWaitTimeout = 258;
constexpr Dword kWaitFailed = 0xFFFFFFFFu;
constexpr Dword kStillActive = 259;
constexpr std::uint16_t kAllProcessorGroups = 0xFFFF;

constexpr Dword kCtrlCEvent = 0;
constexpr Dword kCtrlBreakEvent = 1;
constexpr Dword kCtrlCloseEvent = 2;
constexpr Dword kCtrlLogoffEvent = 5;
constexpr Dword kCtrlShutdownEvent = 6;

// The child's lifetime.
constexpr Dword kCreateSuspended = 0x4;
constexpr Dword kJobObjectLimitSilentBreakawayOk = 0x1000;
constexpr Dword kJobObjectLimitKillOnJobClose = 0x2000;
constexpr Dword kResumeThreadFailed = 0xFFFFFFFFu;
constexpr Dword kShutdownLevelLastApplication = 0x100;
}  // namespace win

// ---- The operation table --------------------------------------------------------------------
// One entry per operation. platform/win32 and platform/posix fill it by name, in this order, so
// that two operations of the same type cannot trade places unseen.
struct PlatformOperations {
    // Environment. Returns the value's length without terminator; 0 when the variable is
    // missing or empty; the size needed (terminator included) when it does not fit.
    Dword (*GetEnvironmentVariableW)(const WideChar* name, WideChar* buffer, Dword size);
    // A null value deletes the variable. Nonzero on success.
    Bool (*SetEnvironmentVariableW)(const WideChar* name, const WideChar* value);

    // The calling thread's last error code.
    Dword (*GetLastError)();
    // With kFormatMessageAllocateBuffer, *reinterpret_cast<char**>(buffer) receives a text
    // that the system allocated. Returns the text's length, 0 when there is none.
    Dword (*FormatMessageA)(Dword flags, const void* source, Dword code, Dword language,
                            char* buffer, Dword size, void* arguments);

    // ---- Failure messages a user can see (platform/*/messages.cpp) ----
    // kFileTypeDisk, kFileTypeChar (a console or terminal), kFileTypePipe; kFileTypeUnknown
    // for a handle the system does not know (a closed or never given standard handle).
    Dword (*GetFileType)(Handle file);
    // Writes count UTF-16 units to a console. Nonzero on success, with the units written in
    // *written; fails (kErrorInvalidHandle) for a handle that is not a console, and always on
    // Linux, where a terminal takes the same bytes as a file.
    Bool (*WriteConsoleW)(Handle console, const WideChar* text, Dword count, Dword* written, void* reserved);
    // A modal message box (window null: no owner); the button pressed (1 for OK), 0 on
    // failure. user32 is loaded when the first box is shown, so that a launcher that shows
    // none loads nothing new. Never called on Linux, where it returns 0.
    int (*MessageBoxW)(Handle window, const WideChar* text, const WideChar* caption, Dword type);
    // Bytes in a code page (kCodePageAnsi: the one FormatMessageA writes in) to UTF-16 units.
    // count -1: up to and with the terminating zero byte. outCount 0: only the units needed.
    // Returns the units written, 0 on failure. Linux reads UTF-8 whatever the code page.
    int (*MultiByteToWideChar)(Dword codePage, Dword flags, const char* bytes, int count, WideChar* out,
                               int outCount);

    // An empty path takes the current directory out of the DLL search order.
    Bool (*SetDllDirectoryW)(const WideChar* path);
    Dword (*GetCurrentProcessId)();
    // Absolute, normalised path. Returns its length without terminator; the size needed
    // (terminator included) when the buffer is too small; 0 on failure.
    Dword (*GetFullPathNameW)(const WideChar* path, Dword size, WideChar* buffer,
                              WideChar** filePart);
    // Adds (add nonzero) the handler to the process's console control handlers.
    // Linux: the layer itself passes the signals that stand for console events on to the
    // child and keeps the handler registered without ever calling it (posix/console_events.cpp).
    Bool (*SetConsoleCtrlHandler)(ConsoleControlHandler handler, Bool add);
    // The Terminal Services session a process runs in: 0 for services and tasks that run
    // without a user. Linux answers 1, a user's session. Nonzero on success.
    Bool (*ProcessIdToSessionId)(Dword processId, Dword* sessionId);
    // The folder for temporary files, with a trailing separator. Returns its length, or the
    // size needed when it does not fit; 0 on failure.
    Dword (*GetTempPathW)(Dword size, WideChar* buffer);
    // Path of the running executable (module null). Returns its length; size when it had to
    // cut the path (which then still ends in a terminator); 0 on failure.
    Dword (*GetModuleFileNameW)(Handle module, WideChar* buffer, Dword size);
    // CSIDL_PROFILE or CSIDL_LOCAL_APPDATA into a buffer of at least 260 units; kSOk or a
    // failure code.
    std::int32_t (*SHGetFolderPathW)(Handle window, int folder, Handle token, Dword flags,
                                     WideChar* path);
    // 100-ns intervals since 1601-01-01 UTC.
    void (*GetSystemTimeAsFileTime)(FileTime* time);
    // The system time's clock: *increment is its tick, in 100-ns units, the step by which the
    // time that file systems stamp files with moves. Linux: the resolution of
    // CLOCK_REALTIME_COARSE, the clock the kernel stamps files from; adjustment and disabled
    // say nothing there. Nonzero on success.
    Bool (*GetSystemTimeAdjustment)(Dword* adjustment, Dword* increment, Bool* adjustmentDisabled);
    Bool (*QueryPerformanceCounter)(std::int64_t* counter);
    // Counts of QueryPerformanceCounter in a second.
    Bool (*QueryPerformanceFrequency)(std::int64_t* frequency);

    // kInvalidHandle on failure, with the reason in GetLastError.
    Handle (*CreateFileW)(const WideChar* path, Dword access, Dword shareMode, void* security,
                          Dword disposition, Dword flagsAndAttributes, Handle templateFile);
    // Nonzero on success; on failure the reason is in GetLastError (kErrorDiskFull, ...).
    // overlapped: null, or a WriteOffset.
    Bool (*WriteFile)(Handle file, const void* data, Dword count, Dword* written,
                      void* overlapped);
    Bool (*CloseHandle)(Handle object);
    // Nonzero when created; kErrorAlreadyExists when something of that name is there.
    // security: null for the system's default, or what getPrivateFolderSecurity gives.
    Bool (*CreateDirectoryW)(const WideChar* path, void* security);
    // Security for CreateDirectoryW that lets the user and the system change the folder and
    // no one else, whatever the folder above it grants; null when it cannot be made.
    void* (*getPrivateFolderSecurity)();
    // Owner and grants of an existing folder (or link), its volume and whether that keeps
    // security; a file is described too, for its volume. Zero with kErrorFileNotFound or
    // kErrorPathNotFound when nothing is there.
    Bool (*getFolderSecurity)(const WideChar* path, FolderSecurity* security);
    // Renames a file in one step; with kMovefileReplaceExisting an existing file at the new
    // name is replaced, and a reader sees either the old file or the new one, never a mix.
    // Without it, fails with kErrorAlreadyExists when something has the new name. Fails
    // (kErrorAccessDenied, kErrorSharingViolation) where Windows keeps a file in use.
    Bool (*MoveFileExW)(const WideChar* existing, const WideChar* replacement, Dword flags);
    // Renames existing over replacement in one step, replacing a file there even while others
    // hold it open with delete sharing, where the system can: a rename of POSIX semantics
    // (Windows 10 1709 and later on NTFS; Linux's rename). Elsewhere as MoveFileExW with
    // kMovefileReplaceExisting. A running program's image is refused (kErrorAccessDenied).
    Bool (*replaceByRename)(const WideChar* existing, const WideChar* replacement);
    // Nonzero when the file is gone.
    Bool (*DeleteFileW)(const WideChar* path);
    // Low 32 bits of the length (the high part in *high when given); kInvalidFileSize on
    // failure.
    Dword (*GetFileSize)(Handle file, Dword* high);
    // Null on failure; always null for a file of length 0.
    Handle (*CreateFileMappingW)(Handle file, void* security, Dword protect, Dword sizeHigh,
                                 Dword sizeLow, const WideChar* name);
    // Null on failure; bytes 0 maps the whole mapping.
    const void* (*MapViewOfFile)(Handle mapping, Dword access, Dword offsetHigh,
                                 Dword offsetLow, std::size_t bytes);
    Bool (*UnmapViewOfFile)(const void* view);
    // Fresh zeroed memory of its own (large pages where the system offers them for large
    // sizes); null on failure. Released with VirtualFree(address, 0, kMemRelease).
    void* (*VirtualAlloc)(void* address, std::size_t size, Dword type, Dword protect);
    Bool (*VirtualFree)(void* address, std::size_t size, Dword type);
    // Asks the system to read the pages of a range ahead of their use (a hint: the result is
    // not examined). Windows 8 and later; nothing happens on older systems.
    Bool (*PrefetchVirtualMemory)(const void* address, std::size_t size);
    // Takes the whole pages of a range out of the process's working set; read-only data that
    // is touched again is read back. The result says nothing about that and is not examined.
    Bool (*VirtualUnlock)(const void* address, std::size_t size);
    // Makes the pages of a range of VirtualAlloc's memory present and writable without
    // changing what they hold, so that a thread writing there later does not stop at each
    // first touch to have a page zeroed. Linux 5.14 and later (MADV_POPULATE_WRITE); false,
    // with nothing done, elsewhere. A range of no bytes says whether the system can.
    Bool (*populateForWriting)(void* address, std::size_t size);

    Handle (*GetStdHandle)(Dword which);
    // The process's whole command line.
    WideChar* (*GetCommandLineW)();
    // Splits a command line by the Windows rules; null on failure. Never freed here.
    WideChar** (*CommandLineToArgvW)(const WideChar* commandLine, int* count);
    // Nonzero on success; the reason in GetLastError otherwise. The command line buffer is
    // writable because the system may change it.
    Bool (*CreateProcessW)(const WideChar* application, WideChar* commandLine,
                           void* processAttributes, void* threadAttributes, Bool inheritHandles,
                           Dword creationFlags, void* environment, const WideChar* directory,
                           StartupInfo* startup, ProcessInformation* information);
    // kWaitObject0 when the object (a process or a thread) is signalled within the time;
    // kWaitTimeout or kWaitFailed.
    Dword (*WaitForSingleObject)(Handle object, Dword milliseconds);
    // A thread running start(parameter) at once; null on failure. Waited for with
    // WaitForSingleObject, released with CloseHandle.
    Handle (*CreateThread)(void* security, std::size_t stackSize, ThreadStart start, void* parameter, Dword flags,
                           Dword* threadId);
    // A counting semaphore (no name) that WaitForSingleObject takes one from; null on failure.
    Handle (*CreateSemaphoreW)(void* security, std::int32_t initial, std::int32_t maximum, const WideChar* name);
    // Gives count back; nonzero on success.
    Bool (*ReleaseSemaphore)(Handle semaphore, std::int32_t count, std::int32_t* previous);
    // Processors this process may run on (all groups with kAllProcessorGroups); at least 1.
    Dword (*GetActiveProcessorCount)(std::uint16_t group);
    // kStillActive while the process runs. Zero on failure.
    Bool (*GetExitCodeProcess)(Handle process, Dword* code);
    Bool (*TerminateProcess)(Handle process, unsigned exitCode);
    void (*Sleep)(Dword milliseconds);
    // How this process was asked to start, as its creator gave it (all zero on Linux).
    void (*GetStartupInfoW)(StartupInfo* startup);
    // Lets the process of that id take the foreground, which this process may do now (the
    // user started it, or its window has the foreground). Zero when this process may not.
    // A console program is given nothing and needs nothing (its window is the console host's),
    // so that user32 is loaded only for a windowed one; nothing happens on Linux.
    Bool (*AllowSetForegroundWindow)(Dword processId);
    // Whether a start of the program at path that failed with error was refused for where the
    // program lies, so that it may run from another folder: on Windows a policy's refusal
    // (kErrorAccessDisabledByPolicy and the software-restriction and application-control codes
    // beside it) or a scanner's (kErrorVirusInfected, kErrorVirusDeleted); on Linux
    // kErrorAccessDenied (EACCES or EPERM) for a program on a file system mounted noexec, as
    // statvfs says. Asks nothing of the system on Windows.
    Bool (*isRefusedForItsPlace)(const WideChar* program, Dword error);

    // C runtime. The wide argument vector as the runtime parsed it at start-up.
    WideChar** (*wideArgv)();
    // Bytes to UTF-16 units, as the C runtime's mbstowcs; (size_t)-1 on a bad byte.
    std::size_t (*mbstowcs)(WideChar* destination, const char* source, std::size_t count);
    // 0 when equal without regard to letter case.
    int (*wcsicmp)(const WideChar* left, const WideChar* right);
    // Heap copy (free with std::free), null when memory is short.
    WideChar* (*wcsdup)(const WideChar* text);
    // Nonzero for a decimal digit.
    int (*iswdigit)(WideChar unit);
    // fprintf(stderr, format, text) for a format with exactly one %ls.
    void (*printWideToStderr)(const char* format, const WideChar* text);

    // The running executable's own image. The named section's bytes, read-only and in place
    // for the rest of the process, with their count in *length; null when the image has no
    // such section or cannot be read. Windows reads the section table of the loaded module;
    // Linux reads the section headers of /proc/self/exe and maps the section's file range.
    const unsigned char* (*findImageSection)(const char* name, std::uint64_t* length);

    // ---- Showing that a slow first start is working (platform/*/progress_window.cpp) ----
    // Nonzero when the handle is a console (Windows) or a terminal (Linux); the console's mode
    // in *mode (0 on Linux).
    Bool (*GetConsoleMode)(Handle console, Dword* mode);
    // Nonzero when the running image is a windowed (GUI subsystem) program; zero for a console
    // program and always on Linux.
    Bool (*isWindowedImage)();
    // Starts the small progress window on a thread of its own and returns at once, without
    // waiting for the window to appear: the title, one line of text, and a bar that follows
    // setProgressWindowPosition (showsPosition nonzero) or only shows activity. What the
    // window needs is loaded on that thread. Null when no window can be shown (always on
    // Linux).
    Handle (*openProgressWindow)(const WideChar* title, const WideChar* text, Bool showsPosition);
    // The bar's position in thousandths. Only stored: the window's thread picks it up.
    void (*setProgressWindowPosition)(Handle window, Dword permille);
    // Removes the window and returns once its thread has ended; the handle is then gone.
    void (*closeProgressWindow)(Handle window);

    // ---- The child's lifetime ----
    // A job object (no name, a handle that children do not inherit); null on failure.
    Handle (*CreateJobObjectW)(void* security, const WideChar* name);
    // The job's extended limit information with these limit flags and nothing else
    // (kJobObjectLimitKillOnJobClose, kJobObjectLimitSilentBreakawayOk). Nonzero on success.
    Bool (*SetInformationJobObject)(Handle job, Dword limitFlags);
    // Places a process in the job. Fails (kErrorAccessDenied) where the process's job does
    // not allow it, as an outer job without breakaway on Windows 7 does.
    Bool (*AssignProcessToJobObject)(Handle job, Handle process);
    // Lets a thread created with kCreateSuspended run: its previous suspend count, or
    // kResumeThreadFailed with the reason in GetLastError.
    Dword (*ResumeThread)(Handle thread);
    // This process's place in the order in which a log-off or shutdown ends processes
    // (higher levels first; 0x280 for every process that sets none). Nonzero on success.
    Bool (*SetProcessShutdownParameters)(Dword level, Dword flags);

    // ---- Build folders: the claim on a build's marker, and the removal of other builds ----
    // Opens an existing regular file, never through a symbolic link or other reparse point, and
    // holds it as hold says (kHoldShared, ...). kInvalidHandle on failure; with
    // kErrorSharingViolation when a holder of the other kind keeps it (never waited for, except
    // that a shared hold on Linux waits out an exclusive one). Released with CloseHandle; the
    // handle can be mapped.
    Handle (*holdFile)(const WideChar* path, Dword hold);
    // The entries of a folder: pattern is the folder's path followed by a separator and "*".
    // Attributes are those of the entry itself, a link's and not its target's. "." and ".."
    // come too. kInvalidHandle on failure; FindNextFileW fails with kErrorNoMoreFiles at the end.
    Handle (*FindFirstFileW)(const WideChar* pattern, FindData* data);
    Bool (*FindNextFileW)(Handle find, FindData* data);
    Bool (*FindClose)(Handle find);
    // Removes an empty folder, or a junction or symbolic link to a folder (the link itself).
    Bool (*RemoveDirectoryW)(const WideChar* path);
    // The calling thread runs after all others, and its disk work after theirs where the
    // system can tell.
    void (*beginBackgroundWork)();
    // Whether a process of that id runs now (one that cannot be examined counts as running).
    Bool (*processIsRunning)(Dword processId);

    // ---- Reading a file whole, cheaply (the check of files already in place) ----
    // Reads the file at path from its start to its end through the caller's buffer, handing
    // each part read to consume in order. Other processes may read, write and delete the file
    // meanwhile. Nonzero when the end was reached; zero with the reason in GetLastError when
    // the file cannot be opened or read, a folder included (kErrorAccessDenied). Windows opens
    // the file and reads it in turn; Linux opens, reads and closes, and asks nothing else.
    Bool (*readWholeFile)(const WideChar* path, unsigned char* buffer, std::size_t capacity, FilePartConsumer consume,
                          void* context);
    // Every entry of the folder with its metadata, from one listing (Windows:
    // GetFileInformationByHandleEx with FileIdBothDirectoryInfo on the folder opened for listing);
    // no entry is opened. Zero with the reason in GetLastError when the folder cannot be listed.
    Bool (*listFolderMetadata)(const WideChar* folder, FolderEntryConsumer consume, void* context);
    // One entry's metadata without opening it (Linux: fstatat with AT_SYMLINK_NOFOLLOW, never
    // statx). Zero with kErrorFileNotFound / kErrorPathNotFound when nothing is there.
    Bool (*getFileMetadata)(const WideChar* path, FileMetadata* metadata);
    // The file system of the volume that holds path, by name, into fileSystemName (the other
    // outputs may be null and are not filled on Linux). Windows: "NTFS", "ReFS", "FAT",
    // "FAT32", "exFAT", ...; path need not be the volume's root: the layer asks for the volume
    // of the folder itself, or of its volume's root when it cannot be opened. Linux: statfs's
    // type, named as the kernel names it ("ext4" for ext2, ext3 and ext4, "xfs", "btrfs",
    // "tmpfs", "overlay", "vfat", "msdos", "exfat", ...); "" for a type it does not know. Zero with the reason in
    // GetLastError when path cannot be asked about.
    Bool (*GetVolumeInformationW)(const WideChar* path, WideChar* volumeName, Dword volumeNameSize,
                                  Dword* serialNumber, Dword* maximumComponentLength, Dword* fileSystemFlags,
                                  WideChar* fileSystemName, Dword fileSystemNameSize);
};

extern PlatformOperations os;

// ---- Target facts ---------------------------------------------------------------------------
#ifdef _WIN32
constexpr WideChar kPathSeparator = L'\\';
constexpr bool kHasDriveDesignators = true;
// Windows renames no folder while a file in it is open, the remover's own hold included.
constexpr bool kHoldSurvivesFolderRename = false;
// The exit code of a child the launcher had to end after a console event: what Windows
// reports for a console program that Ctrl+C ended (STATUS_CONTROL_C_EXIT), never a success.
constexpr Dword kForcedEndExitCode = 0xC000013Au;
// One listing per folder is cheaper than a query per file: a query opens the file.
constexpr bool kMetadataFromFolderListing = true;
// FileMetadata's times are GetSystemTimeAsFileTime's own units.
constexpr std::uint64_t kMetadataTimeUnitsPer100ns = 1;
constexpr std::uint64_t kMetadataTimeEpochIn100ns = 0;
#else
constexpr WideChar kPathSeparator = u'/';
constexpr bool kHasDriveDesignators = false;
constexpr bool kHoldSurvivesFolderRename = true;
// The layer ends a child with SIGKILL: 128 + 9, what a shell reports for a process that
// signal ended. (Windows' code would reach a shell cut to its low 8 bits, 58, saying nothing.)
constexpr Dword kForcedEndExitCode = 137;
// One fstatat per file costs less than reading whole folders, and opens nothing.
constexpr bool kMetadataFromFolderListing = false;
// FileMetadata's times are nanoseconds since 1970: GetSystemTimeAsFileTime's 100-ns units
// since 1601, less the 369 years between, times 100.
constexpr std::uint64_t kMetadataTimeUnitsPer100ns = 100;
constexpr std::uint64_t kMetadataTimeEpochIn100ns = 116444736000000000ull;
#endif
