// The unpacker on real files, with the writes it makes recorded.
#include "launcher/archive_unpacker.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "format/archive_name.h"
#include "launcher/archive_index.h"
#include "launcher/file_placement.h"
#include "launcher/payload_stream.h"
#include "support/directory_creation.h"
#include "support/file_checksum.h"
#include "support/folder_safety.h"
#include "tests/archive_builder.h"
#include "tests/archive_name_cases.h"
#include "tests/death_checks.h"
#include "tests/recording_platform.h"

namespace {

using WideString = std::basic_string<WideChar>;

PlatformOperations Real;

bool fileIsThere(const WideChar* path) {
    static unsigned char buffer[kCheckBufferSize];
    std::uint32_t crc = 0;
    return checksumExistingFile(path, buffer, sizeof buffer, &crc);
}
std::vector<std::string> WriteOpens;
std::vector<std::string> Placed;  // final paths that a written file was moved to
std::vector<Dword> WriteSizes;
int FailingWrite = 0;
Handle LastWriteHandle = nullptr;  // the 1-based WriteFile that fails with a full disk; 0 for none

Handle recordingCreateFile(const WideChar* p, Dword a, Dword s, void* sa, Dword d, Dword f, Handle t) {
    if (a & win::kGenericWrite) WriteOpens.push_back(narrow(p));
    return Real.CreateFileW(p, a, s, sa, d, f, t);
}
Dword LastFakeError = 0;
Bool recordingWriteFile(Handle h, const void* data, Dword count, Dword* written, void* o) {
    WriteSizes.push_back(count);
    if (static_cast<int>(WriteSizes.size()) == FailingWrite) {
        LastFakeError = win::kErrorDiskFull;
        return kFalse;
    }
    return Real.WriteFile(h, data, count, written, o);
}

// A final path as the core named it: on Windows a move that replaceByRename falls back to
// comes back through the table below the layer's conversion, in the `\\?\` form.
std::string placedName(const WideChar* to) {
    std::string name = narrow(to);
    return name.compare(0, 4, "\\\\?\\") == 0 ? name.substr(4) : name;
}

std::vector<Dword> MoveFlags;  // of every move tried, in order
Bool recordingMoveFile(const WideChar* from, const WideChar* to, Dword flags) {
    MoveFlags.push_back(flags);
    Bool moved = Real.MoveFileExW(from, to, flags);
    if (moved) Placed.push_back(placedName(to));
    return moved;
}

class ArchiveUnpackerTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        Real = os;
        os.CreateFileW = recordingCreateFile;
        os.WriteFile = recordingWriteFile;
        os.MoveFileExW = recordingMoveFile;
        WriteOpens.clear();
        Placed.clear();
        WriteSizes.clear();
        FailingWrite = 0;
        LastFakeError = 0;
        ApplicationPath.text[0] = 0;
        forgetCreatedDirectories();
        forgetMadeTargetFolder();
        target = makeScratchDirectory("unpack") + kPathSeparator + wide("target");
    }
    void TearDown() override {
        forgetCreatedDirectories();
        PlatformTest::TearDown();
    }

    // Whether the next start makes the target folder itself, as a first start does, and so
    // writes each file under its name; otherwise it finds the folder there, and writes each
    // file under a temporary that it moves into place.
    bool makesTheFolder = false;
    void prepareTarget() {
        // Each unpack stands for a start of its own.
        forgetMadeTargetFolder();
        std::error_code ignored;  // a target that the test's own platform stands for
        if (!makesTheFolder) std::filesystem::create_directories(narrow(target.c_str()), ignored);
    }

    void unpack(const std::vector<ArchiveEntrySpec>& entries) {
        block = attachedBlockOf(entries);
        WriteOpens.clear();
        Placed.clear();
        MoveFlags.clear();
        WriteSizes.clear();
        prepareTarget();
        openPayloadFrom(reinterpret_cast<const unsigned char*>(block.data()), block.size());
        unpackArchive(target.c_str());
        closePayload();
    }
    // The temporary name this process writes under, in a folder below the target.
    WideString partialPathIn(const std::string& folder) {
        WideString path = folder.empty() ? target : at(folder);
        return path + kPathSeparator + wide(".zorvel-" + std::to_string(os.GetCurrentProcessId()) + "-0.partial");
    }
    WideString at(const std::string& relative) {
        WideString path = target + kPathSeparator;
        for (char c : relative) path += c == '/' ? kPathSeparator : static_cast<WideChar>(c);
        return path;
    }

    WideString target;
    std::string block;
};
using ArchiveUnpackerDeathTest = ArchiveUnpackerTest;

TEST_F(ArchiveUnpackerTest, EndMarkerAloneWritesNothing) {
    unpack({});
    EXPECT_TRUE(WriteOpens.empty());
    EXPECT_EQ(ApplicationPath.text[0], 0);
}

// In a folder it found, a start writes each file under a temporary and moves it into place;
// in one it made itself, each under its name, and nothing is moved.
TEST_F(ArchiveUnpackerTest, WritesEveryEntryAndSkipsThemTheSecondTime) {
    const std::vector<ArchiveEntrySpec> entries = {
        {"app.exe", noise(70000)}, {"sub\\a.dll", "library"}, {"sub\\deeper\\b.dat", noise(10, 3)}};
    const std::vector<std::string> finalNames = {narrow(at("app.exe").c_str()), narrow(at("sub/a.dll").c_str()),
                                                 narrow(at("sub/deeper/b.dat").c_str())};
    for (bool made : {false, true}) {
        SCOPED_TRACE(made ? "folder made by the start" : "folder found");
        std::filesystem::remove_all(narrow(target.c_str()));
        forgetCreatedDirectories();
        ApplicationPath.text[0] = 0;
        makesTheFolder = made;
        unpack(entries);
        EXPECT_EQ(narrow(ApplicationPath.text), narrow(at("app.exe").c_str()));
        EXPECT_EQ(readWholeFile(at("app.exe")), entries[0].contents);
        EXPECT_EQ(readWholeFile(at("sub/a.dll")), "library");
        EXPECT_EQ(readWholeFile(at("sub/deeper/b.dat")), entries[2].contents);
        if (made) {
            EXPECT_EQ(WriteOpens, finalNames) << "written under their names";
            EXPECT_TRUE(Placed.empty()) << "nothing to move";
        } else {
            EXPECT_EQ(Placed, finalNames);
            for (const std::string& opened : WriteOpens) {
                EXPECT_NE(opened.find(".partial"), std::string::npos) << "written under a temporary name: " << opened;
            }
        }
        EXPECT_FALSE(fileIsThere(partialPathIn("sub").c_str())) << "no temporary stays";

        ApplicationPath.text[0] = 0;
        makesTheFolder = false;
        unpack(entries);
        EXPECT_TRUE(WriteOpens.empty()) << "present files are not opened for writing";
        EXPECT_TRUE(Placed.empty());
        EXPECT_EQ(narrow(ApplicationPath.text), narrow(at("app.exe").c_str())) << "even when skipped";
    }
}

// In a folder it made, a start finds a name taken only where another start has put a file
// there meanwhile: that file is written as in a folder found, under a temporary, and the one
// in place is read, and replaced only when it is wrong.
std::string PutThereByAnotherStart;
Handle createWhileAnotherStartPutsData(const WideChar* p, Dword a, Dword s, void* sa, Dword d, Dword f, Handle t) {
    if (d == win::kCreateNew && narrow(p).find("data") != std::string::npos) writeWholeFile(p, PutThereByAnotherStart);
    return recordingCreateFile(p, a, s, sa, d, f, t);
}

TEST_F(ArchiveUnpackerTest, ANameTakenInAFolderItMadeIsWrittenUnderATemporary) {
    const struct {
        const char* name;
        const char* there;
        bool replaced;
    } cases[] = {
        {"the same contents stay", "new contents", false},
        {"other contents are replaced", "old contents", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(narrow(target.c_str()));
        forgetCreatedDirectories();
        ApplicationPath.text[0] = 0;
        makesTheFolder = true;
        PutThereByAnotherStart = c.there;
        os.CreateFileW = createWhileAnotherStartPutsData;
        unpack({{"app", "program"}, {"data", "new contents"}});
        os.CreateFileW = recordingCreateFile;
        EXPECT_EQ(readWholeFile(at("data")), "new contents");
        EXPECT_EQ(Placed, c.replaced ? std::vector<std::string>{narrow(at("data").c_str())} : std::vector<std::string>{});
        EXPECT_EQ(WriteOpens.back().find(".partial") != std::string::npos, true) << "data went through a temporary";
        EXPECT_FALSE(fileIsThere(partialPathIn("").c_str())) << "the temporary is moved or deleted";
    }
}

// A file goes out in as few writes as the decoder's output allows: in one while it lies in
// one piece, in chunks of at most 4 MiB from the whole output, never in slices of the 256 KiB
// the writer waits for, except the file's last.
TEST_F(ArchiveUnpackerTest, WritesEachFileInFewLargeChunks) {
    const std::size_t kLargest = 4u << 20;
    for (bool whole : {false, true}) {
        for (std::size_t size : {std::size_t{1}, std::size_t{65541}, std::size_t{9} << 20}) {
            std::string contents = noise(size);
            std::string archive = archiveEntry({"f", contents}) + endMarker();
            block = attachedBlock(zstdFrame(archive));
            WriteSizes.clear();
            openPayloadFrom(reinterpret_cast<const unsigned char*>(block.data()), block.size(),
                            whole ? archive.size() : 0);
            unpackArchive(target.c_str());
            closePayload();
            std::size_t total = 0;
            for (std::size_t i = 0; i < WriteSizes.size(); ++i) {
                total += WriteSizes[i];
                EXPECT_LE(WriteSizes[i], kLargest) << size;
                if (whole && i + 1 < WriteSizes.size()) {
                    EXPECT_GE(WriteSizes[i], 256u * 1024) << size;
                }
            }
            EXPECT_EQ(total, size);
            if (size < 65536 * 2) {
                EXPECT_EQ(WriteSizes.size(), 1u) << size << (whole ? " whole" : " ring");
            }
            EXPECT_TRUE(readWholeFile(at("f")) == contents) << size;
            os.DeleteFileW(at("f").c_str());
        }
    }
}

TEST_F(ArchiveUnpackerTest, EmptyEntriesAreCreatedOnceWhenMissing) {
    unpack({{"main", "x"}, {"empty-zero", "", true, 0}, {"empty-other", "", true, 1234}});
    EXPECT_EQ(Placed, (std::vector<std::string>{narrow(at("main").c_str()), narrow(at("empty-zero").c_str()),
                                                narrow(at("empty-other").c_str())}));
    EXPECT_EQ(readWholeFile(at("empty-zero")), "");
    EXPECT_TRUE(fileIsThere(at("empty-zero").c_str()));
    unpack({{"main", "x"}, {"empty-zero", "", true, 0}, {"empty-other", "", true, 1234}});
    EXPECT_EQ(Placed, std::vector<std::string>{narrow(at("empty-other").c_str())})
        << "an empty file reports 0, so a non-zero checksum writes it at every start";
    EXPECT_TRUE(WriteSizes.empty());
}

TEST_F(ArchiveUnpackerTest, ChangedFilesAreRewrittenAndForgeriesLeftAlone) {
    unpack({{"a", "original"}, {"b", "original"}, {"c", "original"}, {"d", "original"}});
    writeWholeFile(at("a"), "changed!");
    writeWholeFile(at("b"), "orig");
    writeWholeFile(at("c"), "");
    // Different contents whose CRC-32 equals the stored one.
    const std::string forged = "forged" + forceCrc32("forged", zlibCrc32("original"));
    writeWholeFile(at("d"), forged);
    writeWholeFile(at("extra"), "mine");
    unpack({{"a", "original"}, {"b", "original"}, {"c", "original"}, {"d", "original"}});
    EXPECT_EQ(Placed, (std::vector<std::string>{narrow(at("a").c_str()), narrow(at("b").c_str()), narrow(at("c").c_str())}));
    for (const char* name : {"a", "b", "c"}) EXPECT_EQ(readWholeFile(at(name)), "original") << name;
    EXPECT_EQ(readWholeFile(at("d")), forged);
    EXPECT_EQ(readWholeFile(at("extra")), "mine");
}

TEST_F(ArchiveUnpackerDeathTest, OpenFailureNamesTheFullPath) {
    // A directory stands where the file should go.
    unpack({{"taken\\inner", "x"}});
    // The full path; on Windows the death test runs in a new process with a scratch folder
    // of its own, so only the part below the scratch folder is the same.
    std::string full = narrow(at("taken").c_str());
    std::string tail = full.substr(full.rfind("target"));
    std::string expected = literalPattern("Error, failed to open '") + ".+" + literalPattern(tail + "' for writing.");
    EXPECT_EXIT(unpack({{"taken", "y"}}), testing::ExitedWithCode(2), expected);
}

Dword fakeOrRealLastError() { return LastFakeError != 0 ? LastFakeError : Real.GetLastError(); }

TEST_F(ArchiveUnpackerDeathTest, WriteFailureReportsTheSystemsReason) {
    os.GetLastError = fakeOrRealLastError;
    FailingWrite = 3;
    EXPECT_EXIT(unpack({{"one", noise(400000)}, {"two", noise(400000, 5)}}), testing::ExitedWithCode(2),
                "^Error, couldn't unpack file to target path\\. \\(\\[Error 112\\] .+\\)\n$");
}

TEST_F(ArchiveUnpackerTest, PartialFileIsRepairedAtTheNextStart) {
    // What a failed write leaves behind: the first chunk only.
    const std::string contents = noise(100000, 11);
    unpack({{"big", contents}});
    writeWholeFile(at("big"), contents.substr(0, 32768));
    unpack({{"big", contents}});
    EXPECT_EQ(readWholeFile(at("big")), contents);
}

// Paths that only just fit, checked without touching the disk.
Handle fakeOpen(const WideChar* p, Dword a, Dword, void*, Dword, Dword, Handle) {
    if (a & win::kGenericWrite) {
        WriteOpens.push_back(narrow(p));
        return reinterpret_cast<Handle>(0x10);
    }
    return kInvalidHandle;
}

TEST_F(ArchiveUnpackerDeathTest, NamesAreBoundedByTheirBuffers) {
    os.CreateFileW = fakeOpen;
    os.CreateDirectoryW = [](const WideChar*, void*) { return kTrue; };
    os.CloseHandle = [](Handle) { return kTrue; };
    os.WriteFile = [](Handle, const void*, Dword count, Dword* written, void*) {
        *written = count;
        return kTrue;
    };
    os.MoveFileExW = [](const WideChar*, const WideChar* to, Dword) {
        Placed.push_back(placedName(to));
        return kTrue;
    };
    os.getFolderSecurity = [](const WideChar*, FolderSecurity* security) {
        *security = FolderSecurity{};
        return kTrue;
    };
    target = WideString(4000, WIDE('t'));
    unpack({{std::string(94, 'n'), "x"}});
    ASSERT_EQ(Placed.size(), 1u);
    EXPECT_EQ(Placed[0].size(), 4095u);
    target = WideString(4093, WIDE('t'));
    unpack({{"n", "x"}});
    ASSERT_EQ(WriteOpens.size(), 1u);
    EXPECT_GT(WriteOpens[0].size(), 4095u) << "the temporary beside a path that only just fits";
    EXPECT_EXIT(unpack({{std::string(95, 'n'), "x"}}), diedOfAbort, kNothingPrinted);
    target = wide("t");
    EXPECT_EXIT(unpack({{std::string(1024, 'n'), ""}}), testing::ExitedWithCode(2),
                literalPattern("(archive name \"" + std::string(1023, 'n') + "...\" is longer than 1023 UTF-16 units)"))
        << "a name longer than 1023 units";
}

// ---- Names the archive may not give ---------------------------------------------------------

// Once the good first entry is in place, anything made is made for the bad one: said on
// standard error, where the death test's pattern, which allows nothing but the message, sees it.
Handle tellingCreateFile(const WideChar* p, Dword a, Dword s, void* sa, Dword d, Dword f, Handle t) {
    if ((a & win::kGenericWrite) != 0 && !Placed.empty()) std::fprintf(stderr, "opened %s\n", narrow(p).c_str());
    return recordingCreateFile(p, a, s, sa, d, f, t);
}
Bool tellingCreateDirectory(const WideChar* p, void* sa) {
    if (!Placed.empty()) std::fprintf(stderr, "made folder %s\n", narrow(p).c_str());
    return Real.CreateDirectoryW(p, sa);
}

// The archive builder writes a name's bytes as units: names beyond Latin-1 are left to the
// rule's own test.
bool fitsTheBuilder(const std::u16string& name) {
    for (char16_t unit : name) {
        if (unit > 0xFF) return false;
    }
    return true;
}

TEST_F(ArchiveUnpackerDeathTest, BadNamesEndTheStartBeforeAnythingIsWrittenForThem) {
    os.CreateFileW = tellingCreateFile;
    os.CreateDirectoryW = tellingCreateDirectory;
    std::filesystem::path folder = std::filesystem::path(narrow(target.c_str())).parent_path();
    for (const NameCase& c : badArchiveNames()) {
        if (!fitsTheBuilder(c.name) || c.name.empty()) continue;  // an empty name is the end marker
        std::string name(c.name.begin(), c.name.end());
        std::string problem = archiveNameProblem(c.name.data(), c.name.size());
        EXPECT_EXIT(unpack({{"app", "x"}, {name, "bad"}}), testing::ExitedWithCode(2),
                    "^" + literalPattern("Error, couldn't unpack file to target path. (archive name \"") + ".*" +
                        literalPattern("\" " + problem + ")") + "\n$")
            << c.what;
        // On Linux the death test shares this process's folders: nothing beside the target.
        std::vector<std::string> beside;
        for (const auto& found : std::filesystem::directory_iterator(folder)) {
            if (found.path().filename() != "target") beside.push_back(found.path().filename().string());
        }
        EXPECT_EQ(beside, std::vector<std::string>{}) << c.what;
    }
}

TEST_F(ArchiveUnpackerDeathTest, ARefusedNameIsShownWithItsControlCharactersEscaped) {
    EXPECT_EXIT(unpack({{"app", "x"}, {"sub\\..\\x", ""}}), testing::ExitedWithCode(2),
                "^" + literalPattern("Error, couldn't unpack file to target path. (archive name \"sub\\..\\x\" has a "
                                     "\"..\" component)") + "\n$");
    EXPECT_EXIT(unpack({{"a\x1b[2J\nb", "x"}}), testing::ExitedWithCode(2),
                literalPattern("(archive name \"a\\x1b[2J\\nb\" holds a control character)"));
}

// ---- How a written file reaches its name --------------------------------------------------

// Says on standard error that a temporary file was removed, so that a death test can see the
// removal come before the message.
Bool announcingDeleteFile(const WideChar* path) {
    Bool removed = Real.DeleteFileW(path);
    std::string name = narrow(path);
    std::fprintf(stderr, "%s %s\n", removed ? "removed" : "kept", name.substr(name.find_last_of("/\\") + 1).c_str());
    return removed;
}

// Windows refuses to replace a file in use; another start put the same contents there first.
Bool refusedAfterAnotherStartWroteIt(const WideChar* from, const WideChar* to, Dword) {
    writeWholeFile(to, readWholeFile(from));
    Placed.push_back(placedName(to));
    return kFalse;
}

int MoveAttempts = 0;
// Refused while another start still checks the file, then let through.
Bool refusedTwice(const WideChar* from, const WideChar* to, Dword flags) {
    return ++MoveAttempts <= 2 ? kFalse : Real.MoveFileExW(from, to, flags);
}

Handle failWithCode(Dword code) {
    LastFakeError = code;
    return kInvalidHandle;
}

TEST_F(ArchiveUnpackerTest, RefusedMoveOfAFileAnotherStartWroteGoesOn) {
    unpack({{"app", "old contents"}});
    os.MoveFileExW = refusedAfterAnotherStartWroteIt;
    unpack({{"app", "new contents"}});
    EXPECT_EQ(readWholeFile(at("app")), "new contents");
    EXPECT_FALSE(fileIsThere(partialPathIn("").c_str())) << "the temporary is dropped";
}

// Another start that writes the same folder at the same time: while this start writes "data",
// the other one leaves `left` at the final name (nothing when null).
const char* LeftByAnotherStart = nullptr;
WideString DataPath;
Bool writeWhileAnotherStartPlacesData(Handle h, const void* data, Dword count, Dword* written, void* o) {
    if (const char* left = LeftByAnotherStart) {
        LeftByAnotherStart = nullptr;  // once; the write below comes back here
        writeWholeFile(DataPath, left);
    }
    return Real.WriteFile(h, data, count, written, o);
}

TEST_F(ArchiveUnpackerTest, FileAnotherStartPutInPlaceMeanwhileIsNotReplaced) {
    const struct {
        const char* left;
        bool moved;
    } cases[] = {
        {"new contents", false},  // in place and right: an application may be reading it
        {"bad contents", true},   // wrong: replaced
        {nullptr, true},          // still missing
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.left != nullptr ? c.left : "missing");
        unpack({{"app", "program"}, {"data", "old contents"}});
        LeftByAnotherStart = c.left;
        DataPath = at("data");
        os.WriteFile = writeWhileAnotherStartPlacesData;
        unpack({{"app", "program"}, {"data", "new contents"}});
        os.WriteFile = recordingWriteFile;
        LeftByAnotherStart = nullptr;
        EXPECT_EQ(readWholeFile(at("data")), "new contents");
        EXPECT_EQ(Placed, c.moved ? std::vector<std::string>{narrow(at("data").c_str())} : std::vector<std::string>{});
        EXPECT_FALSE(fileIsThere(partialPathIn("").c_str())) << "the temporary is moved or deleted";
    }
}

std::vector<std::string> ReadOpens;
Bool recordingRead(const WideChar* p, unsigned char* buffer, std::size_t capacity, FilePartConsumer consume,
                   void* context) {
    ReadOpens.push_back(narrow(p));
    return Real.readWholeFile(p, buffer, capacity, consume, context);
}

// The first move of a written file replaces nothing: a file missing at its final name costs
// that one move in a folder that was there (none in a folder made just now, where it is
// written under its name); only a file found there is looked at, and replaced when it is wrong.
TEST_F(ArchiveUnpackerTest, OnlyAFileFoundAtTheFinalNameIsLookedAtAndReplaced) {
    os.readWholeFile = recordingRead;
    const std::string app = narrow(at("app").c_str());
    const struct {
        const char* name;
        const char* contents;
        bool removeFirst;
        std::vector<Dword> moves;
        std::size_t reads;  // of the final name: the check before writing, and the look
        bool makesTheFolder;
    } starts[] = {
        {"first start, folder made now", "program", false, {}, 1, true},
        {"changed file, folder there", "program 2", false, {0, win::kMovefileReplaceExisting}, 2, false},
        {"missing file, folder there", "program 2", true, {0}, 1, false},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        if (start.removeFirst) os.DeleteFileW(at("app").c_str());
        ReadOpens.clear();
        makesTheFolder = start.makesTheFolder;
        unpack({{"app", start.contents}});
        EXPECT_EQ(MoveFlags, start.moves);
        EXPECT_EQ(ReadOpens, std::vector<std::string>(start.reads, app));
        EXPECT_EQ(readWholeFile(at("app")), start.contents);
    }
}

TEST_F(ArchiveUnpackerTest, MoveRefusedForAMomentIsTriedAgain) {
    unpack({{"app", "old contents"}});
    MoveAttempts = 0;
    os.MoveFileExW = refusedTwice;
    os.Sleep = [](Dword) {};
    unpack({{"app", "new contents"}});
    EXPECT_EQ(MoveAttempts, 3);
    EXPECT_EQ(readWholeFile(at("app")), "new contents");
    EXPECT_FALSE(fileIsThere(partialPathIn("").c_str()));
}

// A scanner reading a file just closed, or a program that holds it, refuses the move for a
// while. The pauses are counted on a clock of their own.
Dword PausedMilliseconds = 0;
std::vector<Dword> Pauses;
Dword HeldForMilliseconds = 0;
void countedPause(Dword milliseconds) {
    Pauses.push_back(milliseconds);
    PausedMilliseconds += milliseconds;
}
Bool heldForAWhile(const WideChar* from, const WideChar* to, Dword flags) {
    if (PausedMilliseconds < HeldForMilliseconds) {
        LastFakeError = win::kErrorSharingViolation;
        return kFalse;
    }
    return Real.MoveFileExW(from, to, flags);
}

TEST_F(ArchiveUnpackerTest, AFileHeldForSecondsIsWaitedForWithGrowingPauses) {
    unpack({{"app", "old contents"}});
    os.GetLastError = fakeOrRealLastError;
    os.MoveFileExW = heldForAWhile;
    os.Sleep = countedPause;
    PausedMilliseconds = 0;
    Pauses.clear();
    HeldForMilliseconds = 5000;
    unpack({{"app", "new contents"}});
    EXPECT_EQ(readWholeFile(at("app")), "new contents");
    EXPECT_FALSE(fileIsThere(partialPathIn("").c_str()));
    ASSERT_FALSE(Pauses.empty());
    EXPECT_LE(Pauses.front(), 50u) << "a file held for a moment costs a moment";
    EXPECT_LE(Pauses.size(), 20u) << "the pauses grow";
    EXPECT_LE(PausedMilliseconds, 6000u) << "let through soon after the hold ends";
}

TEST_F(ArchiveUnpackerDeathTest, AFileHeldLongerThanTheWaitIsAnOpenFailure) {
    unpack({{"app", "old contents"}});
    os.GetLastError = fakeOrRealLastError;
    os.MoveFileExW = heldForAWhile;
    os.DeleteFileW = announcingDeleteFile;
    HeldForMilliseconds = 0xFFFFFFFFu;
    PausedMilliseconds = 0;
    // Says when the wait passes 29 s, so that the message is seen to come after it.
    os.Sleep = [](Dword milliseconds) {
        Dword before = PausedMilliseconds;
        PausedMilliseconds += milliseconds;
        if (before < 29000 && PausedMilliseconds >= 29000) std::fprintf(stderr, "29 s\n");
        if (PausedMilliseconds > 32000) std::fprintf(stderr, "waited too long\n");
    };
    std::string full = narrow(at("app").c_str());
    std::string tail = full.substr(full.rfind("target"));
    EXPECT_EXIT(unpack({{"app", "new contents"}}), testing::ExitedWithCode(2),
                "^29 s\nremoved \\.zorvel-.+\\.partial\n" + literalPattern("Error, failed to open '") + ".+" +
                    literalPattern(tail + "' for writing.") + "\n$");
    EXPECT_EQ(readWholeFile(at("app")), "old contents") << "the file in use is left as it was";
}

TEST_F(ArchiveUnpackerDeathTest, TemporaryFileThatCannotBeCreatedIsAnOpenFailure) {
    os.CreateFileW = [](const WideChar* p, Dword a, Dword s, void* sa, Dword d, Dword f, Handle t) {
        if (a & win::kGenericWrite) return failWithCode(win::kErrorAccessDenied);
        return Real.CreateFileW(p, a, s, sa, d, f, t);
    };
    os.MoveFileExW = [](const WideChar*, const WideChar*, Dword) -> Bool { std::abort(); };
    std::string full = narrow(at("app").c_str());
    std::string tail = full.substr(full.rfind("target"));
    EXPECT_EXIT(unpack({{"app", "contents"}}), testing::ExitedWithCode(2),
                "^" + literalPattern("Error, failed to open '") + ".+" + literalPattern(tail + "' for writing.") + "\n$");
}

// A disk that takes only part of a write, as Wine reports a nearly full one: the rest is
// written again, and a write that takes nothing fails as a full disk, the file never placed.
Dword ShortWriteLimit = 0;
Bool shortWriteFile(Handle h, const void* data, Dword count, Dword* written, void* o) {
    if (ShortWriteLimit == 0) {
        *written = 0;
        return kTrue;
    }
    return Real.WriteFile(h, data, count < ShortWriteLimit ? count : ShortWriteLimit, written, o);
}

TEST_F(ArchiveUnpackerDeathTest, WritesThatTakePartGoOnAndWritesThatTakeNothingFail) {
    const std::string contents = noise(300000, 7);
    os.WriteFile = shortWriteFile;
    ShortWriteLimit = 1000;
    unpack({{"big", contents}});
    EXPECT_TRUE(readWholeFile(at("big")) == contents);

    ShortWriteLimit = 0;
    os.MoveFileExW = [](const WideChar*, const WideChar*, Dword) -> Bool { std::abort(); };
    EXPECT_EXIT(unpack({{"other", "contents"}}), testing::ExitedWithCode(2),
                "^Error, couldn't unpack file to target path\\. \\(\\[Error 112\\] .+\\)\n$");
    EXPECT_FALSE(fileIsThere(at("other").c_str())) << "nothing appears at the final name";
}

// The file being written goes before the message: its temporary, or in a folder the start made
// the file under its name.
const struct {
    const char* name;
    bool makesTheFolder;
    const char* removed;
} kWrittenUnder[] = {
    {"folder found", false, "\\.zorvel-.+\\.partial"},
    {"folder made by the start", true, "big"},
};

TEST_F(ArchiveUnpackerDeathTest, FailedWriteRemovesTheTemporaryFileBeforeTheMessage) {
    os.GetLastError = fakeOrRealLastError;
    os.DeleteFileW = announcingDeleteFile;
    os.MoveFileExW = [](const WideChar*, const WideChar*, Dword) -> Bool { std::abort(); };
    for (const auto& written : kWrittenUnder) {
        SCOPED_TRACE(written.name);
        std::filesystem::remove_all(narrow(target.c_str()));
        forgetCreatedDirectories();
        makesTheFolder = written.makesTheFolder;
        FailingWrite = 2;
        EXPECT_EXIT(unpack({{"big", noise(400000)}}), testing::ExitedWithCode(2),
                    std::string("^removed ") + written.removed +
                        "\nError, couldn't unpack file to target path\\. \\(\\[Error 112\\] .+\\)\n$");
        EXPECT_FALSE(fileIsThere(at("big").c_str())) << "nothing appears at the final name";
    }
}

// Data that ends in the middle of a file: the temporary it was written to goes with the
// message, as it does when a write fails.
TEST_F(ArchiveUnpackerDeathTest, DataEndingInsideAFileRemovesItsTemporaryFile) {
    os.DeleteFileW = announcingDeleteFile;
    os.MoveFileExW = [](const WideChar*, const WideChar*, Dword) -> Bool { std::abort(); };
    const std::string archive = archiveEntry({"big", noise(600000)}) + endMarker();
    const std::string frame = zstdFrame(archive);
    block = attachedBlock(frame.substr(0, frame.size() / 2));
    for (const auto& written : kWrittenUnder) {
        SCOPED_TRACE(written.name);
        std::filesystem::remove_all(narrow(target.c_str()));
        forgetCreatedDirectories();
        makesTheFolder = written.makesTheFolder;
        prepareTarget();
        EXPECT_EXIT(
            {
                openPayloadFrom(reinterpret_cast<const unsigned char*>(block.data()), block.size());
                unpackArchive(target.c_str());
            },
            testing::ExitedWithCode(2), std::string("^removed ") + written.removed + "\n$");
        EXPECT_FALSE(fileIsThere(at("big").c_str())) << "nothing appears at the final name";
    }
}

// A handle the system does not close keeps the file open for writing until the process
// ends: the file is not put in place, and the temporary does not stay behind.
TEST_F(ArchiveUnpackerDeathTest, TemporaryThatCannotBeClosedIsAWriteFailure) {
    os.CloseHandle = [](Handle object) -> Bool {
        if (object == LastWriteHandle) {
            LastFakeError = win::kErrorInvalidHandle;
            return kFalse;
        }
        return Real.CloseHandle(object);
    };
    os.CreateFileW = [](const WideChar* p, Dword a, Dword s, void* sa, Dword d, Dword f, Handle t) {
        Handle file = Real.CreateFileW(p, a, s, sa, d, f, t);
        if (a & win::kGenericWrite) LastWriteHandle = file;
        return file;
    };
    os.GetLastError = fakeOrRealLastError;
    os.MoveFileExW = [](const WideChar*, const WideChar*, Dword) -> Bool { std::abort(); };
    EXPECT_EXIT(unpack({{"app", "contents"}}), testing::ExitedWithCode(2),
                "^Error, couldn't unpack file to target path\\. \\(\\[Error 6\\] .+\\)\n$");
    EXPECT_FALSE(fileIsThere(at("app").c_str()));
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(std::filesystem::path(target), error)) {
        ADD_FAILURE() << "left behind: " << entry.path().filename().string();
    }
}


// ---- Closing threads ------------------------------------------------------------------------
// A start that writes many files closes and moves them on threads beside the writer.

std::mutex WrittenHandlesLock;
std::set<Handle> WrittenHandles;
std::set<std::thread::id> ClosingThreadIds;
int OpenWritten = 0;
int MostOpenWritten = 0;
std::atomic<int> ClosesLeftBeforeFailure{-1};
// A clock of the test's own, in microseconds, that each close of a written file moves on by
// CloseCostMicroseconds; closes on the writer's (the test's) thread are counted apart.
std::atomic<std::int64_t> FakeClockMicroseconds{0};
std::vector<std::int64_t> CloseCostsMicroseconds{0};  // taken in turn, over again
std::atomic<std::size_t> ClosesCosted{0};
std::thread::id WriterThread;
std::atomic<int> ClosesOnTheWriter{0};
// While set, closes of written files wait until the writer has opened nothing for a while:
// it has stopped, at the bound on open files or at the end.
std::atomic<bool> HoldCloses{false};
std::atomic<std::chrono::steady_clock::rep> LastWriteOpen{0};
constexpr std::chrono::milliseconds kWriterStopped{300};

void waitForTheWriterToStop() {
    using Clock = std::chrono::steady_clock;
    while (HoldCloses.load() && Clock::now().time_since_epoch().count() - LastWriteOpen.load() <
                                    std::chrono::duration_cast<Clock::duration>(kWriterStopped).count()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    HoldCloses = false;
}

Dword ProcessorsOfTheMachine = 4;

// Writes of file contents, by thread; a count of opens for writing and of writes before one
// fails (-1: none fails).
std::set<std::thread::id> WritingThreadIds;
std::atomic<int> WriteOpensLeftBeforeFailure{-1};
std::atomic<int> WritesLeftBeforeFailure{-1};

std::atomic<int> PositionedWrites{0};  // writes given a place in the file
// A frame decoder that makes this many bytes of the output ready first (a frame's place) is
// held up a while: its frame ends after the others.
std::size_t HeldUpReadying = 0;

Bool trackingWrite(Handle h, const void* data, Dword count, Dword* written, void* o) {
    {
        std::lock_guard<std::mutex> hold(WrittenHandlesLock);
        WritingThreadIds.insert(std::this_thread::get_id());
    }
    if (o != nullptr) ++PositionedWrites;
    if (WritesLeftBeforeFailure.fetch_sub(1) == 0) {
        LastFakeError = win::kErrorDiskFull;
        return kFalse;
    }
    return Real.WriteFile(h, data, count, written, o);
}

std::atomic<bool> EveryWriteOpenRefused{false};

Handle trackingCreateFile(const WideChar* p, Dword a, Dword s, void* sa, Dword d, Dword f, Handle t) {
    if ((a & win::kGenericWrite) != 0 && (WriteOpensLeftBeforeFailure.fetch_sub(1) == 0 || EveryWriteOpenRefused)) {
        // The first folder's refusals come late, so that later files fail first.
        std::string folder = narrow(p);
        bool firstFolder = folder.find("/d0/") != std::string::npos || folder.find("\\d0\\") != std::string::npos;
        if (EveryWriteOpenRefused && firstFolder) {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        LastFakeError = win::kErrorAccessDenied;
        return kInvalidHandle;
    }
    Handle file = Real.CreateFileW(p, a, s, sa, d, f, t);
    if ((a & win::kGenericWrite) != 0 && file != kInvalidHandle) {
        std::lock_guard<std::mutex> hold(WrittenHandlesLock);
        WrittenHandles.insert(file);
        MostOpenWritten = std::max(MostOpenWritten, ++OpenWritten);
        LastWriteOpen = std::chrono::steady_clock::now().time_since_epoch().count();
    }
    return file;
}
Bool trackingClose(Handle object) {
    {
        std::lock_guard<std::mutex> hold(WrittenHandlesLock);
        if (WrittenHandles.count(object) == 0) return Real.CloseHandle(object);
    }
    waitForTheWriterToStop();
    {
        std::lock_guard<std::mutex> hold(WrittenHandlesLock);
        WrittenHandles.erase(object);
        --OpenWritten;
        ClosingThreadIds.insert(std::this_thread::get_id());
    }
    FakeClockMicroseconds += CloseCostsMicroseconds[ClosesCosted++ % CloseCostsMicroseconds.size()];
    if (std::this_thread::get_id() == WriterThread) ++ClosesOnTheWriter;
    if (ClosesLeftBeforeFailure.fetch_sub(1) == 0) {
        Real.CloseHandle(object);  // not leaked: the test's process goes on
        LastFakeError = win::kErrorInvalidHandle;
        return kFalse;
    }
    return Real.CloseHandle(object);
}

class ClosingThreadsTest : public ArchiveUnpackerTest {
protected:
    void SetUp() override {
        ArchiveUnpackerTest::SetUp();
        os.CreateFileW = trackingCreateFile;
        os.WriteFile = trackingWrite;
        os.CloseHandle = trackingClose;
        os.MoveFileExW = Real.MoveFileExW;  // the recording one is for one thread
        os.GetLastError = fakeOrRealLastError;
        // A machine with a processor for the threads beyond the decoder's and the writer's,
        // whatever runs the tests.
        os.GetActiveProcessorCount = [](std::uint16_t) -> Dword { return ProcessorsOfTheMachine; };
        ProcessorsOfTheMachine = 4;
        WrittenHandles.clear();
        ClosingThreadIds.clear();
        WritingThreadIds.clear();
        WriteOpensLeftBeforeFailure = -1;
        WritesLeftBeforeFailure = -1;
        EveryWriteOpenRefused = false;
        OpenWritten = MostOpenWritten = 0;
        HoldCloses = false;
        ClosesLeftBeforeFailure = -1;
        // Every close counts as slow, unless a test times them.
        SlowCloseMicroseconds = 0;
        WriterThread = std::this_thread::get_id();
        ClosesOnTheWriter = 0;
        CloseCostsMicroseconds = {0};
        ClosesCosted = 0;
        PositionedWrites = 0;
    }
    void TearDown() override {
        ClosingThreadsAfter = 100;
        SlowCloseMicroseconds = 500;
        ArchiveUnpackerTest::TearDown();
    }
    // A start with the archive's index, which finds none of its files in place: the decoder
    // writes the whole archive into one buffer, and the unpacker knows how many files it writes.
    void unpackWithIndex(const std::vector<ArchiveEntrySpec>& entries) {
        block = attachedBlockOf(entries);
        std::string indexBytes = archiveIndex(entries);
        ArchiveIndex index{};
        ASSERT_TRUE(readArchiveIndex(reinterpret_cast<const unsigned char*>(indexBytes.data()), indexBytes.size(), index));
        std::vector<unsigned char> verdicts(index.count, 0);
        useIndexVerdicts(&index, verdicts.data(), nullptr);
        prepareTarget();
        openPayloadFrom(reinterpret_cast<const unsigned char*>(block.data()), block.size(), indexedArchiveLength(index));
        ASSERT_TRUE(payloadStaysInPlace());
        unpackArchive(target.c_str());
        closePayload();
        useIndexVerdicts(nullptr, nullptr, nullptr);
        std::free(index.entries);
    }
    // The same with the archive cut into frames at these offsets (the shared prefix the
    // first frame's output), which its index names, and an index of indexEntries (the
    // archive's own unless given).
    void unpackFramesWithIndex(const std::vector<ArchiveEntrySpec>& entries, const std::vector<std::size_t>& cuts,
                               std::vector<ArchiveEntrySpec> indexEntries = {}, int damagedFrame = -1) {
        std::string archive;
        for (const ArchiveEntrySpec& entry : entries) archive += archiveEntry(entry);
        archive += endMarker();
        std::vector<std::string> pieces;
        std::size_t from = 0;
        for (std::size_t cut : cuts) {
            pieces.push_back(archive.substr(from, cut - from));
            from = cut;
        }
        pieces.push_back(archive.substr(from));
        FramedBlock made = framedBlock(pieces, true);
        // Each frame's first entry is the one that holds its first byte.
        for (IndexFrame& frame : made.frames) {
            std::uint64_t offset = 0;
            frame.firstEntry = 0;
            for (std::uint32_t i = 0; i < entries.size(); ++i) {
                offset += archiveEntry(entries[i]).size();
                if (offset > frame.archiveOffset) break;
                frame.firstEntry = i + 1;
            }
        }
        if (damagedFrame >= 0) made.block[static_cast<std::size_t>(made.frames[damagedFrame].blockOffset)] ^= 0x5A;
        std::string indexBytes = framedArchiveIndex(indexEntries.empty() ? entries : indexEntries, made.frames);
        ArchiveIndex index{};
        ASSERT_TRUE(readArchiveIndex(reinterpret_cast<const unsigned char*>(indexBytes.data()), indexBytes.size(), index));
        ASSERT_EQ(index.frameCount, made.frames.size());
        std::vector<unsigned char> verdicts(index.count, 0);
        useIndexVerdicts(&index, verdicts.data(), nullptr);
        prepareTarget();
        block = made.block;
        openPayloadFrom(reinterpret_cast<const unsigned char*>(block.data()), block.size(), made.archive.size(), index.frames,
                        index.frameCount);
        unpackArchive(target.c_str());
        closePayload();
        useIndexVerdicts(nullptr, nullptr, nullptr);
        std::free(index.entries);
    }
    static std::vector<ArchiveEntrySpec> manyFiles(int count) {
        std::vector<ArchiveEntrySpec> entries;
        for (int i = 0; i < count; ++i) {
            char name[32];
            std::snprintf(name, sizeof name, "d%d\\f%03d", i % 7, i);
            entries.push_back({name, noise(static_cast<std::size_t>(i * 37 % 3000), static_cast<unsigned>(i))});
        }
        return entries;
    }
    // Small files, and large ones that frames cut through, in four frames.
    static std::vector<ArchiveEntrySpec> framedFiles() {
        std::vector<ArchiveEntrySpec> entries = manyFiles(150);
        entries.insert(entries.begin() + 40, {"big\\across", noise(6u << 20, 91)});
        entries.insert(entries.begin() + 100, {"big\\last", noise(5u << 20, 92)});
        entries.push_back({"tail", noise(9000, 93)});
        return entries;
    }
    static std::vector<std::size_t> framedCuts(const std::vector<ArchiveEntrySpec>& entries) {
        std::size_t length = 0;
        for (const ArchiveEntrySpec& entry : entries) length += archiveEntry(entry).size();
        return {length / 4, length / 2 + 12345, 3 * length / 4};
    }
    // Every file right, and no temporary anywhere below the target.
    void expectUnpacked(const std::vector<ArchiveEntrySpec>& entries) {
        for (const ArchiveEntrySpec& entry : entries) {
            std::string relative = entry.name;
            for (char& c : relative) c = c == '\\' ? '/' : c;
            EXPECT_TRUE(readWholeFile(at(relative)) == entry.contents) << entry.name;
        }
        EXPECT_EQ(temporariesBelowTarget(), std::vector<std::string>{});
    }
    // After a failure: each file is whole under its name or absent. Returns how many are there.
    int filesWholeOrAbsent(const std::vector<ArchiveEntrySpec>& entries) {
        int placed = 0;
        for (const ArchiveEntrySpec& entry : entries) {
            std::string relative = entry.name;
            for (char& c : relative) c = c == '\\' ? '/' : c;
            if (!fileIsThere(at(relative).c_str())) continue;
            ++placed;
            EXPECT_TRUE(readWholeFile(at(relative)) == entry.contents) << "whole or absent: " << entry.name;
        }
        return placed;
    }
    std::vector<std::string> temporariesBelowTarget() {
        std::vector<std::string> found;
        std::error_code error;
        for (const auto& item : std::filesystem::recursive_directory_iterator(narrow(target.c_str()), error)) {
            std::string name = item.path().filename().string();
            if (name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0) found.push_back(name);
        }
        return found;
    }
};
using ClosingThreadsDeathTest = ClosingThreadsTest;

// Only a start that writes many files uses the threads. Where the whole archive lies decoded
// in memory they write the files too; elsewhere the writer writes each file, and the threads
// only close and move it.
TEST_F(ClosingThreadsTest, OnlyAStartThatWritesManyFilesUsesThem) {
    const struct {
        const char* name;
        bool withIndex;
        int files;
        Dword processors;
        bool closedElsewhere;
        bool writtenElsewhere;
    } starts[] = {
        {"a small start closes its own files", false, 100, 4, false, false},
        {"a large one hands them over, written", false, 140, 4, true, false},
        {"a small start with the whole archive writes its own", true, 100, 4, false, false},
        {"a large one with the whole archive has them written", true, 140, 4, true, true},
        {"on three processors too", true, 140, 3, true, true},
        // Only once its closes prove slow: here every close counts as slow.
        {"on two the writer writes, and hands over closes", true, 140, 2, true, false},
    };
    auto elsewhere = [](const std::set<std::thread::id>& threads) {
        return threads.size() > 1 || threads.count(std::this_thread::get_id()) == 0;
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        ClosingThreadIds.clear();
        WritingThreadIds.clear();
        ProcessorsOfTheMachine = start.processors;
        std::filesystem::remove_all(narrow(target.c_str()));
        forgetCreatedDirectories();
        auto entries = manyFiles(start.files);
        if (start.withIndex) {
            unpackWithIndex(entries);
        } else {
            unpack(entries);
        }
        expectUnpacked(entries);
        EXPECT_EQ(elsewhere(ClosingThreadIds), start.closedElsewhere);
        EXPECT_EQ(elsewhere(WritingThreadIds), start.writtenElsewhere);
        // Written on the threads from the first file: none on the writer's.
        if (start.writtenElsewhere) {
            EXPECT_EQ(WritingThreadIds.count(std::this_thread::get_id()), 0u);
        }
    }
}

// Handing a file over costs more than a fast close: the threads start only once most of the
// writer's last 8 closes took 500 us or more, as closes that wait for a scanner do; a close
// during which the system ran other threads is one among fast ones.
TEST_F(ClosingThreadsTest, OnlySlowClosesAreHandedOver) {
    ClosingThreadsAfter = 0;  // many files from the first
    SlowCloseMicroseconds = 500;
    os.QueryPerformanceCounter = [](std::int64_t* counter) {
        *counter = FakeClockMicroseconds.load();
        return kTrue;
    };
    os.QueryPerformanceFrequency = [](std::int64_t* frequency) {
        *frequency = 1000000;
        return kTrue;
    };
    const struct {
        const char* name;
        std::vector<std::int64_t> closeCosts;
        bool clockReadable;
        int closesOnTheWriter;  // -1: every one
    } starts[] = {
        {"fast closes stay on the writer", {120}, true, -1},
        {"slow closes go to the threads after the first 8", {2000}, true, 8},
        {"closes just under the bound stay", {499}, true, -1},
        {"closes at the bound go", {500}, true, 8},
        {"one held-up close in four stays", {20, 20, 20, 40000}, true, -1},
        {"a scanner that passes over some files goes", {3000, 3000, 3000, 3000, 3000, 30, 30, 30}, true, 8},
        {"a clock that cannot be read counts as slow", {0}, false, 8},
    };
    for (const auto& start : starts) {
        SCOPED_TRACE(start.name);
        CloseCostsMicroseconds = start.closeCosts;
        ClosesCosted = 0;
        os.QueryPerformanceFrequency = start.clockReadable ? os.QueryPerformanceFrequency : [](std::int64_t*) {
            return kFalse;
        };
        ClosingThreadIds.clear();
        ClosesOnTheWriter = 0;
        std::filesystem::remove_all(narrow(target.c_str()));
        forgetCreatedDirectories();
        auto entries = manyFiles(140);
        unpack(entries);
        expectUnpacked(entries);
        EXPECT_EQ(ClosesOnTheWriter.load(), start.closesOnTheWriter < 0 ? 140 : start.closesOnTheWriter);
    }
}

// Closes held up as by a scanner: the writer runs ahead until kFilesInFlight files are open,
// and no further; every file lies under its name before the unpacker returns.
// Where the threads write the files, each holds one open at a time (there are at most 16).
TEST_F(ClosingThreadsTest, OpenFilesAreBoundedAndAllArePlacedBeforeTheEnd) {
    for (bool withIndex : {false, true}) {
        SCOPED_TRACE(withIndex ? "written on the threads" : "written by the writer");
        ClosingThreadsAfter = 0;
        HoldCloses = true;
        OpenWritten = MostOpenWritten = 0;
        ClosingThreadIds.clear();
        std::filesystem::remove_all(narrow(target.c_str()));
        forgetCreatedDirectories();
        auto entries = manyFiles(3 * static_cast<int>(kFilesInFlight));
        if (withIndex) {
            unpackWithIndex(entries);
            EXPECT_LE(MostOpenWritten, 16);
        } else {
            unpack(entries);
            EXPECT_EQ(MostOpenWritten, static_cast<int>(kFilesInFlight));
        }
        expectUnpacked(entries);
        EXPECT_GE(ClosingThreadIds.size(), 4u);
        EXPECT_EQ(OpenWritten, 0);
    }
}

// A file the threads cannot create or fill ends the start with the message the writer would
// give; every file already under its name is whole, and no temporary stays.
TEST_F(ClosingThreadsDeathTest, AFailureWhileWritingOnTheThreadsEndsTheStartWithItsMessage) {
    const struct {
        const char* name;
        std::atomic<int>* countdown;
        std::string message;
    } failures[] = {
        {"an open refused", &WriteOpensLeftBeforeFailure,
         "^" + literalPattern("Error, failed to open '") + ".+" + literalPattern("' for writing.") + "\n$"},
        {"a full disk", &WritesLeftBeforeFailure,
         "^Error, couldn't unpack file to target path\\. \\(\\[Error 112\\] .+\\)\n$"},
    };
    for (const auto& failure : failures) {
        for (bool made : {false, true}) {
            SCOPED_TRACE(std::string(failure.name) + (made ? ", folder made by the start" : ", folder found"));
            std::filesystem::remove_all(narrow(target.c_str()));
            forgetCreatedDirectories();
            makesTheFolder = made;
            auto entries = manyFiles(200);
            *failure.countdown = 60;
            EXPECT_EXIT(unpackWithIndex(entries), testing::ExitedWithCode(2), failure.message);
            *failure.countdown = -1;
            EXPECT_EQ(temporariesBelowTarget(), std::vector<std::string>{});
            EXPECT_LT(filesWholeOrAbsent(entries), 200);
        }
    }
}

// Files that fail side by side on the threads (a folder in the way of all of them) are
// reported as a start without the threads reports them: by the first in the archive.
TEST_F(ClosingThreadsDeathTest, OfFilesFailingSideBySideTheFirstInTheArchiveIsNamed) {
    EveryWriteOpenRefused = true;
    auto entries = manyFiles(200);
    std::string full = narrow(at("d0/f000").c_str());
    std::string tail = full.substr(full.rfind("target"));
    EXPECT_EXIT(unpackWithIndex(entries), testing::ExitedWithCode(2),
                "^" + literalPattern("Error, failed to open '") + ".+" + literalPattern(tail + "' for writing.") + "\n$");
}

TEST_F(ClosingThreadsDeathTest, AFailedCloseEndsTheStartWithoutTheFile) {
    ClosingThreadsAfter = 0;
    auto entries = manyFiles(200);
    ClosesLeftBeforeFailure = 60;
    EXPECT_EXIT(unpack(entries), testing::ExitedWithCode(2),
                "^Error, couldn't unpack file to target path\\. \\(\\[Error 6\\] .+\\)\n$");
    EXPECT_EQ(temporariesBelowTarget(), std::vector<std::string>{});
    EXPECT_LT(filesWholeOrAbsent(entries), 200);
}

TEST_F(ClosingThreadsDeathTest, AMoveRefusedPastTheWaitEndsTheStartWithItsName) {
    ClosingThreadsAfter = 0;
    os.Sleep = [](Dword) {};
    os.MoveFileExW = [](const WideChar* from, const WideChar* to, Dword flags) -> Bool {
        if (narrow(to).find("f077") != std::string::npos) {
            LastFakeError = win::kErrorSharingViolation;
            return kFalse;
        }
        return Real.MoveFileExW(from, to, flags);
    };
    auto entries = manyFiles(200);
    std::string full = narrow(at("d0/f077").c_str());
    std::string tail = full.substr(full.rfind("target"));
    EXPECT_EXIT(unpack(entries), testing::ExitedWithCode(2),
                "^" + literalPattern("Error, failed to open '") + ".+" + literalPattern(tail + "' for writing.") + "\n$");
    EXPECT_FALSE(fileIsThere(at("d0/f077").c_str()));
    EXPECT_EQ(temporariesBelowTarget(), std::vector<std::string>{});
}

// ---- Frames decoded side by side ----

// Files are written as their own frame decodes them, whatever the order the frames end in: a
// large file across frames in parts, each at its place. Whatever the index says otherwise
// than the archive, the archive's files are what the start leaves, every one whole.
TEST_F(ClosingThreadsTest, FramesDecodedSideBySideLeaveTheArchivesFiles) {
    ProcessorsOfTheMachine = 8;
    const std::vector<ArchiveEntrySpec> entries = framedFiles();
    auto changed = [&](std::size_t position, const char* name, bool otherChecksum) {
        std::vector<ArchiveEntrySpec> index = entries;
        if (name != nullptr) index[position].name = name;
        if (otherChecksum) index[position].contents += "x";
        return index;
    };
    const struct {
        const char* what;
        std::vector<ArchiveEntrySpec> index;
        const char* absent;  // a name only the index has
    } cases[] = {
        {"an index that is the archive's", {}, nullptr},
        {"an index with another size for an entry of the third frame", changed(110, nullptr, true), nullptr},
        {"an index with another name for an entry of the second frame", changed(70, "d0\\elsewhere", false), "d0/elsewhere"},
        {"an index with another name for the large file across frames", changed(40, "big\\moved", false), "big/moved"},
    };
    // The last frame ends well after the others: the large file it ends is written in parts
    // meanwhile, the part in the frame before first. (A name of another length moves every
    // entry after it, and the walk in order writes those.)
    std::size_t archiveLength = 2;
    for (const ArchiveEntrySpec& entry : entries) archiveLength += archiveEntry(entry).size();
    HeldUpReadying = archiveLength - framedCuts(entries).back();
    os.populateForWriting = [](void* address, std::size_t size) -> Bool {
        if (size == HeldUpReadying) std::this_thread::sleep_for(std::chrono::milliseconds(300));
        return Real.populateForWriting(address, size);
    };
    for (const auto& c : cases) {
        for (bool made : {true, false}) {
            SCOPED_TRACE(std::string(c.what) + (made ? ", folder made by the start" : ", folder found"));
            std::filesystem::remove_all(narrow(target.c_str()));
            forgetCreatedDirectories();
            makesTheFolder = made;
            PositionedWrites = 0;
            unpackFramesWithIndex(entries, framedCuts(entries), c.index);
            expectUnpacked(entries);
            if (c.absent != nullptr) EXPECT_FALSE(fileIsThere(at(c.absent).c_str()));
            if (c.index.empty()) EXPECT_GT(PositionedWrites.load(), 0);
        }
    }
}

// Under two processors and more, the frames' files are written as they come, or in the
// archive's order; the same files either way.
TEST_F(ClosingThreadsTest, FramesGiveTheSameFilesOnAnyMachine) {
    const std::vector<ArchiveEntrySpec> entries = framedFiles();
    for (Dword processors : {2u, 3u, 16u}) {
        SCOPED_TRACE(std::to_string(processors) + " processors");
        ProcessorsOfTheMachine = processors;
        std::filesystem::remove_all(narrow(target.c_str()));
        forgetCreatedDirectories();
        makesTheFolder = true;
        unpackFramesWithIndex(entries, framedCuts(entries));
        expectUnpacked(entries);
    }
}

// A frame that cannot be decoded ends the start with the decoder's message, wherever the
// files of the frames around it have got to: each is whole under its name or absent, and no
// temporary stays, nor the large file the writer was writing in parts.
TEST_F(ClosingThreadsDeathTest, AFrameThatCannotBeDecodedLeavesOnlyWholeFiles) {
    ProcessorsOfTheMachine = 8;
    const std::vector<ArchiveEntrySpec> entries = framedFiles();
    for (int damaged : {1, 2, 3}) {
        for (bool made : {true, false}) {
            SCOPED_TRACE("frame " + std::to_string(damaged) + (made ? ", folder made by the start" : ", folder found"));
            std::filesystem::remove_all(narrow(target.c_str()));
            forgetCreatedDirectories();
            makesTheFolder = made;
            EXPECT_EXIT(
                {
                    sendStandardOutputToStandardError();
                    unpackFramesWithIndex(entries, framedCuts(entries), {}, damaged);
                },
                testing::ExitedWithCode(2), onlyLine("Error, couldn't decode attached data."));
            EXPECT_EQ(temporariesBelowTarget(), std::vector<std::string>{});
            EXPECT_LT(filesWholeOrAbsent(entries), static_cast<int>(entries.size()));
        }
    }
}

}  // namespace
