// The operation table on Linux: our own emulation of each Windows operation, keeping the
// contract the core relies on (results, GetLastError codes, buffer-size rules).
//
// Sections: text conversion; errors; environment; paths and folders; time; C runtime; the
// table. Files and mappings are in files.cpp, processes and threads in processes.cpp, console
// control events in console_events.cpp, the running image in image.cpp, the child's lifetime in
// jobs.cpp.
#include "platform/posix/posix_layer.h"

#include "platform/command_line_split.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/utf8.h"

namespace posix {

// ---- Text conversion: where UTF-16 meets the system's UTF-8, by the rules of platform/utf8 ------

// False for a lone surrogate, which no UTF-8 name can hold.
bool toUtf8(const WideChar* text, std::string& out) {
    return utf8::fromUtf16(text, std::char_traits<WideChar>::length(text), out, utf8::LoneSurrogates::Refuse);
}

// Bytes that are not UTF-8 become U+FFFD, as a Windows program would see them.
WideString fromUtf8(const char* text) {
    WideString out;
    utf8::toUtf16(text, std::strlen(text), out, utf8::BadBytes::Replace);
    return out;
}

// Copies text and its terminator when it fits. Returns the length when it fits, otherwise
// the size needed (terminator included), writing nothing.
Dword copyOut(const WideString& text, WideChar* buffer, Dword size) {
    if (text.size() + 1 > size) return static_cast<Dword>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WideChar));
    return static_cast<Dword>(text.size());
}

// ---- Errors ----------------------------------------------------------------------------------

thread_local Dword LastError = 0;

struct ErrorPair {
    Dword code;
    int errnoValue;
};
// The first pair of an errno gives its Windows code; the first of a code gives its text.
const ErrorPair kErrors[] = {
    {win::kErrorFileNotFound, ENOENT},     {win::kErrorPathNotFound, ENOTDIR},
    {win::kErrorAccessDenied, EACCES},     {win::kErrorAccessDenied, EPERM},
    {win::kErrorAccessDenied, EISDIR},     {win::kErrorInvalidHandle, EBADF},
    {win::kErrorNotEnoughMemory, ENOMEM},  {win::kErrorWriteProtect, EROFS},
    {win::kErrorSharingViolation, ETXTBSY}, {win::kErrorSharingViolation, EBUSY},
    {win::kErrorDiskFull, ENOSPC},         {win::kErrorDiskFull, EDQUOT},
    {win::kErrorInvalidParameter, EINVAL}, {win::kErrorInvalidName, EILSEQ},
    {win::kErrorAlreadyExists, EEXIST},    {win::kErrorBadExeFormat, ENOEXEC},
    {win::kErrorFilenameExcedRange, ENAMETOOLONG}, {win::kErrorIoDevice, EIO},
    {4, EMFILE},                           {223, EFBIG},
    {128 /* ERROR_WAIT_NO_CHILDREN */, ECHILD},
};

Dword windowsCodeOf(int errnoValue) {
    for (const ErrorPair& pair : kErrors) {
        if (pair.errnoValue == errnoValue) return pair.code;
    }
    return win::kErrorGenFailure;
}


Dword getLastError() { return LastError; }

Dword formatMessage(Dword flags, const void*, Dword code, Dword, char* buffer, Dword, void*) {
    const char* text = nullptr;
    for (const ErrorPair& pair : kErrors) {
        if (pair.code == code) {
            text = std::strerror(pair.errnoValue);
            break;
        }
    }
    if (text == nullptr || (flags & win::kFormatMessageAllocateBuffer) == 0) return 0;
    // The system's texts end in a line break, which callers strip.
    std::size_t length = std::strlen(text) + 2;
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return 0;
    std::snprintf(copy, length + 1, "%s\r\n", text);
    *reinterpret_cast<char**>(buffer) = copy;
    return static_cast<Dword>(length);
}

// ---- Failure messages a user can see --------------------------------------------------------------

Dword getFileType(Handle file) {
    Object* object = objectOf(file);
    struct stat status{};
    if (object == nullptr || object == kInvalidHandle || object->kind != Kind::File || fstat(object->fd, &status) != 0) {
        return failWith(win::kErrorInvalidHandle, win::kFileTypeUnknown);
    }
    if (S_ISCHR(status.st_mode)) return win::kFileTypeChar;
    if (S_ISFIFO(status.st_mode) || S_ISSOCK(status.st_mode)) return win::kFileTypePipe;
    return win::kFileTypeDisk;
}

// A terminal takes UTF-8 bytes like any file: there is no console to write units to.
Bool writeConsole(Handle, const WideChar*, Dword, Dword* written, void*) {
    if (written != nullptr) *written = 0;
    return failWith(win::kErrorInvalidHandle, kFalse);
}

int messageBox(Handle, const WideChar*, const WideChar*, Dword) { return 0; }

int multiByteToWideChar(Dword, Dword, const char* bytes, int count, WideChar* out, int outCount) {
    std::string text = count < 0 ? std::string(bytes, std::strlen(bytes) + 1) : std::string(bytes, static_cast<std::size_t>(count));
    std::u16string units;
    utf8::toUtf16(text.data(), text.size(), units, utf8::BadBytes::Replace);
    int needed = static_cast<int>(units.size());
    if (outCount == 0) return needed;
    if (needed > outCount) return failWith(win::kErrorInsufficientBuffer, 0);
    std::memcpy(out, units.data(), units.size() * sizeof(WideChar));
    return needed;
}

// ---- Environment -----------------------------------------------------------------------------

Dword getEnvironmentVariable(const WideChar* name, WideChar* buffer, Dword size) {
    std::string narrowName;
    if (!toUtf8(name, narrowName)) return failWith(win::kErrorInvalidName, Dword{0});
    const char* value = getenv(narrowName.c_str());
    if (value == nullptr) return failWith(203u /* ERROR_ENVVAR_NOT_FOUND */, Dword{0});
    return copyOut(fromUtf8(value), buffer, size);
}

Bool setEnvironmentVariable(const WideChar* name, const WideChar* value) {
    std::string narrowName, narrowValue;
    if (!toUtf8(name, narrowName) || narrowName.empty() ||
        narrowName.find('=') != std::string::npos) {
        return failWith(win::kErrorInvalidParameter, kFalse);
    }
    if (value == nullptr) return unsetenv(narrowName.c_str()) == 0 ? kTrue : failWithErrno(kFalse);
    if (!toUtf8(value, narrowValue)) return failWith(win::kErrorInvalidParameter, kFalse);
    return setenv(narrowName.c_str(), narrowValue.c_str(), 1) == 0 ? kTrue : failWithErrno(kFalse);
}

// ---- Paths and folders -----------------------------------------------------------------------

Bool setDllDirectory(const WideChar*) { return kTrue; }  // no DLL search order to change
Dword getCurrentProcessId() { return static_cast<Dword>(getpid()); }
// Linux has no session of services apart from the users' ones.
Bool processIdToSessionId(Dword, Dword* sessionId) {
    *sessionId = 1;
    return kTrue;
}

// Lexical: joined with the current directory when relative, "." and ".." resolved, repeated
// separators folded; symbolic links are not followed. A trailing separator stays.
Dword getFullPathName(const WideChar* path, Dword size, WideChar* buffer, WideChar** filePart) {
    if (path[0] == 0) return failWith(win::kErrorInvalidName, Dword{0});
    WideString input = path;
    if (input[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) return failWithErrno(Dword{0});
        input = fromUtf8(cwd) + WideChar('/') + input;
        std::free(cwd);
    }
    std::vector<WideString> parts;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find(WideChar('/'), start);
        if (end == WideString::npos) end = input.size();
        WideString part = input.substr(start, end - start);
        if (part == WIDE("..")) {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != WIDE(".")) {
            parts.push_back(part);
        }
        start = end + 1;
    }
    WideString result;
    for (const WideString& part : parts) result += WideChar('/') + part;
    if (result.empty() || input.back() == '/') result += WideChar('/');
    Dword length = copyOut(result, buffer, size);
    if (filePart != nullptr) *filePart = nullptr;
    return length;
}

Dword getTempPath(Dword size, WideChar* buffer) {
    const char* folder = getenv("TMPDIR");
    WideString path = fromUtf8(folder != nullptr && folder[0] != 0 ? folder : "/tmp");
    if (path.back() != '/') path += WideChar('/');
    return copyOut(path, buffer, size);
}

Dword getModuleFileName(Handle, WideChar* buffer, Dword size) {
    char target[8192];
    ssize_t length = readlink("/proc/self/exe", target, sizeof target - 1);
    if (length < 0) return failWithErrno(Dword{0});
    target[length] = 0;
    WideString path = fromUtf8(target);
    if (size == 0) return failWith(win::kErrorInsufficientBuffer, Dword{0});
    if (path.size() + 1 > size) {
        // Cut to fit, terminator included, as Windows does.
        std::memcpy(buffer, path.c_str(), (size - 1) * sizeof(WideChar));
        buffer[size - 1] = 0;
        return failWith(win::kErrorInsufficientBuffer, size);
    }
    return copyOut(path, buffer, size);
}

std::string homeFolder() {
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] != 0) return home;
    return findHomeFolder(getuid());
}

std::int32_t shGetFolderPath(Handle, int folder, Handle, Dword, WideChar* path) {
    constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005u);
    constexpr Dword kMaxPath = 260;
    std::string result;
    if (folder == win::kCsidlProfile) {
        result = homeFolder();
    } else if (folder == win::kCsidlLocalAppData) {
        const char* cache = getenv("XDG_CACHE_HOME");
        if (cache != nullptr && cache[0] == '/') {
            result = cache;
        } else {
            result = homeFolder();
            if (!result.empty()) result += "/.cache";
        }
    }
    if (result.empty()) return kEFail;
    WideString wide = fromUtf8(result.c_str());
    if (copyOut(wide, path, kMaxPath) != wide.size()) return kEFail;
    return win::kSOk;
}

// ---- Time --------------------------------------------------------------------------------------

void getSystemTimeAsFileTime(FileTime* time) {
    constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ull;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t ticks = (static_cast<std::uint64_t>(now.tv_sec) + kSecondsFrom1601To1970) * 10000000ull +
                          static_cast<std::uint64_t>(now.tv_nsec) / 100;
    time->low = static_cast<Dword>(ticks);
    time->high = static_cast<Dword>(ticks >> 32);
}

// Files are stamped from the coarse clock, which moves once a tick.
Bool getSystemTimeAdjustment(Dword* adjustment, Dword* increment, Bool* adjustmentDisabled) {
    timespec resolution{};
    if (clock_getres(CLOCK_REALTIME_COARSE, &resolution) != 0) return failWithErrno(kFalse);
    std::uint64_t ticks = (static_cast<std::uint64_t>(resolution.tv_sec) * 1000000000ull +
                           static_cast<std::uint64_t>(resolution.tv_nsec) + 99) / 100;
    *increment = ticks > 0xFFFFFFFFull ? 0xFFFFFFFFu : static_cast<Dword>(ticks);
    *adjustment = *increment;
    *adjustmentDisabled = kTrue;
    return kTrue;
}

Bool queryPerformanceCounter(std::int64_t* counter) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    *counter = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return kTrue;
}
// The counter counts nanoseconds.
Bool queryPerformanceFrequency(std::int64_t* frequency) {
    *frequency = 1000000000;
    return kTrue;
}

// ---- C runtime -----------------------------------------------------------------------------------

WideChar** wideArgv() {
    static WideChar** vector = argumentVector(startupArguments());
    return vector;
}

// The C locale: ASCII only.
std::size_t narrowToWide(WideChar* destination, const char* source, std::size_t count) {
    std::size_t written = 0;
    for (; written < count && source[written] != 0; ++written) {
        auto byte = static_cast<unsigned char>(source[written]);
        if (byte >= 0x80) return static_cast<std::size_t>(-1);
        destination[written] = byte;
    }
    if (written < count) destination[written] = 0;
    return written;
}

WideChar foldCase(WideChar unit) {
    if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
    return static_cast<WideChar>(std::towlower(static_cast<wint_t>(unit)));
}

int compareIgnoringCase(const WideChar* left, const WideChar* right) {
    for (;; ++left, ++right) {
        WideChar a = foldCase(*left), b = foldCase(*right);
        if (a != b) return a < b ? -1 : 1;
        if (a == 0) return 0;
    }
}

WideChar* duplicate(const WideChar* text) {
    std::size_t length = 0;
    while (text[length] != 0) ++length;
    auto* copy = static_cast<WideChar*>(std::malloc((length + 1) * sizeof(WideChar)));
    if (copy != nullptr) std::memcpy(copy, text, (length + 1) * sizeof(WideChar));
    return copy;
}

int isDigit(WideChar unit) { return unit >= '0' && unit <= '9'; }

void printWideToStderr(const char* format, const WideChar* text) {
    std::string narrowFormat = format;
    std::size_t at = narrowFormat.find("%ls");
    if (at != std::string::npos) narrowFormat.replace(at, 3, "%s");
    std::string narrowText;
    toUtf8(text, narrowText);
    std::fprintf(stderr, narrowFormat.c_str(), narrowText.c_str());
}

// ---- How this process was asked to start ---------------------------------------------------------

// Linux has no start-up record: nothing asks for a show state, a title or a hot key.
void getStartupInfo(StartupInfo* startup) { *startup = StartupInfo{}; }
// Nor a foreground to hand over: any window may come to the front.
Bool allowSetForegroundWindow(Dword) { return kTrue; }

// A program on a file system mounted noexec is refused by execve (EACCES, or EPERM from a
// security module), and by access(X_OK), whatever its mode: it would run from another folder.
Bool isRefusedForItsPlace(const WideChar* program, Dword error) {
    if (error != win::kErrorAccessDenied) return kFalse;
    std::string path;
    if (!toUtf8(program, path)) return kFalse;
    struct statvfs facts {};
    return statvfs(path.c_str(), &facts) == 0 && (facts.f_flag & ST_NOEXEC) != 0 ? kTrue : kFalse;
}

}  // namespace posix

// In image.cpp.
const unsigned char* findImageSection(const char* name, std::uint64_t* length);

using namespace posix;

// ---- The table -----------------------------------------------------------------------------------

PlatformOperations os = {
    // Environment, errors, paths and time.
    .GetEnvironmentVariableW = getEnvironmentVariable,
    .SetEnvironmentVariableW = setEnvironmentVariable,
    .GetLastError = getLastError,
    .FormatMessageA = formatMessage,

    // Failure messages a user can see.
    .GetFileType = getFileType,
    .WriteConsoleW = writeConsole,
    .MessageBoxW = messageBox,
    .MultiByteToWideChar = multiByteToWideChar,
    .SetDllDirectoryW = setDllDirectory,
    .GetCurrentProcessId = getCurrentProcessId,
    .GetFullPathNameW = getFullPathName,
    .SetConsoleCtrlHandler = setConsoleCtrlHandler,
    .ProcessIdToSessionId = processIdToSessionId,
    .GetTempPathW = getTempPath,
    .GetModuleFileNameW = getModuleFileName,
    .SHGetFolderPathW = shGetFolderPath,
    .GetSystemTimeAsFileTime = getSystemTimeAsFileTime,
    .GetSystemTimeAdjustment = getSystemTimeAdjustment,
    .QueryPerformanceCounter = queryPerformanceCounter,
    .QueryPerformanceFrequency = queryPerformanceFrequency,

    // Files, folders and memory (files.cpp).
    .CreateFileW = createFile,
    .WriteFile = writeFile,
    .CloseHandle = closeHandle,
    .CreateDirectoryW = createDirectory,
    .getPrivateFolderSecurity = getPrivateFolderSecurity,
    .getFolderSecurity = getFolderSecurity,
    .MoveFileExW = moveFileEx,
    .replaceByRename = replaceByRename,
    .DeleteFileW = deleteFile,
    .GetFileSize = getFileSize,
    .CreateFileMappingW = createFileMapping,
    .MapViewOfFile = mapViewOfFile,
    .UnmapViewOfFile = unmapViewOfFile,
    .VirtualAlloc = virtualAlloc,
    .VirtualFree = virtualFree,
    .PrefetchVirtualMemory = prefetchVirtualMemory,
    .VirtualUnlock = virtualUnlock,
    .populateForWriting = populateForWriting,

    // Processes and threads (processes.cpp).
    .GetStdHandle = getStdHandle,
    .GetCommandLineW = getCommandLine,
    .CommandLineToArgvW = commandLineToArgv,
    .CreateProcessW = createProcess,
    .WaitForSingleObject = waitForSingleObject,
    .CreateThread = createThread,
    .CreateSemaphoreW = createSemaphore,
    .ReleaseSemaphore = releaseSemaphore,
    .GetActiveProcessorCount = getActiveProcessorCount,
    .GetExitCodeProcess = getExitCodeProcess,
    .TerminateProcess = terminateProcess,
    .Sleep = sleepFor,
    .GetStartupInfoW = getStartupInfo,
    .AllowSetForegroundWindow = allowSetForegroundWindow,
    .isRefusedForItsPlace = isRefusedForItsPlace,

    // C runtime.
    .wideArgv = wideArgv,
    .mbstowcs = narrowToWide,
    .wcsicmp = compareIgnoringCase,
    .wcsdup = duplicate,
    .iswdigit = isDigit,
    .printWideToStderr = printWideToStderr,

    // The running image (image.cpp).
    .findImageSection = findImageSection,

    // Showing that a slow first start is working (progress_window.cpp).
    .GetConsoleMode = getConsoleMode,
    .isWindowedImage = isWindowedImage,
    .openProgressWindow = openProgressWindow,
    .setProgressWindowPosition = setProgressWindowPosition,
    .closeProgressWindow = closeProgressWindow,

    // The child's lifetime (jobs.cpp).
    .CreateJobObjectW = createJobObject,
    .SetInformationJobObject = setInformationJobObject,
    .AssignProcessToJobObject = assignProcessToJobObject,
    .ResumeThread = resumeThread,
    .SetProcessShutdownParameters = setProcessShutdownParameters,

    // Build folders (build_folders.cpp).
    .holdFile = holdFile,
    .FindFirstFileW = findFirstFile,
    .FindNextFileW = findNextFile,
    .FindClose = findClose,
    .RemoveDirectoryW = removeDirectory,
    .beginBackgroundWork = beginBackgroundWork,
    .processIsRunning = processIsRunning,

    // Reading a file whole, cheaply (files.cpp).
    .readWholeFile = readWholeFile,

    // Metadata without opening (files.cpp).
    .listFolderMetadata = listFolderMetadata,
    .getFileMetadata = getFileMetadata,
    .GetVolumeInformationW = getVolumeInformation,
};
