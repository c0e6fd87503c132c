// The Windows layer hands every absolute path of a file or folder call to the system in the
// `\\?\` form, made full and normal first: recorded below the conversion (the entries of
// windows::BelowLongPaths), in whole unpacks whose paths pass MAX_PATH.
#include <windows.h>

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "launcher/archive_unpacker.h"
#include "launcher/payload_stream.h"
#include "platform/win32/windows_layer.h"
#include "support/directory_creation.h"
#include "support/folder_safety.h"
#include "tests/archive_builder.h"
#include "tests/recording_platform.h"

namespace {

// Swaps the table of system calls beneath the path conversion for recorders, drives whole unpacks
// and process starts through the layer above, and then judges the recorded paths by their prefix.
// Saved holds the real calls, to which the recorders pass on everything but process starts, and
// Seen is the log they share. The fixture installs the recorders after the base set-up and takes
// them out before the base tear-down. The plain SystemPath test needs none of this and checks the
// conversion by itself.
PlatformOperations Saved;
// Every path that reached the system, with the operation that took it.
std::vector<std::pair<std::string, std::wstring>> Seen;
// Seen keeps its own copies, so an entry stays good after the caller's path buffer is gone. Null
// is left out because a std::wstring cannot be built from it.
void note(const char* operation, const WideChar* path) {
    if (path != nullptr) Seen.emplace_back(operation, path);
}

// Must not run twice without a restore between: Saved would then hold the recorders, and each
// would call itself without end.
void recordBelowTheConversion() {
    Saved = windows::BelowLongPaths;
    PlatformOperations& below = windows::BelowLongPaths;
    below.CreateFileW = [](const WideChar* p, Dword a, Dword s, void* sa, Dword d, Dword f, Handle t) {
        note("CreateFileW", p);
        return Saved.CreateFileW(p, a, s, sa, d, f, t);
    };
    // The comma runs note first and returns the real call's result, so a call that fails is
    // recorded too.
    below.CreateDirectoryW = [](const WideChar* p, void* s) { return note("CreateDirectoryW", p), Saved.CreateDirectoryW(p, s); };
    below.getFolderSecurity = [](const WideChar* p, FolderSecurity* s) {
        return note("getFolderSecurity", p), Saved.getFolderSecurity(p, s);
    };
    // Both ends are logged under one operation name, so one move adds two entries to Seen.
    below.MoveFileExW = [](const WideChar* from, const WideChar* to, Dword flags) {
        note("MoveFileExW", from);
        note("MoveFileExW", to);
        return Saved.MoveFileExW(from, to, flags);
    };
    below.replaceByRename = [](const WideChar* from, const WideChar* to) {
        note("replaceByRename", from);
        note("replaceByRename", to);
        return Saved.replaceByRename(from, to);
    };
    below.DeleteFileW = [](const WideChar* p) { return note("DeleteFileW", p), Saved.DeleteFileW(p); };
    below.holdFile = [](const WideChar* p, Dword hold) { return note("holdFile", p), Saved.holdFile(p, hold); };
    below.FindFirstFileW = [](const WideChar* p, FindData* d) { return note("FindFirstFileW", p), Saved.FindFirstFileW(p, d); };
    below.RemoveDirectoryW = [](const WideChar* p) { return note("RemoveDirectoryW", p), Saved.RemoveDirectoryW(p); };
    below.readWholeFile = [](const WideChar* p, unsigned char* b, std::size_t c, FilePartConsumer f, void* x) {
        return note("readWholeFile", p), Saved.readWholeFile(p, b, c, f, x);
    };
    below.listFolderMetadata = [](const WideChar* p, FolderEntryConsumer f, void* x) {
        return note("listFolderMetadata", p), Saved.listFolderMetadata(p, f, x);
    };
    below.getFileMetadata = [](const WideChar* p, FileMetadata* m) {
        return note("getFileMetadata", p), Saved.getFileMetadata(p, m);
    };
    // Not passed on: no process starts, and the caller gets a failure with a definite last error.
    // Only the application path is recorded, not the command line.
    below.CreateProcessW = [](const WideChar* application, WideChar*, void*, void*, Bool, Dword, void*, const WideChar*,
                              StartupInfo*, ProcessInformation*) -> Bool {
        note("CreateProcessW", application);
        SetLastError(ERROR_ACCESS_DENIED);
        return kFalse;
    };
}

bool inLongForm(const std::wstring& path) { return path.compare(0, 4, L"\\\\?\\") == 0; }

class LongPathsTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        recordBelowTheConversion();
        Seen.clear();
        forgetCreatedDirectories();
        forgetMadeTargetFolder();
    }
    void TearDown() override {
        // Put back before the base tear-down, which then runs on the real calls, and so that the
        // next SetUp saves those and not the recorders.
        windows::BelowLongPaths = Saved;
        forgetCreatedDirectories();
        PlatformTest::TearDown();
    }
};

// The text is copied before the temporary SystemPath is destroyed. Not for a null path, whose text
// is null: the test asks SystemPath directly for that.
std::wstring converted(const wchar_t* path) { return windows::SystemPath(path).text(); }

}  // namespace

TEST(SystemPath, AbsolutePathsAreMadeFullThenTakeTheLongForm) {
    EXPECT_EQ(converted(L"C:\\a\\b.txt"), L"\\\\?\\C:\\a\\b.txt");
    // The system takes what follows the prefix literally, so `.` and `x\..` must be gone and `/`
    // turned into `\` beforehand.
    EXPECT_EQ(converted(L"C:\\a\\.\\x\\..\\b/c.txt"), L"\\\\?\\C:\\a\\b\\c.txt") << "normalized before the prefix";
    EXPECT_EQ(converted(L"\\\\server\\share\\a"), L"\\\\?\\UNC\\server\\share\\a");
    EXPECT_EQ(converted(L"\\\\?\\C:\\a\\..\\b"), L"\\\\?\\C:\\a\\..\\b") << "already in the form: as it is";
    EXPECT_EQ(converted(L"\\\\.\\pipe\\x"), L"\\\\.\\pipe\\x");
    EXPECT_EQ(converted(L"relative\\b"), L"relative\\b") << "relative: the system limits it whatever is done";
    // 3 + 200 + 1 + 200 = 404 units, past MAX_PATH (260), with each component still under the
    // usual limit of 255.
    std::wstring deep = L"C:\\" + std::wstring(200, L'a') + L"\\" + std::wstring(200, L'b');
    EXPECT_EQ(converted(deep.c_str()), L"\\\\?\\" + deep);
    EXPECT_EQ(windows::SystemPath(nullptr).text(), nullptr);
}

TEST_F(LongPathsTest, EveryPathOfUnpacksPastMaxPathReachesTheSystemInTheLongForm) {
    // The target alone is past 260 units; its deepest file past 400.
    std::wstring target = makeScratchDirectory("long-paths") + L"\\" + std::wstring(120, L't') + L"\\" +
                          std::wstring(120, L'u');
    std::string deep = "d\\" + std::string(150, 'a') + "\\" + std::string(150, 'b') + "\\deep.txt";
    const std::vector<ArchiveEntrySpec> entries = {{"app.exe", "program"}, {deep, "deep contents"}};
    std::string block = attachedBlockOf(entries);
    // A first start that writes each file under its name, and one that checks and rewrites a
    // damaged file under a temporary that it moves into place.
    for (int start = 0; start < 2; ++start) {
        // "damaged" is seven bytes long like "program", so the size alone does not give the change
        // away.
        if (start == 1) writeWholeFile(target + L"\\app.exe", "damaged");
        forgetMadeTargetFolder();
        openPayloadFrom(reinterpret_cast<const unsigned char*>(block.data()), block.size());
        unpackArchive(target.c_str());
        closePayload();
    }
    EXPECT_EQ(examineFolderChain(target.c_str()).chain, FolderChain::Private) << "the folder rule, every folder on the way";
    std::wstring deepPath = target + L"\\" + std::wstring(deep.begin(), deep.end());
    ASSERT_GT(deepPath.size(), 400u);
    EXPECT_EQ(readWholeFile(deepPath), "deep contents");

    // Counted because the loop below would also pass on an empty log.
    std::size_t longOnes = 0;
    for (const auto& [operation, path] : Seen) {
        EXPECT_TRUE(inLongForm(path)) << operation << " " << narrow(path.c_str());
        // MAX_PATH includes the terminating null, so 260 units are already too many. The size
        // counts the prefix: a drive path of 256 units reaches 260 here.
        if (path.size() >= MAX_PATH) ++longOnes;
    }
    EXPECT_GT(longOnes, 10u) << "the calls past MAX_PATH were seen";
    // Shows that these recorders were really reached; a move is expected from the second start,
    // which replaces the damaged file.
    for (const char* operation : {"CreateFileW", "CreateDirectoryW", "getFolderSecurity", "MoveFileExW"}) {
        bool seen = false;
        for (const auto& each : Seen) seen = seen || each.first == operation;
        EXPECT_TRUE(seen) << operation;
    }
}

TEST_F(LongPathsTest, AProgramPastMaxPathIsStartedInTheLongFormAndAShortOneAsItIs) {
    std::wstring shortProgram = L"C:\\apps\\tool.exe";
    std::wstring longProgram = L"C:\\" + std::wstring(150, L'a') + L"\\" + std::wstring(150, L'b') + L"\\tool.exe";
    // A writable array, since CreateProcessW may modify its command line.
    WideChar line[] = L"tool.exe";
    for (const std::wstring& program : {shortProgram, longProgram}) {
        StartupInfo startup{};
        ProcessInformation information{};
        EXPECT_FALSE(os.CreateProcessW(program.c_str(), line, nullptr, nullptr, kFalse, 0, nullptr, nullptr, &startup,
                                       &information));
    }
    // One entry for each start, and nothing else recorded. An assertion, because the lines below
    // index Seen.
    ASSERT_EQ(Seen.size(), 2u);
    EXPECT_EQ(Seen[0].second, shortProgram) << "the child sees its own path as it always did";
    EXPECT_EQ(Seen[1].second, L"\\\\?\\" + longProgram);
}
