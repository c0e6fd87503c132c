// The record of what a start verified, through the check of the index's files and the
// unpacker, with the files' metadata given by the test: each way a file can change is seen (or,
// below the file system, not seen) as the record's rules say, on both targets and whichever
// way the target reads metadata.
#include "launcher/verified_record.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "format/attached_container.h"
#include "launcher/archive_index.h"
#include "launcher/archive_unpacker.h"
#include "launcher/payload_stream.h"
#include "support/build_settings.h"
#include "support/directory_creation.h"
#include "support/environment.h"
#include "tests/archive_builder.h"
#include "tests/recording_platform.h"

namespace {

using WideString = std::basic_string<WideChar>;

const unsigned char* bytesOf(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

constexpr std::uint64_t kSecond = 10000000ull * kMetadataTimeUnitsPer100ns;
const unsigned char kThisBuild[kBuildDigestSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
const unsigned char kOtherBuild[kBuildDigestSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 17};

// What the files "are" as far as metadata goes: made up from each file's path and length,
// with times long past, unless a case says otherwise.
std::mutex Lock;
std::vector<std::string> ReadOpens;
std::map<std::string, FileMetadata> Changed;
int MetadataQueries = 0;
int FolderListings = 0;
std::uint64_t LongAgo = 0;
// When set, the times every file has that a case has not changed: a file written just now.
std::uint64_t WrittenAt = 0;
// The file system the build folder is on, as the system names it.
const char* FileSystem = "ext4";

bool madeUpMetadata(const WideChar* path, FileMetadata* metadata) {
    std::string key = narrow(path);
    if (auto found = Changed.find(key); found != Changed.end()) {
        *metadata = found->second;
        return true;
    }
    std::uint64_t length = 0;
    unsigned char buffer[4096];
    auto count = [](void* context, const unsigned char*, std::size_t part) { *static_cast<std::uint64_t*>(context) += part; };
    if (!PlatformTest::real().readWholeFile(path, buffer, sizeof buffer, count, &length)) return false;
    std::uint64_t time = WrittenAt != 0 ? WrittenAt : LongAgo;
    *metadata = FileMetadata{length, time, time, std::hash<std::string>()(key), 7, 0};
    return true;
}

Bool fakeGetVolumeInformation(const WideChar*, WideChar*, Dword, Dword*, Dword*, Dword*, WideChar* name, Dword size) {
    std::size_t i = 0;
    for (; FileSystem[i] != 0 && i + 1 < size; ++i) name[i] = static_cast<WideChar>(FileSystem[i]);
    name[i] = 0;
    return kTrue;
}

Bool fakeGetFileMetadata(const WideChar* path, FileMetadata* metadata) {
    std::lock_guard<std::mutex> hold(Lock);
    ++MetadataQueries;
    return madeUpMetadata(path, metadata) ? kTrue : kFalse;
}

Bool fakeListFolderMetadata(const WideChar* folder, FolderEntryConsumer consume, void* context) {
    {
        std::lock_guard<std::mutex> hold(Lock);
        ++FolderListings;
    }
    WideString pattern = WideString(folder) + kPathSeparator + WIDE('*');
    FindData entry{};
    Handle find = PlatformTest::real().FindFirstFileW(pattern.c_str(), &entry);
    if (find == kInvalidHandle) return kFalse;
    do {
        WideString name = entry.name;
        if (name == WIDE(".") || name == WIDE("..")) continue;
        WideString path = WideString(folder) + kPathSeparator + name;
        FileMetadata metadata{};
        bool known = false;
        {
            std::lock_guard<std::mutex> hold(Lock);
            known = madeUpMetadata(path.c_str(), &metadata);
        }
        if ((entry.attributes & win::kFileAttributeDirectory) != 0 && Changed.count(narrow(path.c_str())) == 0) {
            metadata = FileMetadata{0, LongAgo, LongAgo, 1, 7, win::kFileAttributeDirectory};
            known = true;
        }
        if (known && !consume(context, name.c_str(), metadata)) break;
    } while (PlatformTest::real().FindNextFileW(find, &entry));
    PlatformTest::real().FindClose(find);
    return kTrue;
}

// Public: the tables of cases reach the fixture from lambdas.
class VerifiedRecordTest : public PlatformTest {
public:
    void SetUp() override {
        PlatformTest::SetUp();
        savedDigest = BuildDigest;
        savedOptions = BuildLaunchOptions;
        BuildDigest = kThisBuild;
        unsetEnvVar("ZORVEL_ONEFILE_VERIFY");
        ReadOpens.clear();
        Changed.clear();
        MetadataQueries = FolderListings = 0;
        // Times with a part of a second, as a fine-grained file system gives them.
        LongAgo = metadataTimeNow() / kSecond * kSecond - 100 * kSecond + kSecond / 3;
        WrittenAt = 0;
        FileSystem = "ext4";
        ApplicationPath.text[0] = 0;
        forgetCreatedDirectories();
        target = makeScratchDirectory("record") + native("/target");
        os.readWholeFile = [](const WideChar* p, unsigned char* buffer, std::size_t capacity, FilePartConsumer consume,
                              void* context) {
            // The record's own read is not an application file's.
            if (narrow(p).find(kVerifiedRecordName) == std::string::npos) {
                std::lock_guard<std::mutex> hold(Lock);
                ReadOpens.push_back(narrow(p));
            }
            return PlatformTest::real().readWholeFile(p, buffer, capacity, consume, context);
        };
        os.getFileMetadata = fakeGetFileMetadata;
        os.listFolderMetadata = fakeListFolderMetadata;
        os.GetVolumeInformationW = fakeGetVolumeInformation;
        entries = {{"app", noise(3000)}, {"data.bin", "sixteen bytes..."}, {"sub\\lib.so", "library"}, {"sub\\b", "b"}};
        indexBytes = archiveIndex(entries);
        ASSERT_TRUE(readArchiveIndex(bytesOf(indexBytes), indexBytes.size(), index));
    }
    void TearDown() override {
        useIndexVerdicts(nullptr, nullptr);
        forgetCreatedDirectories();
        unsetEnvVar("ZORVEL_ONEFILE_VERIFY");
        BuildDigest = savedDigest;
        BuildLaunchOptions = savedOptions;
        std::free(index.entries);
        endObservations();
        PlatformTest::TearDown();
    }

    void endObservations() {
        // The record's half and this start's half are one block.
        if (observations.metadata != nullptr) std::free(observations.metadata - index.count);
        std::free(observations.known);
        observations.metadata = nullptr;
        observations.known = nullptr;
    }

    // A first start: nothing checked, every file written and seen as it lies afterwards.
    void firstStart() {
        ASSERT_TRUE(beginObservations(observations, target.c_str(), index.count));
        EXPECT_EQ(observations.recorded, nullptr);
        std::vector<unsigned char> none(index.count, 0);
        useIndexVerdicts(&index, none.data(), &observations);
        std::string block = attachedBlockOf(entries);
        openPayloadFrom(bytesOf(block), block.size());
        unpackArchive(target.c_str());
        closePayload();
        useIndexVerdicts(nullptr, nullptr);
    }
    void writeRecord(std::uint64_t takenAt) {
        writeVerifiedRecord(target.c_str(), observations, index.count, takenAt);
        endObservations();
    }
    // A warm start's check: the verdicts, with what it read in ReadOpens.
    std::vector<unsigned char> check(bool& all) {
        endObservations();
        ReadOpens.clear();
        MetadataQueries = FolderListings = 0;
        EXPECT_TRUE(beginObservations(observations, target.c_str(), index.count));
        std::vector<unsigned char> matched(index.count, 7);
        all = checkIndexedFiles(target.c_str(), index, matched.data(), 3, &observations);
        return matched;
    }
    bool wasRead(const std::string& name) {
        return std::count(ReadOpens.begin(), ReadOpens.end(), narrow(at(name).c_str())) > 0;
    }
    WideString at(const std::string& relative) { return target + native("/" + relative); }
    FileMetadata metadataOf(const std::string& relative) {
        FileMetadata metadata{};
        EXPECT_TRUE(madeUpMetadata(at(relative).c_str(), &metadata));
        return metadata;
    }
    void change(const std::string& relative, const std::function<void(FileMetadata&)>& how) {
        FileMetadata metadata = metadataOf(relative);
        how(metadata);
        Changed[narrow(at(relative).c_str())] = metadata;
    }

    const unsigned char* savedDigest = nullptr;
    std::uint32_t savedOptions = 0;
    WideString target;
    std::vector<ArchiveEntrySpec> entries;
    std::string indexBytes;
    ArchiveIndex index{};
    FileObservations observations{};
};

// A valid record, files as it says: nothing is read, no file is opened.
TEST_F(VerifiedRecordTest, AWarmStartWithAValidRecordOpensNoApplicationFile) {
    firstStart();
    writeRecord(metadataTimeNow());
    std::vector<std::string> opened;
    static std::vector<std::string>* Opened;
    Opened = &opened;
    os.CreateFileW = [](const WideChar* path, Dword access, Dword share, void* security, Dword disposition, Dword flags,
                        Handle templateFile) {
        Opened->push_back(narrow(path));
        return PlatformTest::real().CreateFileW(path, access, share, security, disposition, flags, templateFile);
    };
    bool all = false;
    EXPECT_EQ(check(all), std::vector<unsigned char>(index.count, 1));
    EXPECT_TRUE(all);
    EXPECT_TRUE(ReadOpens.empty()) << ReadOpens.size() << " files read, the first " << ReadOpens[0];
    EXPECT_TRUE(opened.empty());
    EXPECT_EQ(observations.readWhole.load(), 0u);
    if (kMetadataFromFolderListing) {
        EXPECT_EQ(FolderListings, 2) << "one listing per folder: the target and sub";
        EXPECT_EQ(MetadataQueries, 0);
    } else {
        EXPECT_EQ(MetadataQueries, static_cast<int>(index.count)) << "one query per file";
        EXPECT_EQ(FolderListings, 0);
    }
}

// The file systems a build folder may be on, each with its racy window: fine-grained ones by
// the clock's tick, exFAT's 10 ms and FAT's 2 s beyond it, an unknown one as FAT, and times of
// whole seconds (ext4 with small inodes) as one-second times whatever the type says.
struct FileSystemCase {
    const char* name;
    bool wholeSeconds;
};
const FileSystemCase kFileSystems[] = {{"ext4", false}, {"NTFS", false}, {"tmpfs", false}, {"exFAT", false},
                                       {"FAT32", false}, {"vfat", false}, {"9p", false}, {"ext4", true}};

// Each way a file can change after the record was taken, and whether the next start reads it
// and finds it right, on each file system. "data.bin" is the file changed; its contents are
// changed too wherever the case says the file changed, so that a read finds it wrong. Racy
// times lie half a window before the record's moment, safe ones three windows.
TEST_F(VerifiedRecordTest, EachChangeAfterTheRecordIsReadOrTrustedAsTheRulesSay) {
  for (const FileSystemCase& fileSystem : kFileSystems) {
    SCOPED_TRACE(std::string(fileSystem.name) + (fileSystem.wholeSeconds ? ", whole seconds" : ""));
    FileSystem = fileSystem.name;
    std::uint64_t fine = 0;
    std::uint64_t window = racyWindowOf(target.c_str(), &fine);
    if (fileSystem.wholeSeconds) window = kSecond + fine;
    const std::uint64_t now = metadataTimeNow();
    // Whole-second times are those of the second a change was made in.
    auto timeAt = [&](std::uint64_t before) {
        std::uint64_t time = now - before;
        return fileSystem.wholeSeconds ? time / kSecond * kSecond : time;
    };
    const std::uint64_t racy = timeAt(fileSystem.wholeSeconds ? 0 : window / 2);
    const std::uint64_t safe = timeAt(3 * window);
    struct Case {
        const char* what;
        std::function<void(VerifiedRecordTest&)> beforeRecord;
        std::function<void(VerifiedRecordTest&)> afterRecord;
        bool read;
        bool present;
    };
    auto sameSizeWrite = [](VerifiedRecordTest& t) { writeWholeFile(t.at("data.bin"), "SIXTEEN BYTES..."); };
    const Case cases[] = {
        {"nothing changed", nullptr, nullptr, false, true},
        {"a same-size write with the last-write time set back (the change time moved)", nullptr,
         [&](VerifiedRecordTest& t) {
             sameSizeWrite(t);
             t.change("data.bin", [&](FileMetadata& m) { m.change = now; });
         },
         true, false},
        {"truncated", nullptr,
         [](VerifiedRecordTest& t) {
             writeWholeFile(t.at("data.bin"), "six");
             t.change("data.bin", [](FileMetadata&) {});
         },
         true, false},
        {"appended to", nullptr,
         [](VerifiedRecordTest& t) { writeWholeFile(t.at("data.bin"), "sixteen bytes...and more"); }, true, false},
        {"deleted", nullptr, [](VerifiedRecordTest& t) { os.DeleteFileW(t.at("data.bin").c_str()); }, true, false},
        {"replaced by a rename of another file with the same size and times", nullptr,
         [&](VerifiedRecordTest& t) {
             sameSizeWrite(t);
             t.change("data.bin", [](FileMetadata& m) { m.identity += 1; });
         },
         true, false},
        {"moved to another volume with the same size, times and identity", nullptr,
         [&](VerifiedRecordTest& t) {
             sameSizeWrite(t);
             t.change("data.bin", [](FileMetadata& m) { m.volume += 1; });
         },
         true, false},
        {"a folder where the file was", nullptr,
         [](VerifiedRecordTest& t) {
             os.DeleteFileW(t.at("data.bin").c_str());
             os.CreateDirectoryW(t.at("data.bin").c_str(), nullptr);
         },
         true, false},
        // The record holds these times, and the file still has them: only their closeness to
        // the moment the record was taken says that a change may not show.
        {"changed right after the record was taken, its last-write time unmoved (racy)",
         [&](VerifiedRecordTest& t) { t.change("data.bin", [&](FileMetadata& m) { m.lastWrite = racy; }); },
         sameSizeWrite, true, false},
        {"changed right after the record was taken, its change time unmoved (racy)",
         [&](VerifiedRecordTest& t) { t.change("data.bin", [&](FileMetadata& m) { m.change = racy; }); },
         sameSizeWrite, true, false},
        {"changed after a record whose times are safely older (no metadata moved: below the file system)",
         [&](VerifiedRecordTest& t) { t.change("data.bin", [&](FileMetadata& m) { m.lastWrite = m.change = safe; }); },
         sameSizeWrite, false, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        FileSystem = fileSystem.name;
        if (fileSystem.wholeSeconds) LongAgo = LongAgo / kSecond * kSecond;
        firstStart();
        if (c.beforeRecord) {
            c.beforeRecord(*this);
            bool all = false;
            check(all);  // what a start sees before the record is written
        }
        writeRecord(now);
        if (c.afterRecord) c.afterRecord(*this);
        bool all = false;
        std::vector<unsigned char> matched = check(all);
        EXPECT_EQ(wasRead("data.bin"), c.read);
        EXPECT_EQ(matched[1], c.present ? 1 : 0);
        EXPECT_FALSE(wasRead("app") || wasRead("sub/lib.so") || wasRead("sub/b")) << "the others are as recorded";
    }
  }
}

// A first start's record vouches for the files it wrote, as it saw them right after writing,
// once the window has passed since their times: the very next start reads none of them. A
// record taken sooner leaves them to be read. A change after the record is found all the same.
TEST_F(VerifiedRecordTest, AFirstStartsRecordVouchesForWhatItWroteOnceTheWindowHasPassed) {
    for (const FileSystemCase& fileSystem : kFileSystems) {
        SCOPED_TRACE(std::string(fileSystem.name) + (fileSystem.wholeSeconds ? ", whole seconds" : ""));
        std::uint64_t now = metadataTimeNow();
        for (std::uint64_t missedBy : {std::uint64_t{1}, std::uint64_t{0}}) {
            TearDown();
            SetUp();
            FileSystem = fileSystem.name;
            std::uint64_t fine = 0;
            std::uint64_t window = racyWindowOf(target.c_str(), &fine);
            if (fileSystem.wholeSeconds) window = kSecond + fine;
            WrittenAt = fileSystem.wholeSeconds ? now / kSecond * kSecond : now;
            firstStart();
            std::uint64_t wanted = recordMomentWanted(observations, index.count);
            EXPECT_EQ(wanted, WrittenAt + window + 1);
            writeRecord(wanted - missedBy);
            bool all = false;
            check(all);
            EXPECT_TRUE(all);
            EXPECT_EQ(ReadOpens.size(), missedBy != 0 ? index.count : 0u) << "taken " << missedBy << " before";
        }
        // What was seen right after the write is what counts: a same-size write since, whose
        // change time moved, is read and found.
        writeWholeFile(at("data.bin"), "SIXTEEN BYTES...");
        change("data.bin", [&](FileMetadata& m) { m.change = metadataTimeNow(); });
        bool all = false;
        std::vector<unsigned char> matched = check(all);
        EXPECT_TRUE(wasRead("data.bin"));
        EXPECT_EQ(matched[1], 0);
        EXPECT_EQ(ReadOpens.size(), 1u);
    }
}

// Written while the child runs, the record waits for its moment; once the child has ended it
// waits only as long as a fine-grained file system's window, and elsewhere leaves the files
// it wrote for the next start to read. (No child here: it has ended.)
TEST_F(VerifiedRecordTest, ARecordWhoseChildHasEndedWaitsOnlyAFineGrainedWindow) {
    for (const FileSystemCase& fileSystem : kFileSystems) {
        SCOPED_TRACE(std::string(fileSystem.name) + (fileSystem.wholeSeconds ? ", whole seconds" : ""));
        TearDown();
        SetUp();
        FileSystem = fileSystem.name;
        std::uint64_t fine = 0;
        std::uint64_t window = racyWindowOf(target.c_str(), &fine);
        bool waited = !fileSystem.wholeSeconds && window <= fine;
        // exFAT's window is only a little longer than the fine one: whether it is waited out
        // depends on how long the start took, and is not asked here.
        bool leftToTheNext = fileSystem.wholeSeconds || window >= fine + kSecond;
        WrittenAt = metadataTimeNow();
        if (fileSystem.wholeSeconds) WrittenAt = WrittenAt / kSecond * kSecond;
        firstStart();
        writeVerifiedRecordWhileChildRuns(target.c_str(), observations, index.count, nullptr);
        // A start slowed past the window (a sanitizer on a busy machine) has its files safely in
        // the past by the time it writes the record, and vouches for them.
        bool pastTheWindow = metadataTimeNow() > WrittenAt + window;
        endObservations();
        bool all = false;
        check(all);
        EXPECT_TRUE(all);
        if (waited || (leftToTheNext && !pastTheWindow)) EXPECT_EQ(ReadOpens.size(), waited ? 0u : index.count);
    }
}

// A file the check read, whose times lay within the window of the moment the check began, may
// have changed again unseen after it was read: the record leaves it to the next start.
TEST_F(VerifiedRecordTest, ACheckedFileWithRacyTimesIsLeftForTheNextStart) {
    firstStart();
    writeRecord(metadataTimeNow());
    std::uint64_t now = metadataTimeNow();
    change("data.bin", [&](FileMetadata& m) { m.change = now; });
    bool all = false;
    check(all);
    EXPECT_EQ(ReadOpens, std::vector<std::string>{narrow(at("data.bin").c_str())});
    std::uint64_t wanted = recordMomentWanted(observations, index.count);
    EXPECT_EQ(wanted, 0u) << "this start placed nothing";
    writeRecord(metadataTimeNow() + 10 * kSecond);
    check(all);
    EXPECT_EQ(ReadOpens, std::vector<std::string>{narrow(at("data.bin").c_str())}) << "read once more";
}

// With full verification every file is read, and a change below the file system is found.
TEST_F(VerifiedRecordTest, FullVerificationReadsEveryFileWhateverTheRecordSays) {
    const struct {
        const char* what;
        const char* variable;
        std::uint32_t options;
        bool everyFile;
    } modes[] = {
        {"the default", nullptr, 0, false},
        {"ZORVEL_ONEFILE_VERIFY=1", "1", 0, true},
        {"ZORVEL_ONEFILE_VERIFY=yes", "yes", 0, true},
        {"ZORVEL_ONEFILE_VERIFY=0", "0", 0, false},
        {"packed with --verify-every-start", nullptr, kLaunchOptionVerifyEveryStart, true},
    };
    for (const auto& mode : modes) {
        SCOPED_TRACE(mode.what);
        TearDown();
        SetUp();
        firstStart();
        writeRecord(metadataTimeNow());
        writeWholeFile(at("data.bin"), "SIXTEEN BYTES...");  // no metadata moves
        if (mode.variable != nullptr) setEnvVar("ZORVEL_ONEFILE_VERIFY", wide(mode.variable).c_str());
        BuildLaunchOptions = mode.options;
        bool all = false;
        std::vector<unsigned char> matched = check(all);
        EXPECT_EQ(ReadOpens.size(), mode.everyFile ? index.count : 0u);
        EXPECT_EQ(matched[1], mode.everyFile ? 0 : 1);
    }
}

// A record that cannot be trusted is no record: every file is read.
TEST_F(VerifiedRecordTest, ADamagedRecordOrAnotherBuildsIsPassedOver) {
    auto record = [](VerifiedRecordTest& t) { return t.target + kPathSeparator + wide(kVerifiedRecordName); };
    const struct {
        const char* what;
        std::function<void(VerifiedRecordTest&)> spoil;
    } cases[] = {
        {"a byte changed",
         [&](VerifiedRecordTest& t) {
             std::string bytes = readWholeFile(record(t));
             bytes[60] ^= 1;
             writeWholeFile(record(t), bytes);
         }},
        {"cut short", [&](VerifiedRecordTest& t) { writeWholeFile(record(t), readWholeFile(record(t)).substr(0, 100)); }},
        {"longer", [&](VerifiedRecordTest& t) { writeWholeFile(record(t), readWholeFile(record(t)) + "x"); }},
        {"empty", [&](VerifiedRecordTest& t) { writeWholeFile(record(t), ""); }},
        {"another build's", [](VerifiedRecordTest&) { BuildDigest = kOtherBuild; }},
        {"a launcher that names no build", [](VerifiedRecordTest&) { BuildDigest = nullptr; }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        TearDown();
        SetUp();
        firstStart();
        writeRecord(metadataTimeNow());
        bool all = false;
        check(all);
        ASSERT_TRUE(ReadOpens.empty()) << "the record as written is taken";
        c.spoil(*this);
        check(all);
        EXPECT_TRUE(all);
        EXPECT_EQ(ReadOpens.size(), index.count);
        EXPECT_EQ(observations.recorded, nullptr);
    }
}

// The unpacker keeps what it put in place; a file another start put there was read before it
// was seen, and is left for the next start to read.
TEST_F(VerifiedRecordTest, TheUnpackerSeesEachFileItPlaces) {
    firstStart();
    EXPECT_FALSE(observations.incomplete);
    for (std::uint32_t i = 0; i < index.count; ++i) {
        EXPECT_EQ(observations.known[i], kPlacedByThisStart) << i;
        EXPECT_EQ(observations.metadata[i].size, entries[i].contents.size()) << i;
    }
    writeRecord(metadataTimeNow());
    bool all = false;
    check(all);
    EXPECT_TRUE(all);
    EXPECT_TRUE(ReadOpens.empty());
}

}  // namespace
