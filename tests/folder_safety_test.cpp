// Which target folders are trusted, decided from the platform's description of each folder.
#include "support/folder_safety.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "launcher/archive_unpacker.h"
#include "launcher/payload_stream.h"
#include "support/directory_creation.h"
#include "support/own_executable_path.h"
#include "tests/archive_builder.h"
#include "tests/recording_platform.h"

namespace {

FolderSecurity describe(Dword owner, std::vector<FolderAccessEntry> entries) {
    FolderSecurity security{};
    security.owner = owner;
    for (const FolderAccessEntry& entry : entries) security.entries[security.entryCount++] = entry;
    return security;
}

// What a fresh NTFS data drive grants Authenticated Users on its root: Modify.
constexpr Dword kModify = 0x1301BF;

FolderSecurity asRoot(FolderSecurity security) {
    security.isVolumeRoot = kTrue;
    return security;
}

FolderSecurity asLink(FolderSecurity security) {
    security.isLink = kTrue;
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
        {"a root others may modify (a data drive)", asRoot(describe(kPrincipalSystem, {{kPrincipalOther, kModify}})),
         true, false},
        {"a root others may rename", asRoot(describe(kPrincipalSystem, {{kPrincipalOther, win::kDelete}})), true, true},
        {"a root others may change the rights of", asRoot(describe(kPrincipalSystem, {{kPrincipalOther, win::kWriteDac}})),
         false, false},
        {"a link to a root others may rename", asLink(asRoot(describe(kPrincipalSystem, {{kPrincipalOther, win::kDelete}}))),
         false, false},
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
        os.getFolderSecurity = describedFolder;
        os.GetLastError = [] { return FailureCode; };
    }
};

TEST_F(FolderChainTest, FoldersAreExaminedFromTheTopDown) {
#ifdef _WIN32
    const std::vector<std::string> all = {"C:\\", "C:\\a", "C:\\a\\b", "C:\\a\\b\\c"};
    const WideChar* target = L"C:\\a\\b\\c\\";
    const std::vector<std::string> unc = {"\\\\srv\\share\\", "\\\\srv\\share\\x"};
    EXPECT_EQ(examineFolderChain(L"\\\\srv\\share\\x").chain, FolderChain::Private);
    EXPECT_EQ(Asked, unc);
    Asked.clear();
    // The `\\?\` form: its root is the drive's, or the share's after "UNC\".
    const struct {
        const wchar_t* path;
        std::vector<std::string> asked;
    } prefixed[] = {
        {L"\\\\?\\C:\\a\\b", {"\\\\?\\C:\\", "\\\\?\\C:\\a", "\\\\?\\C:\\a\\b"}},
        {L"\\\\?\\UNC\\srv\\share\\x\\y", {"\\\\?\\UNC\\srv\\share\\", "\\\\?\\UNC\\srv\\share\\x",
                                          "\\\\?\\UNC\\srv\\share\\x\\y"}},
        {L"\\\\?\\unc\\srv\\share", {"\\\\?\\unc\\srv\\share"}},
    };
    for (const auto& c : prefixed) {
        EXPECT_EQ(examineFolderChain(c.path).chain, FolderChain::Private) << narrow(c.path);
        EXPECT_EQ(Asked, c.asked) << narrow(c.path);
        Asked.clear();
    }
#else
    const std::vector<std::string> all = {"/", "/a", "/a/b", "/a/b/c"};
    const WideChar* target = u"/a/b/c/";
#endif
    EXPECT_EQ(examineFolderChain(target).chain, FolderChain::Private);
    EXPECT_EQ(Asked, all);

    Asked.clear();
    SharedAt = all[2];
    EXPECT_EQ(examineFolderChain(target).chain, FolderChain::Shared);
    EXPECT_EQ(Asked, std::vector<std::string>(all.begin(), all.begin() + 3)) << "stops at the first shared one";

    Asked.clear();
    SharedAt.clear();
    MissingFrom = all[2];
    EXPECT_EQ(examineFolderChain(target).chain, FolderChain::Missing);
    EXPECT_EQ(Asked, std::vector<std::string>(all.begin(), all.begin() + 3)) << "stops at the first missing one";

    FailureCode = win::kErrorAccessDenied;
    EXPECT_EQ(examineFolderChain(target).chain, FolderChain::Shared) << "a folder that cannot be examined is not trusted";
}

// Folders as real volumes give them: roots, file systems without security, links. Each case
// describes a chain from the root down to the target; the launcher lies on volume "L" (or
// cannot be described).
FolderSecurity onVolume(FolderSecurity security, const char* volume) {
    for (std::size_t i = 0; volume[i] != 0; ++i) security.volume[i] = static_cast<WideChar>(volume[i]);
    return security;
}
// As the Windows layer describes a folder on FAT: owner and grants say nothing.
FolderSecurity withoutSecurity(const char* volume) {
    FolderSecurity security = onVolume(describe(kPrincipalOther, {{kPrincipalOther, 0xFFFFFFFFu}}), volume);
    security.hasNoSecurity = kTrue;
    return security;
}
// A junction on NTFS into a folder without security: only the link's own owner and grants.
FolderSecurity linkIntoNoSecurity(FolderSecurity own, const char* volume) {
    FolderSecurity security = asLink(onVolume(own, volume));
    security.hasNoSecurity = kTrue;
    return security;
}
FolderSecurity usersOwn(const char* volume) {
    return onVolume(describe(kPrincipalUser, {{kPrincipalUser, 0x1F01FF}, {kPrincipalSystem, 0x1F01FF}}), volume);
}

std::vector<FolderSecurity> Chain;
std::vector<std::string> ChainPaths;
const char* LaunchersVolume = nullptr;

Bool describedChain(const WideChar* path, FolderSecurity* security) {
    std::string name = narrow(path);
    if (name == narrow(getOwnExecutablePath())) {
        if (LaunchersVolume == nullptr) return kFalse;
        *security = usersOwn(LaunchersVolume);
        return kTrue;
    }
    for (std::size_t i = 0; i < ChainPaths.size(); ++i) {
        if (ChainPaths[i] == name) {
            *security = Chain[i];
            return kTrue;
        }
    }
    return kFalse;
}

TEST_F(FolderChainTest, RootsFileSystemsWithoutSecurityAndLinks) {
#ifdef _WIN32
    const std::vector<std::basic_string<WideChar>> paths = {L"D:\\", L"D:\\a", L"D:\\a\\b"};
#else
    const std::vector<std::basic_string<WideChar>> paths = {u"/", u"/a", u"/a/b"};
#endif
    const FolderSecurity dataRoot = asRoot(onVolume(describe(kPrincipalSystem, {{kPrincipalOther, kModify}}), "D"));
    const FolderSecurity othersMayModify = onVolume(describe(kPrincipalUser, {{kPrincipalOther, kModify}}), "D");
    const FolderSecurity othersMayRepoint =
        describe(kPrincipalUser, {{kPrincipalUser, 0x1F01FF}, {kPrincipalOther, win::kWriteDac | win::kDelete}});
    const FolderSecurity privateLink = describe(kPrincipalUser, {{kPrincipalUser, 0x1F01FF}});
    // The Windows layer gives a link the worse owner and the grants of both the link and its target.
    const FolderSecurity privateLinkSharedTarget =
        asLink(onVolume(describe(kPrincipalUser, {{kPrincipalUser, 0x1F01FF}, {kPrincipalOther, kModify}}), "D"));
    const FolderSecurity sharedLinkPrivateTarget =
        asLink(onVolume(describe(kPrincipalOther, {{kPrincipalUser, 0x1F01FF}}), "D"));
    // An object or callback allow entry, whoever it names, counts as others'.
    const FolderSecurity unknownAllowKind = onVolume(describe(kPrincipalUser, {{kPrincipalOther, win::kFileAddFile}}), "D");
    const struct {
        const char* what;
        std::vector<FolderSecurity> chain;  // from the root down; the last is the target
        const char* launchersVolume;
        FolderChain verdict;
        FolderRefusal refusal;
        std::size_t refusedAt;  // index in the chain, when refused
    } cases[] = {
        {"a data drive's root lets others delete it", {dataRoot, usersOwn("D"), usersOwn("D")}, "L",
         FolderChain::Private, FolderRefusal::None, 0},
        {"the same rights below the root", {dataRoot, othersMayModify, usersOwn("D")}, "L", FolderChain::Shared,
         FolderRefusal::ChangeableByOthers, 1},
        {"a data drive's root as the target takes others' files", {dataRoot}, "L", FolderChain::Shared,
         FolderRefusal::ChangeableByOthers, 0},
        {"FAT on the launcher's volume", {withoutSecurity("L"), withoutSecurity("L"), withoutSecurity("L")}, "L",
         FolderChain::Private, FolderRefusal::None, 0},
        {"FAT on another volume", {withoutSecurity("F"), withoutSecurity("F"), withoutSecurity("F")}, "L",
         FolderChain::Shared, FolderRefusal::NoSecurityAway, 0},
        {"FAT, the launcher's volume unknown", {withoutSecurity("L"), withoutSecurity("L")}, nullptr,
         FolderChain::Shared, FolderRefusal::NoSecurityAway, 0},
        {"a private junction into FAT on the launcher's volume",
         {usersOwn("C"), linkIntoNoSecurity(privateLink, "L"), withoutSecurity("L")}, "L", FolderChain::Private,
         FolderRefusal::None, 0},
        {"a junction others may re-point, into FAT on the launcher's volume",
         {usersOwn("C"), linkIntoNoSecurity(othersMayRepoint, "L"), withoutSecurity("L")}, "L", FolderChain::Shared,
         FolderRefusal::ChangeableByOthers, 1},
        {"a private junction into FAT on another volume",
         {usersOwn("C"), linkIntoNoSecurity(privateLink, "F"), withoutSecurity("F")}, "L", FolderChain::Shared,
         FolderRefusal::NoSecurityAway, 1},
        {"a private link to a shared target", {usersOwn("D"), privateLinkSharedTarget, usersOwn("D")}, "L",
         FolderChain::Shared, FolderRefusal::ChangeableByOthers, 1},
        {"a shared link to a private target", {usersOwn("D"), sharedLinkPrivateTarget, usersOwn("D")}, "L",
         FolderChain::Shared, FolderRefusal::ChangeableByOthers, 1},
        {"an allow entry of an unknown kind on the target", {usersOwn("D"), usersOwn("D"), unknownAllowKind}, "L",
         FolderChain::Shared, FolderRefusal::ChangeableByOthers, 2},
    };
    os.getFolderSecurity = describedChain;
    for (const auto& c : cases) {
        Chain = c.chain;
        ChainPaths.clear();
        for (std::size_t i = 0; i < c.chain.size(); ++i) ChainPaths.push_back(narrow(paths[i].c_str()));
        LaunchersVolume = c.launchersVolume;
        const std::basic_string<WideChar>& target = paths[c.chain.size() - 1];
        FolderChainVerdict verdict = examineFolderChain(target.c_str());
        EXPECT_EQ(verdict.chain, c.verdict) << c.what;
        EXPECT_EQ(verdict.refusal, c.refusal) << c.what;
        if (c.verdict == FolderChain::Shared) {
            std::basic_string<WideChar> refused = target.substr(0, verdict.folderLength);
            EXPECT_EQ(narrow(refused.c_str()), ChainPaths[c.refusedAt]) << c.what;
        }
    }
}

TEST(FolderSafety, RefusalLineNamesTheFolderAndTheReason) {
    const std::basic_string<WideChar> path = native("/cache/app/1.0");
    const std::size_t folder = native("/cache/app").size();
    const struct {
        FolderChainVerdict verdict;
        std::string line;
    } cases[] = {
        {{FolderChain::Shared, FolderRefusal::ChangeableByOthers, folder, 0},
         "The folder '" + nativeNarrow("/cache/app") + "' can be changed by other users."},
        {{FolderChain::Shared, FolderRefusal::NoSecurityAway, path.size(), 0},
         "The folder '" + nativeNarrow("/cache/app/1.0") +
             "' is on a file system without security, away from the launcher."},
        {{FolderChain::Shared, FolderRefusal::NotExamined, folder, win::kErrorAccessDenied},
         "The folder '" + nativeNarrow("/cache/app") + "' could not be examined ([Error 5] "},
    };
    for (const auto& c : cases) {
        std::string line = narrow(folderRefusalLine(path.c_str(), c.verdict));
        EXPECT_EQ(line.substr(0, c.line.size()), c.line);
        EXPECT_EQ(line.back(), c.verdict.refusal == FolderRefusal::NotExamined ? ')' : '.') << line;
    }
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
                    literalPattern(nativeNarrow("/app") + "' for writing.") + "\n" +
                    literalPattern("The folder '") + ".+guarded.+" +
                    literalPattern("' can be changed by other users.") + "\n$");
}

std::vector<void*> CreatedWith;
TEST_F(GuardedUnpackTest, MissingTargetIsCreatedPrivatelyThenExamined) {
    std::basic_string<WideChar> target = makeScratchDirectory("created") + native("/new");
    os.getFolderSecurity = PlatformTest::real().getFolderSecurity;
    os.GetLastError = PlatformTest::real().GetLastError;
    CreatedWith.clear();
    os.CreateDirectoryW = [](const WideChar* path, void* security) {
        CreatedWith.push_back(security);
        return PlatformTest::real().CreateDirectoryW(path, security);
    };
    unpack(target);
    ASSERT_EQ(CreatedWith.size(), 1u);
    EXPECT_NE(CreatedWith[0], nullptr) << "not left to inherit what the folder above grants";
    EXPECT_EQ(CreatedWith[0], os.getPrivateFolderSecurity());
    EXPECT_EQ(readWholeFile(target + native("/app")), "contents");
}

TEST_F(GuardedUnpackDeathTest, NoPrivateSecurityMeansNoFolder) {
    std::basic_string<WideChar> target = makeScratchDirectory("unsecured") + native("/new");
    os.getFolderSecurity = PlatformTest::real().getFolderSecurity;
    os.GetLastError = PlatformTest::real().GetLastError;
    os.getPrivateFolderSecurity = []() -> void* { return nullptr; };
    os.CreateDirectoryW = [](const WideChar*, void*) -> Bool { std::abort(); };
    EXPECT_EXIT(unpack(target), testing::ExitedWithCode(2), "^Error, failed to open '.+' for writing\\.\n$");
}

}  // namespace
