// The removal of other builds, on real folders of each target, with the operation table
// bent where a fault is the point: which folders are candidates, a claim that is held, a
// rename that Windows refuses, a deletion that stops half-way, and writers' temporaries.
#include "launcher/old_builds.h"
#include "launcher/tidy_thread.h"

#include <string>
#include <vector>

#include "format/build_folder_rule.h"
#include "support/build_settings.h"
#include "support/folder_safety.h"
#include "support/spec_expansion.h"
#include "tests/recording_platform.h"

namespace {

using WideString = std::basic_string<WideChar>;

std::string ownMarkerText() {
    WideBuffer<8192> marker;
    composeBuildMarker(marker);
    return narrow(marker.text);
}

std::string utf16Bytes(const std::string& ascii) {
    WideString units = wide(ascii);
    return std::string(reinterpret_cast<const char*>(units.data()), units.size() * sizeof(WideChar));
}

std::string replaced(std::string text, const std::string& from, const std::string& to) {
    std::size_t at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

MarkerVerdict judge(const std::string& ascii) {
    std::string bytes = utf16Bytes(ascii);
    return judgeMarker(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
}

bool folderExists(const WideString& path) {
    FolderSecurity security{};
    return os.getFolderSecurity(path.c_str(), &security) != 0;
}

// Found by name: a file that its writer keeps from being read is there too.
bool fileExists(const WideString& path) {
    FindData entry{};
    Handle find = os.FindFirstFileW((path.substr(0, path.find_last_of(kPathSeparator)) + kPathSeparator + WIDE('*')).c_str(),
                                    &entry);
    if (find == kInvalidHandle) return false;
    WideString name = path.substr(path.find_last_of(kPathSeparator) + 1);
    bool found = false;
    do {
        found = found || name == entry.name;
    } while (os.FindNextFileW(find, &entry));
    os.FindClose(find);
    return found;
}

WideString join(const WideString& folder, const std::string& name) { return folder + kPathSeparator + native(name); }

TEST(BuildFolderRule, TheLastComponentMustNameTheVersion) {
    struct Case {
        const char* spec;
        bool names;
    } cases[] = {
        {"{CACHE_DIR}/Velmorand/{VERSION}", true},
        {"{CACHE_DIR}\\Velmorand\\{VERSION}-0123456789abcdef", true},
        {"{HOME}/apps/v{FILE_VERSION}", true},
        {"{HOME}/apps/{PRODUCT_VERSION}", true},
        {"{CACHE_DIR}/{VERSION}/app", false},       // the version names a folder above
        {"{CACHE_DIR}/Velmorand/1.12.3.0", false},  // no variable
        {"{CACHE_DIR}/Velmorand/{VERSION", false},
        {"{VERSION}", false},                       // no parent to hold the builds
        {"{CACHE_DIR}/Velmorand/{PID}", false},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(specNamesBuildFolder(c.spec), c.names) << c.spec;
        EXPECT_EQ(specNamesBuildFolder(wide(c.spec).c_str()), c.names) << c.spec;
    }
}

TEST(BuildMarker, TellsThisBuildOtherBuildsAndOtherApplications) {
    const std::string own = ownMarkerText();
    EXPECT_NE(own.find("product: Velmorand\n"), std::string::npos) << own;
    EXPECT_NE(own.find("build: versions 1.12.3.0 1.12.3.0\n"), std::string::npos) << own;
    struct Case {
        const char* what;
        std::string text;
        MarkerVerdict verdict;
    } cases[] = {
        {"the same", own, MarkerVerdict::ThisBuild},
        {"another build", replaced(own, "versions 1.12.3.0 1.12.3.0", "0123456789abcdef0123456789abcdef"),
         MarkerVerdict::OtherBuild},
        {"a build line cut short", own.substr(0, own.size() - 5), MarkerVerdict::OtherBuild},
        {"another product", replaced(own, "product: Velmorand", "product: Velmorand2"), MarkerVerdict::NotOurs},
        {"another company", replaced(own, "company: Zorvel", "company: Other"), MarkerVerdict::NotOurs},
        {"other folders", replaced(own, "Velmorand" + std::string(1, static_cast<char>(kPathSeparator)) + "\n",
                                   "Elsewhere" + std::string(1, static_cast<char>(kPathSeparator)) + "\n"),
         MarkerVerdict::NotOurs},
        {"no build line", own.substr(0, own.find("build: ")), MarkerVerdict::NotOurs},
        {"empty", "", MarkerVerdict::NotOurs},
        {"someone's text", "hello\n", MarkerVerdict::NotOurs},
    };
    for (const Case& c : cases) EXPECT_EQ(judge(c.text), c.verdict) << c.what;
}

class OldBuildsTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        builds = makeScratchDirectory("builds");
    }

    // A build folder with a few files, and a marker as given (none when empty).
    WideString plant(const std::string& name, const std::string& markerText) {
        WideString folder = join(builds, name);
        os.CreateDirectoryW(folder.c_str(), nullptr);
        os.CreateDirectoryW(join(folder, "sub").c_str(), nullptr);
        writeWholeFile(join(folder, "app.bin"), "program");
        writeWholeFile(join(folder, "sub/lib.bin"), "library");
        if (!markerText.empty()) writeWholeFile(join(folder, kBuildMarkerName), utf16Bytes(markerText));
        return folder;
    }

    std::string otherBuild() const {
        return replaced(ownMarkerText(), "versions 1.12.3.0 1.12.3.0", "versions 1.12.2.0 1.12.2.0");
    }

    void removeAllBut(const std::string& ownLeaf) { removeOtherBuilds(builds.c_str(), native(ownLeaf).c_str()); }

    WideString builds;
};

TEST_F(OldBuildsTest, RemovesOnlyOtherBuildsOfThisApplication) {
    WideString own = plant("own", otherBuild());  // the target itself, whatever its marker says
    WideString other = plant("other-build", otherBuild());
    WideString same = plant("same-build", ownMarkerText());
    WideString foreign = plant("other-product", replaced(ownMarkerText(), "product: Velmorand", "product: Else"));
    WideString unmarked = plant("no-marker", "");
    writeWholeFile(join(builds, "a-file"), utf16Bytes(otherBuild()));
    removeAllBut("own");
    EXPECT_FALSE(folderExists(other));
    for (const WideString& kept : {own, same, foreign, unmarked}) {
        EXPECT_TRUE(fileExists(join(kept, "sub/lib.bin"))) << narrow(kept.c_str());
    }
    EXPECT_TRUE(fileExists(join(builds, "a-file")));
}

TEST_F(OldBuildsTest, ABuildThatRunsIsKept) {
    WideString other = plant("other-build", otherBuild());
    // What a running start of that build holds.
    Handle claim = os.holdFile(join(other, kBuildMarkerName).c_str(), kHoldShared);
    ASSERT_NE(claim, kInvalidHandle);
    removeAllBut("own");
    EXPECT_TRUE(fileExists(join(other, "sub/lib.bin")));
    os.CloseHandle(claim);
    removeAllBut("own");
    EXPECT_FALSE(folderExists(other));
}

TEST_F(OldBuildsTest, ARefusedRenameLeavesTheBuildWhole) {
    WideString other = plant("other-build", otherBuild());
    // As Windows answers for a folder with a program in use.
    os.MoveFileExW = [](const WideChar*, const WideChar*, Dword) -> Bool {
        os.GetLastError = [] { return win::kErrorAccessDenied; };
        return kFalse;
    };
    removeAllBut("own");
    os = real();
    for (const char* name : {"app.bin", "sub/lib.bin", kBuildMarkerName}) EXPECT_TRUE(fileExists(join(other, name))) << name;
    FindData entry{};
    Handle find = os.FindFirstFileW(join(builds, "*").c_str(), &entry);
    ASSERT_NE(find, kInvalidHandle);
    do {
        EXPECT_NE(narrow(entry.name).rfind(kTrashPrefix, 0), 0u) << "no trash: " << narrow(entry.name);
    } while (os.FindNextFileW(find, &entry));
    os.FindClose(find);
}

int DeletionsLeft = 0;

TEST_F(OldBuildsTest, ADeletionStoppedHalfWayIsFinishedByTheNextRemover) {
    WideString other = plant("other-build", otherBuild());
    DeletionsLeft = 1;
    os.DeleteFileW = [](const WideChar* path) -> Bool {
        if (DeletionsLeft-- > 0) return real().DeleteFileW(path);
        os.GetLastError = [] { return win::kErrorAccessDenied; };
        return kFalse;
    };
    removeAllBut("own");
    os = real();
    EXPECT_FALSE(folderExists(other)) << "renamed before anything was deleted";
    std::vector<WideString> trash;
    FindData entry{};
    Handle find = os.FindFirstFileW(join(builds, "*").c_str(), &entry);
    ASSERT_NE(find, kInvalidHandle);
    do {
        if (narrow(entry.name).rfind(kTrashPrefix, 0) == 0) trash.push_back(join(builds, narrow(entry.name)));
    } while (os.FindNextFileW(find, &entry));
    os.FindClose(find);
    ASSERT_EQ(trash.size(), 1u) << "what could not be deleted stays, under the trash name";
    removeAllBut("own");
    EXPECT_FALSE(folderExists(trash[0]));
}

TEST_F(OldBuildsTest, TemporariesOfDeadWritersGoThoseOfLiveOnesStay) {
    WideString own = plant("own", ownMarkerText());
    WideString dead = join(own, "sub/.zorvel-4000001.partial");
    WideString deadSlot = join(own, "sub/.zorvel-4000001-17.partial");  // a closing thread's
    WideString live = join(own, "sub/.zorvel-4000002.partial");
    // A file's temporary under this start's own id, whose files are all in place by now: an
    // earlier process's that had the same id.
    WideString sameIdSlot = join(own, "sub/.zorvel-" + std::to_string(os.GetCurrentProcessId()) + "-5.partial");
    writeWholeFile(dead, "half");
    writeWholeFile(deadSlot, "half");
    writeWholeFile(sameIdSlot, "half");
    // Opened as the unpacker opens its temporary.
    Handle writer = os.CreateFileW(live.c_str(), win::kGenericWrite, win::kFileShareWrite | win::kFileShareDelete,
                                   nullptr, win::kCreateAlways, 0, nullptr);
    ASSERT_NE(writer, kInvalidHandle);
    // Not held, but its writer runs: between closing it and moving it into place.
    WideString moving = join(own, ".zorvel-" + std::to_string(os.GetCurrentProcessId()) + ".partial");
    std::vector<WideString> notTemporaries = {join(own, "sub/x.zorvel-1.partial"), join(own, ".zorvel-abc.partial"),
                                              join(own, ".zorvel-1.partial.txt"), join(own, ".zorvel-1-.partial"),
                                              join(own, ".zorvel-1-2-3.partial"), moving};
    for (const WideString& path : notTemporaries) writeWholeFile(path, "keep");
    removeDeadPartials(own.c_str());
    EXPECT_FALSE(fileExists(dead));
    EXPECT_FALSE(fileExists(deadSlot));
    EXPECT_FALSE(fileExists(sameIdSlot));
    EXPECT_TRUE(fileExists(live));
    for (const WideString& path : notTemporaries) EXPECT_TRUE(fileExists(path)) << narrow(path.c_str());
    os.CloseHandle(writer);
    removeDeadPartials(own.c_str());
    EXPECT_FALSE(fileExists(live));
}

// A child that ends at once does not take the launcher away before the earlier writer's
// temporary is gone: the launcher waits for it, and the tidying thread stops waiting for a
// child that has already ended. A start killed after its last file leaves the temporary of the
// marker or the record, and the next start writes only the record: it removes it too.
TEST_F(OldBuildsTest, AStartThatWritesLeavesNoDeadWritersTemporaryBehindWhenItEnds) {
    const struct {
        const char* name;
        bool wroteFiles;
        bool writesRecord;
        bool removed;
    } starts[] = {
        {"a start that wrote files", true, true, true},
        {"a start that writes only the record", false, true, true},
        {"a start that writes nothing", false, false, false},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        WideString own = plant("own", "");
        WideString dead = join(own, "sub/.zorvel-4000001-3.partial");
        WideString deadRecord = join(own, ".zorvel-4000002.partial");
        writeWholeFile(dead, "half");
        writeWholeFile(deadRecord, "half");
        forgetMadeTargetFolder();  // the folder was there before this start, as a killed start left it
        holdBuildFolder(own.c_str(), start.wroteFiles);
        startTidyThread(own.c_str(), start.wroteFiles, start.writesRecord);
        awaitDeadPartialsRemoved();
        EXPECT_EQ(fileExists(dead), !start.removed);
        EXPECT_EQ(fileExists(deadRecord), !start.removed);
        if (start.wroteFiles) EXPECT_EQ(readWholeFile(join(own, kBuildMarkerName)), utf16Bytes(ownMarkerText()));
    }
}

TEST_F(OldBuildsTest, TheMarkerIsWrittenOnceAndClaimed) {
    WideString own = plant("own", "");
    writeBuildMarker(own.c_str());
    std::string first = readWholeFile(join(own, kBuildMarkerName));
    EXPECT_EQ(first, utf16Bytes(ownMarkerText()));
    writeWholeFile(join(own, kBuildMarkerName), utf16Bytes(otherBuild()));
    writeBuildMarker(own.c_str());
    EXPECT_EQ(readWholeFile(join(own, kBuildMarkerName)), utf16Bytes(otherBuild())) << "never replaced";
    ASSERT_TRUE(claimBuildFolder(own.c_str()));
    Handle remover = os.holdFile(join(own, kBuildMarkerName).c_str(), kHoldExclusive);
    EXPECT_EQ(remover, kInvalidHandle);
    EXPECT_EQ(os.GetLastError(), win::kErrorSharingViolation);
    EXPECT_FALSE(claimBuildFolder(join(builds, "missing").c_str()));
}

TEST_F(OldBuildsTest, TheBuildsFolderIsTheParentOfTheTargetOnly) {
    WideBuffer<4096> target, folder;
    ASSERT_TRUE(expandSpec(target.text, BuildTargetSpec, target.capacity));
    WideBuffer<4096> full;
    ASSERT_NE(os.GetFullPathNameW(target.text, full.capacity, full.text, nullptr), 0u);
    ASSERT_TRUE(findBuildsFolder(full.text, folder));
    WideString expected = full.text;
    expected.resize(expected.find_last_of(kPathSeparator));
    EXPECT_EQ(narrow(folder.text), narrow(expected.c_str()));
    WideString deeper = WideString(full.text) + kPathSeparator + wide("x");
    EXPECT_FALSE(findBuildsFolder(deeper.c_str(), folder));
    EXPECT_FALSE(findBuildsFolder(join(builds, "1.12.3.0").c_str(), folder));
}

#ifndef _WIN32
TEST_F(OldBuildsTest, ALinkInAnOldBuildIsRemovedAndWhatItLeadsToKept) {
    WideString other = plant("other-build", otherBuild());
    WideString outside = makeScratchDirectory("outside");
    writeWholeFile(join(outside, "precious.txt"), "precious");
    std::string from = narrow(outside.c_str()), to = narrow(join(other, "sub/link").c_str());
    ASSERT_EQ(symlink(from.c_str(), to.c_str()), 0);
    ASSERT_EQ(symlink((from + "/precious.txt").c_str(), narrow(join(other, "file-link").c_str()).c_str()), 0);
    removeAllBut("own");
    EXPECT_FALSE(folderExists(other));
    EXPECT_EQ(readWholeFile(join(outside, "precious.txt")), "precious");
}
#endif

}  // namespace
