// Folder security on Windows: the security the launcher gives the folders it makes, and who may
// change an existing folder, a link (by its own security and its target's) and the volume a
// folder lies on.
#include "platform/win32/known_volumes.h"
#include "platform/win32/run_time_calls.h"
#include "platform/win32/windows_layer.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdlib>
#include <cwctype>
#include <string>

namespace windows {

namespace {

// advapi32's calls, looked up when a folder's security is first needed: the image imports
// nothing but kernel32 and the C runtime (run_time_calls.h). advapi32 is part of every Windows;
// without it nothing here could be answered, a broken invariant.
struct SecurityCalls {
    decltype(&OpenProcessToken) openProcessToken;
    decltype(&GetTokenInformation) getTokenInformation;
    decltype(&IsValidSid) isValidSid;
    decltype(&EqualSid) equalSid;
    decltype(&IsWellKnownSid) isWellKnownSid;
    decltype(&ConvertStringSidToSidW) convertStringSidToSid;
    decltype(&ConvertSidToStringSidW) convertSidToStringSid;
    decltype(&ConvertStringSecurityDescriptorToSecurityDescriptorW) convertStringSecurityDescriptor;
    decltype(&GetSecurityInfo) getSecurityInfo;
    decltype(&GetAce) getAce;
};

const SecurityCalls& advapi() {
    static const SecurityCalls calls = [] {
        SecurityCalls found{};
        HMODULE library = loadSystemLibrary(L"advapi32.dll");
        bool complete = lookUpCall(library, "OpenProcessToken", found.openProcessToken) &&
                        lookUpCall(library, "GetTokenInformation", found.getTokenInformation) &&
                        lookUpCall(library, "IsValidSid", found.isValidSid) &&
                        lookUpCall(library, "EqualSid", found.equalSid) &&
                        lookUpCall(library, "IsWellKnownSid", found.isWellKnownSid) &&
                        lookUpCall(library, "ConvertStringSidToSidW", found.convertStringSidToSid) &&
                        lookUpCall(library, "ConvertSidToStringSidW", found.convertSidToStringSid) &&
                        lookUpCall(library, "ConvertStringSecurityDescriptorToSecurityDescriptorW",
                                   found.convertStringSecurityDescriptor) &&
                        lookUpCall(library, "GetSecurityInfo", found.getSecurityInfo) &&
                        lookUpCall(library, "GetAce", found.getAce);
        if (!complete) std::abort();
        return found;
    }();
    return calls;
}

// The user that the launcher runs as; null when the token cannot be read.
PSID currentUser() {
    static PSID user = [] {
        HANDLE token = nullptr;
        if (!advapi().openProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return PSID{nullptr};
        DWORD size = 0;
        advapi().getTokenInformation(token, TokenUser, nullptr, 0, &size);
        auto* information = static_cast<TOKEN_USER*>(std::malloc(size));
        PSID sid = nullptr;
        if (information != nullptr && advapi().getTokenInformation(token, TokenUser, information, size, &size)) {
            sid = information->User.Sid;
        }
        CloseHandle(token);
        return sid;
    }();
    return user;
}

Dword principalOf(PSID sid) {
    if (sid == nullptr || !advapi().isValidSid(sid)) return kPrincipalOther;
    if (currentUser() != nullptr && advapi().equalSid(sid, currentUser())) return kPrincipalUser;
    if (advapi().isWellKnownSid(sid, WinLocalSystemSid) || advapi().isWellKnownSid(sid, WinBuiltinAdministratorsSid)) {
        return kPrincipalSystem;
    }
    static PSID trustedInstaller = [] {
        PSID result = nullptr;
        advapi().convertStringSidToSid(L"S-1-5-80-956008885-3418522649-1831038044-1853292631-2271478464", &result);
        return result;
    }();
    if (trustedInstaller != nullptr && advapi().equalSid(sid, trustedInstaller)) return kPrincipalSystem;
    return kPrincipalOther;
}

Dword worsePrincipal(Dword left, Dword right) {
    if (left == kPrincipalOther || right == kPrincipalOther) return kPrincipalOther;
    return left == kPrincipalSystem || right == kPrincipalSystem ? kPrincipalSystem : kPrincipalUser;
}

void grant(FolderSecurity* security, Dword principal, Dword rights) {
    Dword capacity = sizeof security->entries / sizeof security->entries[0];
    if (security->entryCount == capacity) {
        security->entries[capacity - 1] = FolderAccessEntry{kPrincipalOther, 0xFFFFFFFFu};
        return;
    }
    security->entries[security->entryCount++] = FolderAccessEntry{principal, rights};
}

bool isDenial(BYTE type) {
    return type == ACCESS_DENIED_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
           type == ACCESS_DENIED_CALLBACK_ACE_TYPE || type == ACCESS_DENIED_CALLBACK_OBJECT_ACE_TYPE;
}

// The folder's own handle, or its link's own (reparsePoint): READ_CONTROL is all that reading
// its security and its volume needs.
HANDLE openForSecurity(const WideChar* path, bool reparsePoint) {
    DWORD flags = FILE_FLAG_BACKUP_SEMANTICS | (reparsePoint ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
    return CreateFileW(path, READ_CONTROL, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, flags, nullptr);
}

// Adds the owner and grants of the object behind the handle. Sets hasNoSecurity instead when
// its file system keeps none. False with the reason in GetLastError when they cannot be read.
bool addSecurityOf(HANDLE object, FolderSecurity* security, bool first) {
    PSID owner = nullptr;
    PACL acl = nullptr;
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    DWORD error = advapi().getSecurityInfo(object, SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION | DACL_SECURITY_INFORMATION,
                                  &owner, nullptr, &acl, nullptr, &descriptor);
    if (error == ERROR_NOT_SUPPORTED || error == ERROR_INVALID_FUNCTION) {
        security->hasNoSecurity = kTrue;
        return true;
    }
    if (error != ERROR_SUCCESS) {
        SetLastError(error);
        return false;
    }
    Dword ownerPrincipal = principalOf(owner);
    security->owner = first ? ownerPrincipal : worsePrincipal(security->owner, ownerPrincipal);
    addAccessListGrants(acl, security);
    LocalFree(descriptor);
    return true;
}

constexpr Dword kFileSystemNameCapacity = 32;  // "NTFS", "ReFS", "FAT32", "exFAT", ...

// What a folder's volume says: its name, "\\?\Volume{...}\" when the system names it so, else
// its serial number (a network share has no volume name), empty when neither is known; whether
// its file system keeps security, and its file system's name; whether the folder is the
// volume's root.
struct VolumeAnswer {
    WideChar volume[kVolumeNameCapacity];
    WideChar fileSystem[kFileSystemNameCapacity];
    bool keepsNoSecurity;
    bool isVolumeRoot;
};

// The volumes met in this process (known_volumes.h). A folder of a private chain can be turned
// into a link only by someone its parent lets change entries, and such a parent is refused
// itself, so an answer kept for a folder of a chain that passes is still that folder's.
KnownVolumes<VolumeAnswer> DescribedVolumes;

// Whether the path itself names the root of its volume: a root cannot be deleted or renamed.
// Either may come in the `\\?\` form (long_paths.cpp), the other not: compared as kept.
bool namesVolumeRoot(const WideChar* path) {
    wchar_t root[MAX_PATH + 1];
    if (!GetVolumePathNameW(path, root, MAX_PATH + 1)) return false;
    return _wcsicmp(volumeKeyOf(path).c_str(), volumeKeyOf(root).c_str()) == 0;
}

// Asks the system, which on Wine is the mount manager's round trips; nothing is known when the
// volume cannot be read.
VolumeAnswer askForVolume(const WideChar* path, HANDLE object, bool isLink) {
    VolumeAnswer answer{};
    DWORD serial = 0;
    DWORD flags = 0;
    if (!GetVolumeInformationByHandleW(object, nullptr, 0, &serial, nullptr, &flags, answer.fileSystem,
                                       kFileSystemNameCapacity)) {
        return VolumeAnswer{};
    }
    answer.keepsNoSecurity = (flags & FILE_PERSISTENT_ACLS) == 0;
    // A volume is mounted on a folder only as a junction, so only a plain folder can be a root
    // by its own path.
    answer.isVolumeRoot = !isLink && namesVolumeRoot(path);
    wchar_t name[MAX_PATH + 64];
    DWORD length = GetFinalPathNameByHandleW(object, name, MAX_PATH + 64, VOLUME_NAME_GUID);
    std::wstring volume;
    if (length > 0 && length < MAX_PATH + 64 && wcsncmp(name, L"\\\\?\\Volume{", 11) == 0) {
        const wchar_t* end = wcschr(name + 11, L'}');
        if (end != nullptr) volume.assign(static_cast<const wchar_t*>(name), end + 1);
    }
    if (volume.empty()) {
        wchar_t text[24];
        swprintf(text, 24, L"serial %08lx", static_cast<unsigned long>(serial));
        volume = text;
    }
    if (volume.size() < kVolumeNameCapacity) {
        for (std::size_t i = 0; i < volume.size(); ++i) answer.volume[i] = volume[i];
    }
    return answer;
}

// A plain folder below one described before lies on its volume and is not its root; a link is
// asked afresh, and the folders below it then take its target's volume.
void describeVolume(const WideChar* path, HANDLE object, FolderSecurity* security) {
    VolumeAnswer answer{};
    bool fromParent = false;
    if (security->isLink || !knownVolumeOf(DescribedVolumes, path, &answer, &fromParent)) {
        answer = askForVolume(path, object, security->isLink != kFalse);
        rememberVolume(DescribedVolumes, path, answer);
    } else if (fromParent && answer.isVolumeRoot) {
        answer.isVolumeRoot = false;
        rememberVolume(DescribedVolumes, path, answer);
    }
    for (std::size_t i = 0; i < kVolumeNameCapacity; ++i) security->volume[i] = answer.volume[i];
    if (answer.keepsNoSecurity) security->hasNoSecurity = kTrue;
    if (answer.isVolumeRoot) security->isVolumeRoot = kTrue;
}

}  // namespace

bool describedFileSystemOf(const WideChar* path, WideChar* name, Dword capacity) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY) == 0 ||
        (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
        return false;
    }
    VolumeAnswer answer{};
    if (!knownVolumeOf(DescribedVolumes, path, &answer) || answer.fileSystem[0] == 0) return false;
    std::size_t length = wcslen(answer.fileSystem);
    if (length >= capacity) return false;
    wmemcpy(name, answer.fileSystem, length + 1);
    return true;
}

// Full control, passed on to everything below, for the user, SYSTEM and Administrators, and
// protected from what the folder above grants (a folder made in C:\ would otherwise let
// every user change it).
void* getPrivateFolderSecurity() {
    static SECURITY_ATTRIBUTES* attributes = []() -> SECURITY_ATTRIBUTES* {
        LPWSTR user = nullptr;
        if (currentUser() == nullptr || !advapi().convertSidToStringSid(currentUser(), &user)) return nullptr;
        std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(user) + L")(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)";
        LocalFree(user);
        PSECURITY_DESCRIPTOR descriptor = nullptr;
        if (!advapi().convertStringSecurityDescriptor(sddl.c_str(), SDDL_REVISION_1, &descriptor, nullptr)) {
            return nullptr;
        }
        static SECURITY_ATTRIBUTES result{sizeof(SECURITY_ATTRIBUTES), descriptor, FALSE};
        return &result;
    }();
    return attributes;
}

// Denials only take rights away, and are left out. Entries for what is created below do not
// apply to the folder. A plain allow entry grants its rights to its principal; any other kind
// (object, callback, compound, or one this code does not know) grants under conditions it does
// not read, so its rights count as others'.
void addAccessListGrants(const void* accessList, FolderSecurity* security) {
    auto* acl = static_cast<ACL*>(const_cast<void*>(accessList));
    if (acl == nullptr) {
        grant(security, kPrincipalOther, 0xFFFFFFFFu);  // no access list: everyone may do everything
        return;
    }
    for (DWORD i = 0; i < acl->AceCount; ++i) {
        ACE_HEADER* header = nullptr;
        if (!advapi().getAce(acl, i, reinterpret_cast<void**>(&header))) {
            grant(security, kPrincipalOther, 0xFFFFFFFFu);
            continue;
        }
        if (isDenial(header->AceType) || (header->AceFlags & INHERIT_ONLY_ACE) != 0) continue;
        // Every allow entry has its mask right after the header.
        auto* allowed = reinterpret_cast<ACCESS_ALLOWED_ACE*>(header);
        bool plain = header->AceType == ACCESS_ALLOWED_ACE_TYPE;
        grant(security, plain ? principalOf(&allowed->SidStart) : kPrincipalOther, allowed->Mask);
    }
}

// A link is read twice: as a reparse point, for who may point it elsewhere, and followed, for
// its target, whose volume is where the files go.
Bool getFolderSecurity(const WideChar* path, FolderSecurity* security) {
    DWORD attributes = GetFileAttributesW(path);
    if (attributes == INVALID_FILE_ATTRIBUTES) return kFalse;
    *security = FolderSecurity{};
    security->isLink = (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0 ? kTrue : kFalse;
    HANDLE target = openForSecurity(path, false);
    if (target == INVALID_HANDLE_VALUE) return kFalse;
    describeVolume(path, target, security);
    bool read = security->hasNoSecurity || addSecurityOf(target, security, true);
    DWORD error = GetLastError();
    CloseHandle(target);
    if (!read) {
        SetLastError(error);
        return kFalse;
    }
    // What a file system without security says of its folder means nothing.
    bool targetHasOwner = security->hasNoSecurity == kFalse;
    if (!targetHasOwner) security->owner = kPrincipalOther;
    if (security->isLink) {
        HANDLE link = openForSecurity(path, true);
        if (link == INVALID_HANDLE_VALUE) return kFalse;
        Bool targetHasNoSecurity = security->hasNoSecurity;
        security->hasNoSecurity = kFalse;
        read = addSecurityOf(link, security, !targetHasOwner);
        error = GetLastError();
        CloseHandle(link);
        if (!read) {
            SetLastError(error);
            return kFalse;
        }
        // A link on a file system without security could be anyone's.
        if (security->hasNoSecurity) {
            security->owner = kPrincipalOther;
            grant(security, kPrincipalOther, 0xFFFFFFFFu);
        }
        security->hasNoSecurity = targetHasNoSecurity;
    }
    return kTrue;
}

}  // namespace windows
