// The operation table on Windows: each entry forwards to the real call, converting only the
// types that differ in name (DWORD is unsigned long, STARTUPINFOW is larger than ours).
#include "platform/platform.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>
#include <shellapi.h>
#include <shlobj.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>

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

// ---- Folder security ---------------------------------------------------------------------------

// The user that the launcher runs as; null when the token cannot be read.
PSID currentUser() {
    static PSID user = [] {
        HANDLE token = nullptr;
        if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return PSID{nullptr};
        DWORD size = 0;
        GetTokenInformation(token, TokenUser, nullptr, 0, &size);
        auto* information = static_cast<TOKEN_USER*>(std::malloc(size));
        PSID sid = nullptr;
        if (information != nullptr && GetTokenInformation(token, TokenUser, information, size, &size)) {
            sid = information->User.Sid;
        }
        CloseHandle(token);
        return sid;
    }();
    return user;
}

// Full control, passed on to everything below, for the user, SYSTEM and Administrators, and
// protected from what the folder above grants (a folder made in C:\ would otherwise let
// every user change it).
void* getPrivateFolderSecurity() {
    static SECURITY_ATTRIBUTES* attributes = []() -> SECURITY_ATTRIBUTES* {
        LPWSTR user = nullptr;
        if (currentUser() == nullptr || !ConvertSidToStringSidW(currentUser(), &user)) return nullptr;
        std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(user) + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
        LocalFree(user);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
            return nullptr;
        }
        static SECURITY_ATTRIBUTES result{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
        return &result;
    }();
    return attributes;
}

Dword principalOf(PSID sid) {
    if (sid == nullptr || !IsValidSid(sid)) return kPrincipalOther;
    if (currentUser() != nullptr && EqualSid(sid, currentUser())) return kPrincipalUser;
    if (IsWellKnownSid(sid, WinLocalSystemSid) || IsWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
        return kPrincipalSystem;
    }
    static PSID trustedInstaller = [] {
        PSID result = nullptr;
        ConvertStringSidToSidW(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &result);
        return result;
    }();
    if (trustedInstaller != nullptr && EqualSid(sid, trustedInstaller)) return kPrincipalSystem;
    return kPrincipalOther;
}

Bool getFolderSecurity(const WideChar* path, FolderSecurity* security) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return kFalse;
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = GetNamedSecurityInfoW(path, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                        &owner, nullptr, &acl, nullptr, &descriptor);
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return kFalse;
    }
    *security = FolderSecurity{};
    security->owner = principalOf(owner);
    security->isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? kTrue : kFalse;
    auto grant = [&](Dword principal, Dword rights) {
        Dword capacity = sizeof security->entries / sizeof security->entries[0];
        if (security->entryCount == capacity) {
            security->entries[capacity - 1] = FolderAccessEntry{kPrincipalOther, 0xFFFFFFFFu};
            return;
        }
        security->entries[security->entryCount++] = FolderAccessEntry{principal, rights};
    };
    if (acl == nullptr) {
        grant(kPrincipalOther, 0xFFFFFFFFu);  // no access list: everyone may do everything
    } else {
        for (DWORD i = 0; i < acl->AceCount; ++i) {
            ACE_HEADER* header = nullptr;
            if (!GetAce(acl, i, reinterpret_cast<void**>(&header))) continue;
            // Denials only take rights away; entries for what is created below do not apply.
            if (header->AceType != ACCESS_ALLOWED_ACE_TYPE || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
            auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
            grant(principalOf(&allowed->SidStart), allowed->Mask);
        }
    }
    LocalFree(descriptor);
    return kTrue;
}
Bool moveFileEx(const WideChar* existing, const WideChar* replacement, Dword flags) {
    return MoveFileExW(existing, replacement, flags);
}
Bool deleteFile(const WideChar* path) { return DeleteFileW(path); }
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
// Looked up at run time: the call came with Windows 8, and an import would keep the launcher
// from starting on Windows 7.
Bool prefetchVirtualMemory(const void* address, std::size_t size) {
    using Prefetch = BOOL(WINAPI*)(HANDLE, ULONG_PTR, WIN32_MEMORY_RANGE_ENTRY*, ULONG);
    static auto prefetch = reinterpret_cast<Prefetch>(
        reinterpret_cast<void*>(GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "PrefetchVirtualMemory")));
    if (prefetch == nullptr) return kFalse;
    WIN32_MEMORY_RANGE_ENTRY range{const_cast<void*>(address), size};
    return prefetch(GetCurrentProcess(), 1, &range, 0);
}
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
    createFile, writeFile, closeHandle, createDirectory, getPrivateFolderSecurity, getFolderSecurity, moveFileEx, deleteFile, getFileSize, createFileMapping,
    mapViewOfFile, unmapViewOfFile, virtualAlloc, virtualFree, prefetchVirtualMemory, virtualUnlock, getStdHandle, getCommandLine, commandLineToArgv,
    createProcess, waitForSingleObject, createThread, createSemaphore, releaseSemaphore, getActiveProcessorCount, getExitCodeProcess, terminateProcess, sleep, wideArgv,
    narrowToWide, compareIgnoringCase, duplicate, isDigit, printWideToStderr,
    findImageSection,
};
