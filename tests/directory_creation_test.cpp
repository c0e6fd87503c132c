// Directory creation against a recording file system: the order of calls, the registry and
// its limits.
#include "support/directory_creation.h"

#include <set>
#include <string>
#include <vector>

#include "support/wide_buffer.h"
#include "tests/death_checks.h"
#include "tests/recording_platform.h"

namespace {

using WideString = std::basic_string<WideChar>;

std::set<WideString> Existing;
std::vector<std::string> Calls;
Dword FakeError = 0;
WideString FakeHome;
bool HomeFails = false;

WideString parentOf(const WideString& path) {
    std::size_t cut = path.find_last_of(kPathSeparator);
    return cut == WideString::npos ? WideString() : path.substr(0, cut);
}

Bool fakeCreateDirectory(const WideChar* path, void*) {
    Calls.push_back(narrow(path));
    if (path[0] == 'Q') {  // a drive that refuses everything
        FakeError = win::kErrorAccessDenied;
        return kFalse;
    }
    if (Existing.count(path)) {
        FakeError = win::kErrorAlreadyExists;
        return kFalse;
    }
    WideString parent = parentOf(path);
    if (!parent.empty() && !Existing.count(parent)) {
        FakeError = win::kErrorPathNotFound;
        return kFalse;
    }
    Existing.insert(path);
    return kTrue;
}

std::int32_t fakeHome(Handle, int, Handle, Dword, WideChar* out) {
    if (HomeFails) return -1;
    std::copy(FakeHome.c_str(), FakeHome.c_str() + FakeHome.size() + 1, out);
    return win::kSOk;
}

class DirectoryCreationTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        forgetCreatedDirectories();
        Existing = {native("C:"), native("C:/A"), native("C:/Users"), native("C:/Users/ann")};
        Calls.clear();
        FakeHome = native("C:/Users/ann");
        HomeFails = false;
        os.CreateDirectoryW = fakeCreateDirectory;
        os.GetLastError = [] { return FakeError; };
        os.SHGetFolderPathW = fakeHome;
    }
    void TearDown() override {
        forgetCreatedDirectories();
        PlatformTest::TearDown();
    }
    std::vector<std::string> callsFor(const std::string& file) {
        Calls.clear();
        createParentDirectories(native(file).c_str());
        return Calls;
    }
};
using DirectoryCreationDeathTest = DirectoryCreationTest;

TEST_F(DirectoryCreationTest, WalksUpToAnExistingLevelAndBackDown) {
    EXPECT_EQ(callsFor("C:/A/B/C/D/f.bin"),
              (std::vector<std::string>{nativeNarrow("C:/A/B/C/D"), nativeNarrow("C:/A/B/C"), nativeNarrow("C:/A/B"),
                                        nativeNarrow("C:/A/B/C"), nativeNarrow("C:/A/B/C/D")}));
    EXPECT_TRUE(Existing.count(native("C:/A/B/C/D")));
    EXPECT_TRUE(callsFor("C:/A/B/C/D/g.bin").empty()) << "a recorded directory costs no call";
    EXPECT_TRUE(callsFor("C:/A/B/h.bin").empty());
    EXPECT_EQ(narrow(createdDirectoryAt(0)), nativeNarrow("C:/Users/ann")) << "entry 0 is the home folder";
    EXPECT_EQ(createdDirectoryCount(), 4);
}

TEST_F(DirectoryCreationTest, FilesWithoutAParentMakeNoCall) {
    for (const char* file : {"f.bin", "/f.bin", ""}) EXPECT_TRUE(callsFor(file).empty()) << file;
}

TEST_F(DirectoryCreationTest, HomeFolderIsKnownWithoutACall) {
    Existing.clear();  // even when it does not exist on disk
    EXPECT_TRUE(callsFor("C:/Users/ann/f.bin").empty());
}

TEST_F(DirectoryCreationTest, DriveDesignatorCountsAsExistingOnWindowsOnly) {
    std::vector<std::string> calls = callsFor("C:/f.bin");
    if (kHasDriveDesignators) {
        EXPECT_TRUE(calls.empty());
        EXPECT_EQ(createdDirectoryCount(), 1) << "the drive is not recorded";
    } else {
        EXPECT_EQ(calls, std::vector<std::string>{"C:"});
    }
}

TEST_F(DirectoryCreationTest, MatchingIsExactToTheUnit) {
    EXPECT_EQ(callsFor("C:/A/f.bin"), std::vector<std::string>{nativeNarrow("C:/A")}) << "exists, not yet known";
    EXPECT_TRUE(callsFor("C:/A/g.bin").empty());
    Existing.insert(native("c:/a"));
    EXPECT_EQ(callsFor("c:/a/f.bin"), std::vector<std::string>{nativeNarrow("c:/a")}) << "another case is another entry";
    EXPECT_EQ(createdDirectoryCount(), 3);
}

TEST_F(DirectoryCreationTest, DirectoryThatCannotBeMadeIsTriedTwiceAndNotRecorded) {
    createParentDirectories(native("Q:/x/f.bin").c_str());
    // Each level at most twice: up, where it failed, and down again. On Windows the drive
    // itself needs no call.
    std::vector<std::string> expected = kHasDriveDesignators
        ? std::vector<std::string>{nativeNarrow("Q:/x"), nativeNarrow("Q:/x")}
        : std::vector<std::string>{"Q:/x", "Q:", "Q:", "Q:/x"};
    EXPECT_EQ(Calls, expected);
    EXPECT_EQ(createdDirectoryCount(), 1);
}

TEST_F(DirectoryCreationTest, RegistryHoldsAtMost1024Entries) {
    for (int i = 1; i < 1024; ++i) ASSERT_TRUE(createDirectory(native("C:/A/d" + std::to_string(i)).c_str()));
    EXPECT_EQ(createdDirectoryCount(), 1024);
    EXPECT_EQ(callsFor("C:/A/full/f.bin"), std::vector<std::string>{nativeNarrow("C:/A/full")});
    EXPECT_EQ(callsFor("C:/A/full/g.bin"), std::vector<std::string>{nativeNarrow("C:/A/full")})
        << "not recorded, so asked again";
    EXPECT_EQ(createdDirectoryCount(), 1024);
}

TEST_F(DirectoryCreationDeathTest, PathLengthIsBounded) {
    WideString longest = native("C:/A/") + WideString(4095 - 5, WIDE('x'));
    createParentDirectories(longest.c_str());
    EXPECT_EXIT(createParentDirectories((longest + WIDE("x")).c_str()), diedOfAbort, kNothingPrinted);
}

// An account without a home (a service, a user the system does not know) still unpacks below
// {TEMP}: the home folder is only a place to stop the walk up, and there is none to stop at.
TEST_F(DirectoryCreationDeathTest, NoHomeIsNoPlaceToStopAt) {
    HomeFails = true;
    EXPECT_EXIT(
        {
            std::vector<std::string> calls = callsFor("C:/A/B/f.bin");
            bool created = Existing.count(native("C:/A/B")) == 1;
            std::exit(created && calls == std::vector<std::string>{nativeNarrow("C:/A/B")} ? 0 : 1);
        },
        testing::ExitedWithCode(0), "^$");
    if (HasFailure()) return;  // here it would end the whole run
    callsFor("C:/A/B/f.bin");
    EXPECT_EQ(createdDirectoryCount(), 1) << "the one directory made, and no home";
    EXPECT_EQ(narrow(createdDirectoryAt(0)), nativeNarrow("C:/A/B"));
    EXPECT_EQ(callsFor("C:/Users/ann/f.bin"), std::vector<std::string>{nativeNarrow("C:/Users/ann")})
        << "no home entry answers for it";
}

}  // namespace
