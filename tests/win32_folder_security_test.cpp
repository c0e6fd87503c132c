// What Windows itself says about folders: their owners and access lists, read through the
// platform layer, and judged as the launcher judges them.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "platform/win32/windows_layer.h"
#include "support/folder_safety.h"
#include "tests/recording_platform.h"

namespace {

void describeForTheLog(const char* what, const FolderSecurity& security) {
    std::printf("%s: owner %lu, %lu entries:", what, static_cast<unsigned long>(security.owner),
                static_cast<unsigned long>(security.entryCount));
    for (Dword i = 0; i < security.entryCount; ++i) {
        std::printf(" [%lu %#lx]", static_cast<unsigned long>(security.entries[i].principal),
                    static_cast<unsigned long>(security.entries[i].rights));
    }
    std::printf("\n");
}

bool giveAccessList(const std::wstring& path, const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR descriptor = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &descriptor, nullptr)) return false;
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    GetSecurityDescriptorDacl(descriptor, &present, &acl, &defaulted);
    DWORD error = SetNamedSecurityInfoW(const_cast<wchar_t*>(path.c_str()), SE_FILE_OBJECT,
                                        DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                        nullptr, acl, nullptr);
    LocalFree(descriptor);
    return error == ERROR_SUCCESS;
}

TEST(Win32FolderSecurity, FolderMadePrivateIsTheUsersAlone) {
    std::wstring folder = makeScratchDirectory("private") + L"\\made";
    ASSERT_TRUE(os.CreateDirectoryW(folder.c_str(), os.getPrivateFolderSecurity()));
    FolderSecurity security{};
    ASSERT_TRUE(os.getFolderSecurity(folder.c_str(), &security));
    describeForTheLog("made private", security);
    EXPECT_NE(security.owner, static_cast<Dword>(kPrincipalOther));
    EXPECT_TRUE(folderIsPrivate(security, true));
    for (Dword i = 0; i < security.entryCount; ++i) EXPECT_NE(security.entries[i].principal, static_cast<Dword>(kPrincipalOther));
}

TEST(Win32FolderSecurity, AccessListsAreReadAsWindowsGrantsThem) {
    const struct {
        const wchar_t* sddl;
        bool privateAbove;
        bool privateTarget;
    } cases[] = {
        // Wine keeps no access list of its own: it derives one from the Unix mode, so only
        // these two survive there. Windows keeps the finer ones (add only, delete entries),
        // whose verdicts the platform-neutral tests cover.
        {L"D:P(A;OICI;FA;;;SY)(A;OICI;FA;;;BA)", true, true},
        {L"D:P(A;OICI;FA;;;WD)", false, false},  // everyone may do everything
    };
    std::wstring base = makeScratchDirectory("acl");
    int n = 0;
    for (const auto& c : cases) {
        std::wstring folder = base + L"\\" + std::to_wstring(++n);
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
        if (!giveAccessList(folder, c.sddl)) GTEST_SKIP() << "access lists cannot be set here";
        FolderSecurity security{};
        ASSERT_TRUE(os.getFolderSecurity(folder.c_str(), &security));
        describeForTheLog(narrow(c.sddl).c_str(), security);
        EXPECT_EQ(folderIsPrivate(security, false), c.privateAbove) << narrow(c.sddl);
        EXPECT_EQ(folderIsPrivate(security, true), c.privateTarget) << narrow(c.sddl);
    }
}

// The current user's SID, from the token.
std::vector<unsigned char> currentUserSid() {
    HANDLE token = nullptr;
    std::vector<unsigned char> sid;
    if (!OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY, &token)) return sid;
    unsigned char buffer[256];
    DWORD size = 0;
    if (GetTokenInformation(token, TokenUser, buffer, sizeof buffer, &size)) {
        PSID user = reinterpret_cast<TOKEN_USER*>(buffer)->User.Sid;
        sid.assign(static_cast<unsigned char*>(user), static_cast<unsigned char*>(user) + GetLengthSid(user));
    }
    CloseHandle(token);
    return sid;
}

// One access entry as the system stores it: header, mask, for the object kinds a flags word
// (no object types follow when it is 0), then the SID.
std::vector<unsigned char> accessEntry(BYTE type, BYTE flags, DWORD mask, const std::vector<unsigned char>& sid) {
    bool object = type == ACCESS_ALLOWED_OBJECT_ACE_TYPE || type == ACCESS_DENIED_OBJECT_ACE_TYPE ||
                  type == ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE;
    std::vector<unsigned char> entry(sizeof(ACE_HEADER) + sizeof(DWORD) + (object ? sizeof(DWORD) : 0));
    entry.insert(entry.end(), sid.begin(), sid.end());
    auto* header = reinterpret_cast<ACE_HEADER*>(entry.data());
    header->AceType = type;
    header->AceFlags = flags;
    header->AceSize = static_cast<WORD>(entry.size());
    std::memcpy(entry.data() + sizeof(ACE_HEADER), &mask, sizeof mask);
    return entry;
}

// Every kind of allow entry but the plain one grants on conditions the launcher does not read:
// its rights count as others', even when it names the user.
TEST(Win32FolderSecurity, AllowEntriesOfOtherKindsCountAsOthers) {
    std::vector<unsigned char> user = currentUserSid();
    ASSERT_FALSE(user.empty());
    const DWORD everything = 0x1F01FF;
    const struct {
        const char* what;
        BYTE type;
        BYTE flags;
        Dword principal;  // kPrincipalOther + 1: no grant at all
    } cases[] = {
        {"plain allow", ACCESS_ALLOWED_ACE_TYPE, 0, kPrincipalUser},
        {"object allow", ACCESS_ALLOWED_OBJECT_ACE_TYPE, 0, kPrincipalOther},
        {"callback allow", ACCESS_ALLOWED_CALLBACK_ACE_TYPE, 0, kPrincipalOther},
        {"callback object allow", ACCESS_ALLOWED_CALLBACK_OBJECT_ACE_TYPE, 0, kPrincipalOther},
        {"compound allow", ACCESS_ALLOWED_COMPOUND_ACE_TYPE, 0, kPrincipalOther},
        {"a kind not known yet", 0x30, 0, kPrincipalOther},
        {"denial", ACCESS_DENIED_ACE_TYPE, 0, kPrincipalOther + 1},
        {"callback denial", ACCESS_DENIED_CALLBACK_ACE_TYPE, 0, kPrincipalOther + 1},
        {"plain allow for what is created below", ACCESS_ALLOWED_ACE_TYPE, OBJECT_INHERIT_ACE | INHERIT_ONLY_ACE,
         kPrincipalOther + 1},
        {"object allow for what is created below", ACCESS_ALLOWED_OBJECT_ACE_TYPE, CONTAINER_INHERIT_ACE | INHERIT_ONLY_ACE,
         kPrincipalOther + 1},
    };
    for (const auto& c : cases) {
        std::vector<unsigned char> entry = accessEntry(c.type, c.flags, everything, user);
        std::vector<unsigned char> list(sizeof(ACL) + entry.size());
        auto* acl = reinterpret_cast<ACL*>(list.data());
        // Built by hand: the system's calls refuse kinds they do not know.
        acl->AclRevision = ACL_REVISION_DS;
        acl->AclSize = static_cast<WORD>(list.size());
        acl->AceCount = 1;
        std::memcpy(list.data() + sizeof(ACL), entry.data(), entry.size());
        FolderSecurity security{};
        security.owner = kPrincipalUser;
        windows::addAccessListGrants(acl, &security);
        if (c.principal > kPrincipalOther) {
            EXPECT_EQ(security.entryCount, 0u) << c.what;
            continue;
        }
        ASSERT_EQ(security.entryCount, 1u) << c.what;
        EXPECT_EQ(security.entries[0].principal, c.principal) << c.what;
        EXPECT_EQ(security.entries[0].rights, everything) << c.what;
        EXPECT_EQ(folderIsPrivate(security, true), c.principal != kPrincipalOther) << c.what;
    }
    FolderSecurity security{};
    windows::addAccessListGrants(nullptr, &security);
    EXPECT_FALSE(folderIsPrivate(security, false)) << "no access list";
}

// A real volume, as the layer names it: a root is known as one, and the folders of one volume
// share its name.
TEST(Win32FolderSecurity, VolumesAndRootsAreNamed) {
    std::wstring folder = makeScratchDirectory("volume");
    FolderSecurity inside{};
    ASSERT_TRUE(os.getFolderSecurity(folder.c_str(), &inside));
    EXPECT_FALSE(inside.isVolumeRoot);
    EXPECT_FALSE(inside.hasNoSecurity) << "the test's drive keeps security";
    EXPECT_NE(inside.volume[0], 0) << "the volume is named";
    std::wstring root = folder.substr(0, 3);
    FolderSecurity top{};
    ASSERT_TRUE(os.getFolderSecurity(root.c_str(), &top));
    describeForTheLog(narrow(root.c_str()).c_str(), top);
    EXPECT_TRUE(top.isVolumeRoot || top.isLink) << narrow(root.c_str());
    EXPECT_EQ(narrow(top.volume), narrow(inside.volume));
}

// A link is read as a reparse point for who may point it elsewhere, and followed for its target.
// Wine keeps no security of a link's own (it reads the target's), so only what it keeps is checked
// there: the link is known as one and its target's volume and grants are given.
TEST(Win32FolderSecurity, LinksAreKnownAndTheirTargetsRead) {
    std::wstring base = makeScratchDirectory("link");
    std::wstring target = base + L"\\target";
    std::wstring link = base + L"\\link";
    ASSERT_TRUE(os.CreateDirectoryW(target.c_str(), os.getPrivateFolderSecurity()));
    // Wine answers yes and makes nothing.
    if (!CreateSymbolicLinkW(link.c_str(), target.c_str(), SYMBOLIC_LINK_FLAG_DIRECTORY | 0x2) ||
        GetFileAttributesW(link.c_str()) == INVALID_FILE_ATTRIBUTES) {
        GTEST_SKIP() << "no symbolic links here";
    }
    FolderSecurity security{};
    ASSERT_TRUE(os.getFolderSecurity(link.c_str(), &security));
    describeForTheLog("link", security);
    EXPECT_TRUE(security.isLink);
    EXPECT_FALSE(security.isVolumeRoot);
    FolderSecurity targetSecurity{};
    ASSERT_TRUE(os.getFolderSecurity(target.c_str(), &targetSecurity));
    EXPECT_EQ(narrow(security.volume), narrow(targetSecurity.volume));
    EXPECT_TRUE(folderIsPrivate(security, true)) << "a private link to a private folder";
}

}  // namespace
