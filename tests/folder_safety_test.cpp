// Which target folders are trusted, decided from the platform's description of each folder.
#include "support/folder_safety.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/archive_unpacker.h"
#include "launcher/payload_stream.h"
#include "support/directory_creation.h"
#include "tests/archive_builder.h"
#include "tests/recording_platform.h"

namespace {

FolderSecurity describe(Dword owner, std::vector<FolderAccessEntry> entries) {
    FolderSecurity security{};
    security.owner = owner;
    for (const FolderAccessEntry& entry : entries) security.entries[security.entryCount++] = entry;
    return security;
}

TEST(FolderSafety, EachFolderIsJudgedByItsOwnerAndWhatOthersMayDo) {
    const Dword addOnly = win::kFileAddFile | win::kFileAddSubdirectory;
    const struct {
        const char* what;
        FolderSecurity security;
        bool privateAbove;   // as a folder above the target
        bool privateTarget;  // as the target itself
    } cases[] = {
        {"the user's own", describe(kPrincipalUser, {{kPrincipalUser, 0x1F01FF}}), true, true},
        {"the system's, others may read", describe(kPrincipalSystem, {{kPrincipalOther, 0x1200A9}}), true, true},
        {"owned by someone else", describe(kPrincipalOther, {}), false, false},
        {"others may add (/tmp, C:\\)", describe(kPrincipalSystem, {{kPrincipalOther, addOnly}}), true, false},
        {"others may remove entries", describe(kPrincipalUser, {{kPrincipalOther, win::kFileDeleteChild}}), false, false},
        {"others may change its rights", describe(kPrincipalUser, {{kPrincipalOther, win::kWriteDac}}), false, false},
        {"others may take it over", describe(kPrincipalUser, {{kPrincipalOther, win::kWriteOwner}}), false, false},
        {"others may rename it", describe(kPrincipalUser, {{kPrincipalOther, win::kDelete}}), false, false},
        {"others may write (generic)", describe(kPrincipalUser, {{kPrincipalOther, win::kGenericWrite}}), false, false},
        {"others may do anything", describe(kPrincipalUser, {{kPrincipalOther, win::kGenericAll}}), false, false},
        {"the system may do anything", describe(kPrincipalUser, {{kPrincipalSystem, 0xFFFFFFFFu}}), true, true},
        {"no access list", describe(kPrincipalUser, {{kPrincipalOther, 0xFFFFFFFFu}}), false, false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(folderIsPrivate(c.security, false), c.privateAbove) << c.what;
        EXPECT_EQ(folderIsPrivate(c.security, true), c.privateTarget) << c.what;
    }
}

std::vector<std::string> Asked;
std::string SharedAt;   // the folder described as someone else's
std::string MissingFrom;  // folders from this one down do not exist
Dword FailureCode = win::kErrorFileNotFound;

Bool describedFolder(const WideChar* path, FolderSecurity* security) {
    std::string name = narrow(path);
    Asked.push_back(name);
    if (!MissingFrom.empty() && name.rfind(MissingFrom, 0) == 0) return kFalse;
    *security = describe(name == SharedAt ? kPrincipalOther : kPrincipalUser, {});
    return kTrue;
}

class FolderChainTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        Asked.clear();
        SharedAt.clear();
        MissingFrom.clear();
        FailureCode = win::kErrorFileNotFound;
        os.GetFolderSecurity = describedFolder;
        os.GetLastError = [] { return FailureCode; };
    }
};

TEST_F(FolderChainTest, FoldersAreExaminedFromTheTopDown) {
#ifdef _WIN32
    const std::vector<std::string> all = {"C:\\", "C:\\a", "C:\\a\\b", "C:\\a\\b\\c"};
    const WideChar* target = L"C:\\a\\b\\c\\";
    const std::vector<std::string> unc = {"\\\\srv\\share\\", "\\\\srv\\share\\x"};
    EXPECT_EQ(examineFolderChain(L"\\\\srv\\share\\x"), FolderChain::Private);
    EXPECT_EQ(Asked, unc);
    Asked.clear();
#else
    const std::vector<std::string> all = {"/", "/a", "/a/b", "/a/b/c"};
    const WideChar* target = u"/a/b/c/";
#endif
    EXPECT_EQ(examineFolderChain(target), FolderChain::Private);
    EXPECT_EQ(Asked, all);

    Asked.clear();
    SharedAt = all[2];
    EXPECT_EQ(examineFolderChain(target), FolderChain::Shared);
    EXPECT_EQ(Asked, std::vector<std::string>(all.begin(), all.begin() + 3)) << "stops at the first shared one";

    Asked.clear();
    SharedAt.clear();
    MissingFrom = all[2];
    EXPECT_EQ(examineFolderChain(target), FolderChain::Missing);
    EXPECT_EQ(Asked, std::vector<std::string>(all.begin(), all.begin() + 3)) << "stops at the first missing one";

    FailureCode = win::kErrorAccessDenied;
    EXPECT_EQ(examineFolderChain(target), FolderChain::Shared) << "a folder that cannot be examined is not trusted";
}

// The unpacker consults the chain before it checks or writes anything.
class GuardedUnpackTest : public FolderChainTest {
protected:
    void SetUp() override {
        FolderChainTest::SetUp();
        ApplicationPath.text[0] = 0;
        forgetCreatedDirectories();
        block = attachedBlock(zstdFrame(archiveEntry({"app", "contents"}) + endMarker()));
    }
    void TearDown() override {
        forgetCreatedDirectories();
        FolderChainTest::TearDown();
    }
    void unpack(const std::basic_string<WideChar>& target) {
        openPayloadFrom(reinterpret_cast<const unsigned char*>(block.data()), block.size());
        unpackArchive(target.c_str());
        closePayload();
    }
    std::string block;
};
using GuardedUnpackDeathTest = GuardedUnpackTest;

TEST_F(GuardedUnpackDeathTest, SharedFolderStopsTheStartBeforeAnyFileIsTouched) {
    std::basic_string<WideChar> target = makeScratchDirectory("guarded");
    SharedAt = narrow(target.c_str());
    os.CreateFileW = [](const WideChar* path, Dword, Dword, void*, Dword, Dword, Handle) -> Handle {
        std::fprintf(stderr, "opened %s\n", narrow(path).c_str());
        return kInvalidHandle;
    };
    // On Windows the death test runs in a new process with a scratch folder of its own.
    EXPECT_EXIT(unpack(target), testing::ExitedWithCode(2),
                "^" + literalPattern("Error, failed to open '") + ".+guarded.+" +
                    literalPattern(nativeNarrow("/app") + "' for writing.") + "\n$");
}

std::vector<void*> CreatedWith;
TEST_F(GuardedUnpackTest, MissingTargetIsCreatedPrivatelyThenExamined) {
    std::basic_string<WideChar> target = makeScratchDirectory("created") + native("/new");
    os.GetFolderSecurity = PlatformTest::real().GetFolderSecurity;
    os.GetLastError = PlatformTest::real().GetLastError;
    CreatedWith.clear();
    os.CreateDirectoryW = [](const WideChar* path, void* security) {
        CreatedWith.push_back(security);
        return PlatformTest::real().CreateDirectoryW(path, security);
    };
    unpack(target);
    ASSERT_EQ(CreatedWith.size(), 1u);
    EXPECT_NE(CreatedWith[0], nullptr) << "not left to inherit what the folder above grants";
    EXPECT_EQ(CreatedWith[0], os.GetPrivateFolderSecurity());
    EXPECT_EQ(readWholeFile(target + native("/app")), "contents");
}

TEST_F(GuardedUnpackDeathTest, NoPrivateSecurityMeansNoFolder) {
    std::basic_string<WideChar> target = makeScratchDirectory("unsecured") + native("/new");
    os.GetFolderSecurity = PlatformTest::real().GetFolderSecurity;
    os.GetLastError = PlatformTest::real().GetLastError;
    os.GetPrivateFolderSecurity = []() -> void* { return nullptr; };
    os.CreateDirectoryW = [](const WideChar*, void*) -> Bool { std::abort(); };
    EXPECT_EXIT(unpack(target), testing::ExitedWithCode(2), "^Error, failed to open '.+' for writing\\.\n$");
}

}  // namespace
