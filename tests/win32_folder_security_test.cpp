// What Windows itself says about folders: their owners and access lists, read through the
// platform layer, and judged as the launcher judges them.
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <cstdio>
#include <string>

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
    ASSERT_TRUE(os.CreateDirectoryW(folder.c_str(), os.GetPrivateFolderSecurity()));
    FolderSecurity security{};
    ASSERT_TRUE(os.GetFolderSecurity(folder.c_str(), &security));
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
        ASSERT_TRUE(os.GetFolderSecurity(folder.c_str(), &security));
        describeForTheLog(narrow(c.sddl).c_str(), security);
        EXPECT_EQ(folderIsPrivate(security, false), c.privateAbove) << narrow(c.sddl);
        EXPECT_EQ(folderIsPrivate(security, true), c.privateTarget) << narrow(c.sddl);
    }
}

}  // namespace
