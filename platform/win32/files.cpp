// Files, folders, mappings and memory on Windows, forwarded to the real calls; the folder
// security that the launcher reads and sets.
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

// ---- Reading a file whole, cheaply ----------------------------------------------------------------

// Sequential reads into the caller's buffer: one handle, no mapping object and no view to
// set up and tear down per file, and the cache manager told to read ahead.
Bool readWholeFile(const WideChar* path, unsigned char* buffer, std::size_t capacity, FilePartConsumer consume,
                   void* context) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kFalse;
    DWORD request = capacity < 0x40000000u ? static_cast<DWORD>(capacity) : 0x40000000u;
    for (;;) {
        DWORD done = 0;
        if (!ReadFile(file, buffer, request, &done, nullptr)) {
            DWORD error = GetLastError();
            CloseHandle(file);
            SetLastError(error);
            return kFalse;
        }
        if (done == 0) break;
        consume(context, buffer, done);
    }
    CloseHandle(file);
    return kTrue;
}

}  // namespace windows
