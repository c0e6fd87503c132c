// The operation table on Windows: each entry forwards to the real call, converting only the
// types that differ in name (DWORD is unsigned long, STARTUPINFOW is larger than ours).
#include "platform/platform.h"

#include <windows.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>

namespace {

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
Dword getFullPathName(const WideChar* path, Dword size, WideChar* buffer, WideChar** filePart) {
    return GetFullPathNameW(path, size, buffer, filePart);
}
ConsoleControlHandler registeredHandler;
BOOL WINAPI forwardConsoleControl(DWORD event) { return registeredHandler(event); }
Bool setConsoleCtrlHandler(ConsoleControlHandler handler, Bool add) {
    registeredHandler = handler;
    return SetConsoleCtrlHandler(forwardConsoleControl, add);
}
Dword getTempPath(Dword size, WideChar* buffer) { return GetTempPathW(size, buffer); }
Dword getModuleFileName(Handle module, WideChar* buffer, Dword size) {
    return GetModuleFileNameW(static_cast<HMODULE>(module), buffer, size);
}
std::int32_t shGetFolderPath(Handle window, int folder, Handle token, Dword flags, WideChar* path) {
    return SHGetFolderPathW(static_cast<HWND>(window), folder, token, flags, path);
}
void getSystemTimeAsFileTime(FileTime* time) {
    FILETIME now;
    GetSystemTimeAsFileTime(&now);
    time->low = now.dwLowDateTime;
    time->high = now.dwHighDateTime;
}
Bool queryPerformanceCounter(std::int64_t* counter) {
    LARGE_INTEGER value;
    BOOL ok = QueryPerformanceCounter(&value);
    *counter = value.QuadPart;
    return ok;
}
Handle createFile(const WideChar* path, Dword access, Dword shareMode, void* security,
                  Dword disposition, Dword flagsAndAttributes, Handle templateFile) {
    return CreateFileW(path, access, shareMode, static_cast<LPSECURITY_ATTRIBUTES>(security),
                       disposition, flagsAndAttributes, templateFile);
}
Bool writeFile(Handle file, const void* data, Dword count, Dword* written, void* overlapped) {
    DWORD done = 0;
    BOOL ok = WriteFile(file, data, count, &done, static_cast<LPOVERLAPPED>(overlapped));
    *written = done;
    return ok;
}
Bool closeHandle(Handle object) { return CloseHandle(object); }
Bool createDirectory(const WideChar* path, void* security) {
    return CreateDirectoryW(path, static_cast<LPSECURITY_ATTRIBUTES>(security));
}
Dword getFileSize(Handle file, Dword* high) {
    DWORD highPart = 0;
    DWORD low = GetFileSize(file, high != nullptr ? &highPart : nullptr);
    if (high != nullptr) *high = highPart;
    return low;
}
Handle createFileMapping(Handle file, void* security, Dword protect, Dword sizeHigh,
                         Dword sizeLow, const WideChar* name) {
    return CreateFileMappingW(file, static_cast<LPSECURITY_ATTRIBUTES>(security), protect,
                              sizeHigh, sizeLow, name);
}
const void* mapViewOfFile(Handle mapping, Dword access, Dword offsetHigh, Dword offsetLow,
                          std::size_t bytes) {
    return MapViewOfFile(mapping, access, offsetHigh, offsetLow, bytes);
}
Bool unmapViewOfFile(const void* view) { return UnmapViewOfFile(view); }
void* virtualAlloc(void* address, std::size_t size, Dword type, Dword protect) {
    return VirtualAlloc(address, size, type, protect);
}
Bool virtualFree(void* address, std::size_t size, Dword type) { return VirtualFree(address, size, type); }
// Unlocking pages that are not locked fails, and takes them out of the working set.
Bool virtualUnlock(const void* address, std::size_t size) { return VirtualUnlock(const_cast<void*>(address), size); }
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
Bool getExitCodeProcess(Handle process, Dword* code) {
    DWORD value = 0;
    BOOL ok = GetExitCodeProcess(process, &value);
    *code = value;
    return ok;
}
Bool terminateProcess(Handle process, unsigned exitCode) { return TerminateProcess(process, exitCode); }
void sleep(Dword milliseconds) { Sleep(milliseconds); }
// __wargv is filled only for a program with a wide entry; others split their command line.
WideChar** wideArgv() {
    if (__wargv != nullptr) return __wargv;
    int count = 0;
    return CommandLineToArgvW(GetCommandLineW(), &count);
}
std::size_t narrowToWide(WideChar* destination, const char* source, std::size_t count) {
    return mbstowcs(destination, source, count);
}
int compareIgnoringCase(const WideChar* left, const WideChar* right) { return _wcsicmp(left, right); }
WideChar* duplicate(const WideChar* text) { return _wcsdup(text); }
int isDigit(WideChar unit) { return iswctype(unit, _DIGIT); }
void printWideToStderr(const char* format, const WideChar* text) { std::fprintf(stderr, format, text); }

}  // namespace

// In image.cpp.
const unsigned char* findImageSection(const char* name, std::uint64_t* length);

PlatformOperations os = {
    getEnvironmentVariable, setEnvironmentVariable, getLastError, formatMessage,
    setDllDirectory, getCurrentProcessId, getFullPathName, setConsoleCtrlHandler, getTempPath,
    getModuleFileName, shGetFolderPath, getSystemTimeAsFileTime, queryPerformanceCounter,
    createFile, writeFile, closeHandle, createDirectory, getFileSize, createFileMapping,
    mapViewOfFile, unmapViewOfFile, virtualAlloc, virtualFree, virtualUnlock, getStdHandle, getCommandLine, commandLineToArgv,
    createProcess, waitForSingleObject, getExitCodeProcess, terminateProcess, sleep, wideArgv,
    narrowToWide, compareIgnoringCase, duplicate, isDigit, printWideToStderr,
    findImageSection,
};
