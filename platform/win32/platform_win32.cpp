// The operation table on Windows: each entry forwards to the real call, converting only the
// types that differ in name (DWORD is unsigned long, STARTUPINFOW is larger than ours).
//
// Sections: environment, errors, paths and time; C runtime; the table. Files and mappings are
// in files.cpp, processes and threads in processes.cpp, console control events in
// console_events.cpp, the running image in image.cpp, the child's lifetime in jobs.cpp,
// failure messages a user can see in messages.cpp.
#include "platform/win32/run_time_calls.h"
#include "platform/win32/windows_layer.h"

#include <windows.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <string>

namespace windows {

Dword getEnvironmentVariable(const WideChar* name, WideChar* buffer, Dword size) {
    return GetEnvironmentVariableW(name, buffer, size);
}
Bool setEnvironmentVariable(const WideChar* name, const WideChar* value) {
    return SetEnvironmentVariableW(name, value);
}
Dword getLastError() { return GetLastError(); }
Dword formatMessage(Dword flags, const void* source, Dword code, Dword language, char* buffer,
                    Dword size, void* arguments) {
    return FormatMessageA(flags, source, code, language, buffer, size,
                          static_cast<va_list*>(arguments));
}
Bool setDllDirectory(const WideChar* path) { return SetDllDirectoryW(path); }
Dword getCurrentProcessId() { return GetCurrentProcessId(); }
Bool processIdToSessionId(Dword processId, Dword* sessionId) {
    DWORD session = 0;
    if (!ProcessIdToSessionId(processId, &session)) return kFalse;
    *sessionId = session;
    return kTrue;
}
Dword getFullPathName(const WideChar* path, Dword size, WideChar* buffer, WideChar** filePart) {
    return GetFullPathNameW(path, size, buffer, filePart);
}
Dword getTempPath(Dword size, WideChar* buffer) { return GetTempPathW(size, buffer); }
Dword getModuleFileName(Handle module, WideChar* buffer, Dword size) {
    return GetModuleFileNameW(static_cast<HMODULE>(module), buffer, size);
}
namespace {

// A folder path in the form of shell32's answer: a full path that GetFullPathNameW leaves as it
// is (no relative part, no "." or "..", no '/', no unexpanded %NAME%, no trailing separator),
// shorter than MAX_PATH, naming a folder that exists.
bool hasFormOfShellFolder(const wchar_t* path) {
    std::size_t length = wcslen(path);
    if (length < 3 || length >= MAX_PATH || path[length - 1] == L'\\' || wcschr(path, L'%') != nullptr) return false;
    wchar_t full[MAX_PATH];
    if (GetFullPathNameW(path, MAX_PATH, full, nullptr) != length || wcscmp(full, path) != 0) return false;
    DWORD attributes = GetFileAttributesW(path);
    return attributes != INVALID_FILE_ATTRIBUTES && (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

// Local application data as the user's shell folder settings name it, where shell32 reads it
// too (HKCU's "User Shell Folders", a REG_EXPAND_SZ of the user's variables): advapi32 is
// loaded for the folder rule anyway.
bool localAppDataFromShellSettings(wchar_t* path) {
    using Open = LSTATUS(WINAPI*)(HKEY, LPCWSTR, DWORD, REGSAM, PHKEY);
    using Query = LSTATUS(WINAPI*)(HKEY, LPCWSTR, LPDWORD, LPDWORD, LPBYTE, LPDWORD);
    using Close = LSTATUS(WINAPI*)(HKEY);
    static const auto open = systemCall<Open>(L"advapi32.dll", "RegOpenKeyExW");
    static const auto query = systemCall<Query>(L"advapi32.dll", "RegQueryValueExW");
    static const auto close = systemCall<Close>(L"advapi32.dll", "RegCloseKey");
    if (open == nullptr || query == nullptr || close == nullptr) return false;
    HKEY key = nullptr;
    if (open(HKEY_CURRENT_USER, L"Software\\Microsoft\\Windows\\CurrentVersion\\Explorer\\User Shell Folders", 0,
             KEY_QUERY_VALUE, &key) != ERROR_SUCCESS) {
        return false;
    }
    wchar_t value[MAX_PATH];
    DWORD type = 0;
    DWORD bytes = sizeof value - sizeof(wchar_t);
    LSTATUS status = query(key, L"Local AppData", nullptr, &type, reinterpret_cast<BYTE*>(value), &bytes);
    close(key);
    if (status != ERROR_SUCCESS || (type != REG_EXPAND_SZ && type != REG_SZ)) return false;
    value[bytes / sizeof(wchar_t)] = 0;
    DWORD length = ExpandEnvironmentStringsW(value, path, MAX_PATH);
    return length > 0 && length <= MAX_PATH && hasFormOfShellFolder(path);
}

// The profile as Windows names it in USERPROFILE at log-on.
bool profileFromLogOnVariable(wchar_t* path) {
    DWORD length = GetEnvironmentVariableW(L"USERPROFILE", path, MAX_PATH);
    return length > 0 && length < MAX_PATH && hasFormOfShellFolder(path);
}

}  // namespace

// The user's local application data and profile without loading shell32 (and user32 and gdi32
// with it): from the shell folder settings and the log-on variable that shell32 itself goes by,
// when they have the form of its answer; from shell32, loaded from System32, otherwise and for
// any other question.
std::int32_t shGetFolderPath(Handle window, int folder, Handle token, Dword flags, WideChar* path) {
    if (window == nullptr && token == nullptr && flags == SHGFP_TYPE_CURRENT &&
        ((folder == CSIDL_LOCAL_APPDATA && localAppDataFromShellSettings(path)) ||
         (folder == CSIDL_PROFILE && profileFromLogOnVariable(path)))) {
        return S_OK;
    }
    using GetFolderPath = HRESULT(WINAPI*)(HWND, int, HANDLE, DWORD, LPWSTR);
    static const auto shell = systemCall<GetFolderPath>(L"shell32.dll", "SHGetFolderPathW");
    if (shell == nullptr) return HRESULT_FROM_WIN32(ERROR_PROC_NOT_FOUND);
    return shell(static_cast<HWND>(window), folder, token, flags, path);
}
void getSystemTimeAsFileTime(FileTime* time) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    time->low = now.dwLowDateTime;
    time->high = now.dwHighDateTime;
}
Bool getSystemTimeAdjustment(Dword* adjustment, Dword* increment, Bool* adjustmentDisabled) {
    DWORD step = 0;
    DWORD tick = 0;
    BOOL disabled = FALSE;
    if (!GetSystemTimeAdjustment(&step, &tick, &disabled)) return kFalse;
    *adjustment = step;
    *increment = tick;
    *adjustmentDisabled = disabled;
    return kTrue;
}
Bool queryPerformanceCounter(std::int64_t* counter) {
    LARGE_INTEGER value;
    BOOL ok = QueryPerformanceCounter(&value);
    *counter = value.QuadPart;
    return ok;
}
Bool queryPerformanceFrequency(std::int64_t* frequency) {
    LARGE_INTEGER value;
    BOOL ok = QueryPerformanceFrequency(&value);
    *frequency = value.QuadPart;
    return ok;
}
// __wargv is filled only for a program with a wide entry; others split their command line.
WideChar** wideArgv() {
    if (__wargv != nullptr) return __wargv;
    int count = 0;
    return commandLineToArgv(GetCommandLineW(), &count);
}
std::size_t narrowToWide(WideChar* destination, const char* source, std::size_t count) {
    return mbstowcs(destination, source, count);
}
int compareIgnoringCase(const WideChar* left, const WideChar* right) { return _wcsicmp(left, right); }
WideChar* duplicate(const WideChar* text) { return _wcsdup(text); }
int isDigit(WideChar unit) { return iswctype(unit, _DIGIT); }
// The C runtime's "C" locale turns no character beyond Latin-1 into bytes, and its %ls stops at
// the first it cannot turn: a message would name a path cut short. The path goes out as UTF-8,
// as on Linux.
void printWideToStderr(const char* format, const WideChar* text) {
    std::string narrowFormat = format;
    std::size_t at = narrowFormat.find("%ls");
    if (at != std::string::npos) narrowFormat.replace(at, 3, "%s");
    std::string narrowText;
    int units = static_cast<int>(std::wcslen(text));
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text, units, nullptr, 0, nullptr, nullptr);
    if (bytes > 0) {
        narrowText.resize(static_cast<std::size_t>(bytes));
        WideCharToMultiByte(CP_UTF8, 0, text, units, &narrowText[0], bytes, nullptr, nullptr);
    }
    std::fprintf(stderr, narrowFormat.c_str(), narrowText.c_str());
}

}  // namespace windows

// In image.cpp.
const unsigned char* findImageSection(const char* name, std::uint64_t* length);

// In messages.cpp.
namespace windows {
Dword getFileType(Handle file);
Bool writeConsole(Handle console, const WideChar* text, Dword count, Dword* written, void* reserved);
int messageBox(Handle window, const WideChar* text, const WideChar* caption, Dword type);
int multiByteToWideChar(Dword codePage, Dword flags, const char* bytes, int count, WideChar* out, int outCount);
}  // namespace windows

using namespace windows;

PlatformOperations os = {
    // Environment, errors, paths and time.
    .GetEnvironmentVariableW = getEnvironmentVariable,
    .SetEnvironmentVariableW = setEnvironmentVariable,
    .GetLastError = getLastError,
    .FormatMessageA = formatMessage,

    // Failure messages a user can see (messages.cpp).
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
    .CreateFileW = createFileLong,  // long_paths.cpp
    .WriteFile = writeFile,
    .CloseHandle = closeHandle,
    .CreateDirectoryW = createDirectoryLong,  // long_paths.cpp
    .getPrivateFolderSecurity = getPrivateFolderSecurity,
    .getFolderSecurity = getFolderSecurityLong,  // long_paths.cpp
    .MoveFileExW = moveFileExLong,  // long_paths.cpp
    .replaceByRename = replaceByRenameLong,  // long_paths.cpp
    .DeleteFileW = deleteFileLong,  // long_paths.cpp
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
    .CreateProcessW = createProcessLong,  // long_paths.cpp
    .WaitForSingleObject = waitForSingleObject,
    .CreateThread = createThread,
    .CreateSemaphoreW = createSemaphore,
    .ReleaseSemaphore = releaseSemaphore,
    .GetActiveProcessorCount = getActiveProcessorCount,
    .GetExitCodeProcess = getExitCodeProcess,
    .TerminateProcess = terminateProcess,
    .Sleep = sleep,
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
    .holdFile = holdFileLong,  // long_paths.cpp
    .FindFirstFileW = findFirstFileLong,  // long_paths.cpp
    .FindNextFileW = findNextFile,
    .FindClose = findClose,
    .RemoveDirectoryW = removeDirectoryLong,  // long_paths.cpp
    .beginBackgroundWork = beginBackgroundWork,
    .processIsRunning = processIsRunning,

    // Reading a file whole, cheaply (files.cpp).
    .readWholeFile = readWholeFileLong,  // long_paths.cpp

    // Metadata from a folder's listing (folder_listing.cpp).
    .listFolderMetadata = listFolderMetadataLong,  // long_paths.cpp
    .getFileMetadata = getFileMetadataLong,  // long_paths.cpp
    .GetVolumeInformationW = getVolumeInformation,  // files.cpp
};
