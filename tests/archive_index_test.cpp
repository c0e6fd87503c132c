// The archive's index: read in place, and the files it lists checked on several threads by
// the rule the unpacker judges by too (support/file_checksum.h); a start that still has to
// write takes the verdicts instead of checking those files again.
#include "launcher/archive_index.h"

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <vector>

#include "format/archive_tree.h"
#include "launcher/archive_unpacker.h"
#include "launcher/payload_stream.h"
#include "support/directory_creation.h"
#include "tests/archive_builder.h"
#include "tests/archive_name_cases.h"
#include "tests/recording_platform.h"

namespace {

using WideString = std::basic_string<WideChar>;

const unsigned char* bytesOf(const std::string& text) { return reinterpret_cast<const unsigned char*>(text.data()); }

std::uint64_t entryLength(const std::string& name, std::uint64_t size) { return 2 * name.size() + 2 + 8 + 4 + size; }

TEST(ArchiveIndex, ReadsWhatThePackerWritesAndRefusesDamage) {
    const std::string good = archiveIndex({{"app", "x"}, {"sub\\lib.so", "yy"}, {"empty", ""}});
    ArchiveIndex index{};
    ASSERT_TRUE(readArchiveIndex(bytesOf(good), good.size(), index));
    ASSERT_EQ(index.count, 3u);
    WideChar name[kEntryNameCapacity];
    copyIndexName(index.entries[1], name);
    EXPECT_EQ(narrow(name), "sub\\lib.so");
    EXPECT_EQ(index.entries[1].size, 2u);
    EXPECT_EQ(index.entries[1].checksum, zlibCrc32("yy"));

    // A count that the entries do not bear out, with the checksum made right again.
    std::string countedFour = good.substr(0, good.size() - 4);
    countedFour[8] = 4;
    const std::uint32_t crc = zlibCrc32(countedFour);
    for (int i = 0; i < 4; ++i) countedFour += static_cast<char>(crc >> (8 * i));
    std::string flipped = good;
    flipped[20] ^= 1;
    std::string wrongMagic = good;
    wrongMagic[0] = 'X';
    const struct {
        const char* what;
        std::string bytes;
    } damaged[] = {
        {"a byte changed", flipped},
        {"wrong magic", wrongMagic},
        {"cut short", good.substr(0, good.size() - 3)},
        {"no entries", archiveIndex({})},
        {"an empty name", archiveIndex({{"", "x"}})},
        {"too short to hold a header", "ZVIX"},
        {"more entries counted than it holds", countedFour},
    };
    for (const auto& c : damaged) {
        EXPECT_FALSE(readArchiveIndex(bytesOf(c.bytes), c.bytes.size(), index)) << c.what;
    }
    EXPECT_FALSE(readArchiveIndex(nullptr, 0, index));
}

// The table of an archive's frames is read only when it follows the archive: frames in order
// in the block and the archive, each inside the entry it names, the first at the very start.
TEST(ArchiveIndex, ReadsAFrameTableThatFollowsTheArchive) {
    const std::vector<ArchiveEntrySpec> entries = {{"app", "xyz"}, {"lib\\a.so", std::string(100, 'a')}, {"b", "bb"}};
    // Entry starts in the archive: name units and terminator, size and checksum, contents.
    const std::uint64_t second = entryLength("app", 3), third = second + entryLength("lib\\a.so", 100);
    // Two frames start inside the second entry, one at its start; the last at the third's.
    const std::vector<IndexFrame> good = {{15, 0, 0}, {200, second, 1}, {250, second + 50, 1}, {300, third, 2}};
    const std::string bytes = framedArchiveIndex(entries, good);
    ArchiveIndex index{};
    ASSERT_TRUE(readArchiveIndex(bytesOf(bytes), bytes.size(), index));
    ASSERT_EQ(index.count, 3u);
    ASSERT_EQ(index.frameCount, 4u);
    for (std::uint32_t i = 0; i < 4; ++i) {
        EXPECT_EQ(index.frames[i].blockOffset, good[i].blockOffset);
        EXPECT_EQ(index.frames[i].archiveOffset, good[i].archiveOffset);
        EXPECT_EQ(index.frames[i].firstEntry, good[i].firstEntry);
    }
    EXPECT_EQ(indexedArchiveLength(index), third + entryLength("b", 2) + 2);
    std::free(index.entries);

    const struct {
        const char* what;
        std::vector<IndexFrame> frames;
    } refused[] = {
        {"one frame in a version 2 index", {{15, 0, 0}}},
        {"the first frame past the archive's start", {{15, second, 1}, {300, third, 2}}},
        {"a frame outside the entry it names", {{15, 0, 0}, {200, third, 1}}},
        {"a frame before the entry it names", {{15, 0, 0}, {200, second - 1, 1}}},
        {"frames out of order in the block", {{15, 0, 0}, {300, second, 1}, {200, third, 2}}},
        {"two frames at one place in the archive", {{15, 0, 0}, {200, second, 1}, {300, second, 1}}},
        {"entries named out of order", {{15, 0, 0}, {200, third, 2}, {300, third + 1, 1}}},
        {"a first entry past the last", {{15, 0, 0}, {200, third + entryLength("b", 2), 3}}},
        {"a frame in the end marker", {{15, 0, 0}, {200, third + entryLength("b", 2), 2}}},
    };
    for (const auto& c : refused) {
        const std::string refusedBytes = framedArchiveIndex(entries, c.frames);
        EXPECT_FALSE(readArchiveIndex(bytesOf(refusedBytes), refusedBytes.size(), index)) << c.what;
    }
    // A table cut short, its count kept, the index's checksum made right again.
    std::string cut = bytes.substr(0, bytes.size() - 4 - 20);
    const std::uint32_t crc = zlibCrc32(cut);
    for (int i = 0; i < 4; ++i) cut += static_cast<char>(crc >> (8 * i));
    EXPECT_FALSE(readArchiveIndex(bytesOf(cut), cut.size(), index)) << "a frame counted that the table does not hold";
}

// The index tells the decoded archive's length exactly, so the decoder can write it in place.
TEST(ArchiveIndex, TellsTheArchivesLength) {
    const std::vector<ArchiveEntrySpec> entries = {{"app", "x"}, {"sub\\lib.so", std::string(70000, 'y')}, {"empty", ""}};
    std::string archive;
    for (const ArchiveEntrySpec& entry : entries) archive += archiveEntry(entry);
    archive += endMarker();
    const std::string bytes = archiveIndex(entries);
    ArchiveIndex index{};
    ASSERT_TRUE(readArchiveIndex(bytesOf(bytes), bytes.size(), index));
    EXPECT_EQ(indexedArchiveLength(index), archive.size());

    IndexEntry huge[2] = {{index.entries[0].name, 3, ~std::uint64_t{0} - 10, 0}, {index.entries[0].name, 3, 5, 0}};
    EXPECT_EQ(indexedArchiveLength(ArchiveIndex{2, huge, 0, nullptr}), 0u) << "a length past 64 bits is no length";
    // One entry that takes the length to just below 2^64, so that the next one's header alone
    // passes it: a sum that wraps around must not pass for a small length.
    IndexEntry wrapping[2] = {{index.entries[0].name, 3, ~std::uint64_t{0} - 31, 0}, {index.entries[0].name, 8, 5, 0}};
    EXPECT_EQ(indexedArchiveLength(ArchiveIndex{2, wrapping, 0, nullptr}), 0u) << "a header past 64 bits is no length";
    EXPECT_EQ(indexedArchiveLength(ArchiveIndex{0, nullptr, 0, nullptr}), 0u);
}

std::vector<std::string> ReadOpens;
std::atomic<int> ThreadsMade{0};

class IndexCheckTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        ReadOpens.clear();
        ThreadsMade = 0;
        ApplicationPath.text[0] = 0;
        forgetCreatedDirectories();
        target = makeScratchDirectory("index") + native("/target");
        // Files in place are checked by reading them whole, on several threads at once.
        os.readWholeFile = [](const WideChar* p, unsigned char* buffer, std::size_t capacity, FilePartConsumer consume,
                              void* context) {
            {
                static std::mutex lock;
                std::lock_guard<std::mutex> hold(lock);
                ReadOpens.push_back(narrow(p));
            }
            return PlatformTest::real().readWholeFile(p, buffer, capacity, consume, context);
        };
        os.CreateThread = [](void* sa, std::size_t stack, ThreadStart start, void* parameter, Dword flags, Dword* id) {
            ++ThreadsMade;
            return PlatformTest::real().CreateThread(sa, stack, start, parameter, flags, id);
        };
    }
    void TearDown() override {
        useIndexVerdicts(nullptr, nullptr);
        forgetCreatedDirectories();
        PlatformTest::TearDown();
    }

    void unpack(const std::vector<ArchiveEntrySpec>& entries) {
        std::string block = attachedBlockOf(entries);
        openPayloadFrom(bytesOf(block), block.size());
        unpackArchive(target.c_str());
        closePayload();
    }
    std::vector<unsigned char> check(const std::vector<ArchiveEntrySpec>& entries, Dword threads, bool& all) {
        indexBytes = archiveIndex(entries);
        EXPECT_TRUE(readArchiveIndex(bytesOf(indexBytes), indexBytes.size(), index));
        std::vector<unsigned char> matched(index.count, 7);
        all = checkIndexedFiles(target.c_str(), index, matched.data(), threads);
        return matched;
    }
    WideString at(const std::string& relative) { return target + native("/" + relative); }

    WideString target;
    std::string indexBytes;
    ArchiveIndex index{};
};

TEST_F(IndexCheckTest, DecidesForMatchingDamagedMissingAndEmptyEntries) {
    std::vector<ArchiveEntrySpec> entries = {
        {"app", noise(5000)},        {"same", "same"},      {"damaged", "original"}, {"missing", "gone"},
        {"empty-there", ""},         {"empty-gone", ""},    {"empty-other", "", true, 1234},
        {"sub\\deep\\f.txt", "deep"}};
    unpack(entries);
    writeWholeFile(at("damaged"), "changed!");
    os.DeleteFileW(at("missing").c_str());
    os.DeleteFileW(at("empty-gone").c_str());
    const std::vector<unsigned char> expected = {1, 1, 0, 0, 1, 0, 0, 1};
    for (Dword threads : {1u, 3u, 8u}) {
        bool all = true;
        ThreadsMade = 0;
        EXPECT_EQ(check(entries, threads, all), expected) << threads << " threads";
        EXPECT_FALSE(all);
        EXPECT_EQ(ThreadsMade, static_cast<int>(threads) - 1) << "the calling thread is one of them";
    }
    bool all = false;
    std::vector<ArchiveEntrySpec> whole = {entries[0], entries[1], entries[4], entries[7]};
    check(whole, 4, all);
    EXPECT_TRUE(all);
}

// The helpers write into the caller's memory: when the system cannot show their end, the
// check still waits for it, and its verdicts are complete.
TEST_F(IndexCheckTest, HelpersWhoseEndCannotBeSeenAreWatchedToTheirEnd) {
    std::vector<ArchiveEntrySpec> entries;
    for (int i = 0; i < 40; ++i) entries.push_back({"file" + std::to_string(i), noise(3000, i + 1)});
    unpack(entries);
    writeWholeFile(at("file17"), "changed");
    os.WaitForSingleObject = [](Handle, Dword) -> Dword { return win::kWaitFailed; };
    ThreadsMade = 0;
    bool all = true;
    std::vector<unsigned char> expected(entries.size(), 1);
    expected[17] = 0;
    EXPECT_EQ(check(entries, 4, all), expected);
    EXPECT_FALSE(all);
    EXPECT_EQ(ThreadsMade, 3);
}

TEST_F(IndexCheckTest, FilesTheIndexFoundInPlaceAreNotCheckedAgain) {
    std::vector<ArchiveEntrySpec> entries = {{"app", noise(5000)}, {"kept", "kept"}, {"damaged", "original"}};
    unpack(entries);
    writeWholeFile(at("damaged"), "changed!");
    ReadOpens.clear();
    bool all = true;
    std::vector<unsigned char> matched = check(entries, 2, all);
    ASSERT_FALSE(all);
    // The log sees the reads that check files: the index's check read each one.
    for (const char* name : {"app", "kept", "damaged"}) {
        ASSERT_EQ(std::count(ReadOpens.begin(), ReadOpens.end(), narrow(at(name).c_str())), 1) << name;
    }
    useIndexVerdicts(&index, matched.data());
    ReadOpens.clear();
    unpack(entries);
    EXPECT_EQ(std::count(ReadOpens.begin(), ReadOpens.end(), narrow(at("app").c_str())), 0);
    EXPECT_EQ(std::count(ReadOpens.begin(), ReadOpens.end(), narrow(at("kept").c_str())), 0);
    // Found wrong a moment ago: written without a check first. The one read is the look at the
    // file that its first move, which replaces nothing, finds at its name.
    EXPECT_EQ(std::count(ReadOpens.begin(), ReadOpens.end(), narrow(at("damaged").c_str())), 1)
        << "found wrong a moment ago: written without a second look";
    EXPECT_EQ(readWholeFile(at("damaged")), "original");
}

TEST_F(IndexCheckTest, VerdictsOfAnIndexThatDisagreesWithTheArchiveAreNotTaken) {
    std::vector<ArchiveEntrySpec> entries = {{"app", "program"}, {"data", "contents"}};
    unpack(entries);
    bool all = false;
    std::vector<unsigned char> matched = check(entries, 1, all);
    ASSERT_TRUE(all);
    useIndexVerdicts(&index, matched.data());
    // The archive says otherwise for the second entry: its own rules decide.
    unpack({{"app", "program"}, {"data", "new contents"}});
    EXPECT_EQ(readWholeFile(at("data")), "new contents");
}

// ---- Names: the rule, and the file a warm start runs ----------------------------------------

TEST(ArchiveIndexNames, ANameThatBreaksTheRuleMakesTheIndexDamaged) {
    ArchiveIndex index{};
    for (const NameCase& c : badArchiveNames()) {
        bool latin1 = std::all_of(c.name.begin(), c.name.end(), [](char16_t unit) { return unit <= 0xFF; });
        if (!latin1 || c.name.size() >= kEntryNameCapacity) continue;  // beyond the builder, or refused by length
        const std::string bytes = archiveIndex({{"app", "x"}, {std::string(c.name.begin(), c.name.end()), "y"}});
        EXPECT_FALSE(readArchiveIndex(bytesOf(bytes), bytes.size(), index)) << c.what;
    }
    std::string longest(1023, 'n');
    for (std::size_t at = 255; at < longest.size(); at += 256) longest[at] = '\\';
    const std::string good = archiveIndex({{"app", "x"}, {longest, "y"}});
    EXPECT_TRUE(readArchiveIndex(bytesOf(good), good.size(), index));
}

TEST(ArchiveIndexNames, NamesThatBreakTheTreeRuleMakeTheIndexDamaged) {
    const struct {
        const char* what;
        std::vector<ArchiveEntrySpec> entries;
        bool good;
    } cases[] = {
        {"distinct names", {{"app", "x"}, {"a.txt", "y"}, {"a\\b", "z"}}, true},
        {"one name twice", {{"app", "x"}, {"a.txt", "y"}, {"a.txt", "z"}}, false},
        {"a file and a folder of one name", {{"app", "x"}, {"a", "y"}, {"a\\b", "z"}}, false},
        {"a folder, then a file of its name", {{"app", "x"}, {"a\\b", "y"}, {"a", "z"}}, false},
        // Windows takes the two for one file; Linux keeps both.
        {"names that differ in case", {{"app", "x"}, {"README", "y"}, {"readme", "z"}}, !kNamesAreCaseless},
    };
    for (const auto& c : cases) {
        ArchiveIndex index{};
        const std::string bytes = archiveIndex(c.entries);
        EXPECT_EQ(readArchiveIndex(bytesOf(bytes), bytes.size(), index), c.good) << c.what;
    }
}

TEST(ArchiveIndexNames, TheFirstNameIsComparedWithTheArchivesFirstEntry) {
    const std::vector<ArchiveEntrySpec> entries = {{"app", noise(300000)}, {"sub\\lib", "y"}};
    const std::string block = attachedBlockOf(entries);
    const struct {
        const char* what;
        std::vector<ArchiveEntrySpec> indexed;
        bool agrees;
    } cases[] = {
        {"the same entries", entries, true},
        {"another file first", {{"sub\\lib", "y"}, {"app", noise(300000)}}, false},
        {"a name that begins as the archive's", {{"ap", "x"}}, false},
        {"a name that goes on past the archive's", {{"app2", "x"}}, false},
        {"a first name too long for the start decoded", {{[] {
                                                              std::string name(1023, 'a');
                                                              for (std::size_t at = 255; at < name.size(); at += 256) name[at] = '\\';
                                                              return name;
                                                          }(), "x"}}, false},
    };
    for (const auto& c : cases) {
        const std::string bytes = archiveIndex(c.indexed);
        ArchiveIndex index{};
        ASSERT_TRUE(readArchiveIndex(bytesOf(bytes), bytes.size(), index)) << c.what;
        EXPECT_EQ(indexNamesTheFirstEntry(index, bytesOf(block), block.size()), c.agrees) << c.what;
    }
    const std::string bytes = archiveIndex(entries);
    ArchiveIndex index{};
    ASSERT_TRUE(readArchiveIndex(bytesOf(bytes), bytes.size(), index));
    const std::string damaged = block.substr(0, 8);
    EXPECT_FALSE(indexNamesTheFirstEntry(index, bytesOf(damaged), damaged.size())) << "a block cut short";
    EXPECT_FALSE(indexNamesTheFirstEntry(index, bytesOf(std::string("XYZ")), 3)) << "no magic";
}

}  // namespace
