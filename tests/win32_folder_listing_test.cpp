// What a folder's listing says about its entries on Windows, held against what the system
// says of each entry when it is opened and asked (the oracle), and against the changes a file
// goes through: a write, a rename, times set by hand.
#include <windows.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "tests/recording_platform.h"

namespace {

// LARGE_INTEGER holds a signed 64-bit value, while the metadata these tests compare is unsigned.
// The cast keeps the bits, so sizes and times compare without signedness warnings.
std::uint64_t unsignedOf(const LARGE_INTEGER& value) { return static_cast<std::uint64_t>(value.QuadPart); }

// The entry opened (for its attributes only, a link as the link) and asked.
FileMetadata metadataByOpening(const std::wstring& path) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFileW open a folder at all, and the tests ask
    // about folders too. Sharing read, write and delete keeps this open from getting in the way of
    // other handles on the entry.
    HANDLE file = CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    EXPECT_NE(file, INVALID_HANDLE_VALUE) << narrow(path.c_str());
    FILE_BASIC_INFO basic{};
    FILE_STANDARD_INFO standard{};
    BY_HANDLE_FILE_INFORMATION information{};
    // Three questions are needed because no single answer holds everything: the change time comes
    // with FileBasicInfo, the end of file with FileStandardInfo, and the file index with the
    // by-handle information, which has no change time.
    EXPECT_TRUE(GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic));
    EXPECT_TRUE(GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard));
    EXPECT_TRUE(GetFileInformationByHandle(file, &information));
    // The volume as the file id information gives it, which Windows 7 lacks.
    FILE_ID_INFO fileId{};
    // The two sources differ in width: the file id information has a 64-bit serial number, the
    // by-handle information a 32-bit one. The volume comparison holds only if the listing reports
    // the same form as the one chosen here.
    std::uint64_t volume = GetFileInformationByHandleEx(file, FileIdInfo, &fileId, sizeof fileId)
                               ? fileId.VolumeSerialNumber
                               : information.dwVolumeSerialNumber;
    CloseHandle(file);
    // The high half is widened before the shift, since shifting a 32-bit value by 32 is undefined.
    // A high half of 1 and a low half of 2 give 0x100000002.
    std::uint64_t identity = (std::uint64_t{information.nFileIndexHigh} << 32) | information.nFileIndexLow;
    // The fields are filled by position: size, last write, change, identity, volume, attributes.
    // Several are plain 64-bit numbers, so two swapped here would still compile and show up only
    // as failed comparisons.
    return FileMetadata{unsignedOf(standard.EndOfFile), unsignedOf(basic.LastWriteTime), unsignedOf(basic.ChangeTime),
                        identity, volume, basic.FileAttributes};
}

// EXPECT rather than ASSERT, so that one run reports each field that differs and not just the
// first.
void expectSameMetadata(const FileMetadata& listed, const FileMetadata& expected, const std::wstring& what) {
    EXPECT_EQ(listed.size, expected.size) << narrow(what.c_str());
    EXPECT_EQ(listed.lastWrite, expected.lastWrite) << narrow(what.c_str());
    EXPECT_EQ(listed.change, expected.change) << narrow(what.c_str());
    EXPECT_EQ(listed.identity, expected.identity) << narrow(what.c_str());
    EXPECT_EQ(listed.volume, expected.volume) << narrow(what.c_str());
    EXPECT_EQ(listed.attributes, expected.attributes) << narrow(what.c_str());
}

using Listing = std::map<std::wstring, FileMetadata>;

// Context is the Listing to fill. emplace does not overwrite, so a name that comes a second time
// fails the expectation and the metadata from its first appearance stays. Returning true asks for
// the next entry.
bool gatherEntry(void* context, const WideChar* name, const FileMetadata& metadata) {
    auto& listing = *static_cast<Listing*>(context);
    EXPECT_TRUE(listing.emplace(name, metadata).second) << "listed twice: " << narrow(name);
    return true;
}

// A failed listing is reported but does not stop the test: the caller gets whatever was gathered
// up to then, possibly an empty map.
Listing listFolder(const std::wstring& folder) {
    Listing listing;
    EXPECT_TRUE(os.listFolderMetadata(folder.c_str(), gatherEntry, &listing)) << GetLastError();
    return listing;
}

// The question for one entry alone, the counterpart of listFolder. The tests put both to the same
// entry, so that the two ways of reading metadata are held to one answer.
FileMetadata metadataOf(const std::wstring& path) {
    FileMetadata metadata{};
    EXPECT_TRUE(os.getFileMetadata(path.c_str(), &metadata)) << narrow(path.c_str()) << ": " << GetLastError();
    return metadata;
}

void writeFileOfSize(const std::wstring& path, std::size_t size) { writeWholeFile(path, std::string(size, 'x')); }

// The reverse of joining the halves: the first cast keeps the low 32 bits and the shift brings
// down the high ones, so 0x100000002 becomes low 2, high 1. FILETIME has its low half first.
FILETIME fileTimeOf(std::uint64_t ticks) {
    return FILETIME{static_cast<DWORD>(ticks), static_cast<DWORD>(ticks >> 32)};
}

// The ASSERT leaves only this helper, not the calling test, which goes on with the time unset.
// Callers therefore check the last-write time themselves afterwards.
void setLastWriteTime(const std::wstring& path, std::uint64_t ticks) {
    HANDLE file = CreateFileW(path.c_str(), FILE_WRITE_ATTRIBUTES, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(file, INVALID_HANDLE_VALUE);
    FILETIME time = fileTimeOf(ticks);
    // The null pointers leave the creation and last-access times as they are. The change time
    // cannot be given through this call, so a test has to take it as the file system sets it.
    EXPECT_TRUE(SetFileTime(file, nullptr, nullptr, &time));
    CloseHandle(file);
}

// Waits until the clock has moved well past a time the file system took, so that a change
// made now gets a later time whatever the file system's granularity.
void waitUntilClockPasses(std::uint64_t ticks) {
    const std::uint64_t margin = 50 * 10000;  // 50 ms
    for (;;) {
        FILETIME now;
        GetSystemTimeAsFileTime(&now);
        // The shift binds tighter than the bitwise or, and the parentheses keep the comparison
        // outside both. The loop has no other way out, so a time far in the future would keep it
        // waiting until then.
        if ((std::uint64_t{now.dwHighDateTime} << 32 | now.dwLowDateTime) > ticks + margin) return;
        Sleep(5);
    }
}

class Win32FolderListing : public PlatformTest {
protected:
    // A name may itself hold backslashes, as "sub\\inside" does, to reach below the folder.
    std::wstring at(const std::wstring& name) const { return folder + L"\\" + name; }
    // Made while the fixture is constructed, which is before SetUp runs. Each test has its own
    // fixture object and so makes its own call.
    std::wstring folder = makeScratchDirectory("listing");
};

TEST_F(Win32FolderListing, EveryEntryIsListedAsOpeningItWouldDescribeIt) {
    // 5 characters and 250 more make 255, the longest a single name may be on NTFS.
    const std::wstring longName = L"long-" + std::wstring(250, L'n');
    const struct {
        std::wstring name;
        std::size_t size;
        bool isFolder;
    } entries[] = {
        {L"empty", 0, false},
        {L"one", 1, false},
        {L"page.bin", 4096, false},
        {L"large.bin", 300001, false},
        {L"caf\u00e9-\u65e5\u672c-\U0001F600.txt", 7, false},  // beyond ASCII, a surrogate pair included
        {longName, 3, false},
        {L"sub", 0, true},
    };
    for (const auto& entry : entries) {
        if (entry.isFolder) {
            ASSERT_TRUE(CreateDirectoryW(at(entry.name).c_str(), nullptr));
        } else {
            writeFileOfSize(at(entry.name), entry.size);
        }
    }
    writeFileOfSize(at(L"sub\\inside"), 5);  // below the folder: not an entry of it

    // Listed after everything is written: adding "inside" can move the times of "sub", and those
    // are compared below. Eight entries were made, but seven of them lie directly in the folder.
    Listing listing = listFolder(folder);
    EXPECT_EQ(listing.size(), std::size(entries)) << "each entry once, without \".\" and \"..\"";
    for (const auto& entry : entries) {
        auto found = listing.find(entry.name);
        // ASSERT, because the next line dereferences the iterator.
        ASSERT_NE(found, listing.end()) << narrow(entry.name.c_str());
        const FileMetadata& listed = found->second;
        FileMetadata opened = metadataByOpening(at(entry.name));
        EXPECT_EQ((listed.attributes & FILE_ATTRIBUTE_DIRECTORY) != 0, entry.isFolder) << narrow(entry.name.c_str());
        if (entry.isFolder) {
            // What a folder's size is differs between file systems; the check never reads it.
            opened.size = listed.size;
        } else {
            // Held against the size that was written, a check that does not depend on either way
            // of asking the system.
            EXPECT_EQ(listed.size, entry.size) << narrow(entry.name.c_str());
        }
        expectSameMetadata(listed, opened, entry.name);
        // One entry asked for alone is described as its folder's listing describes it.
        expectSameMetadata(metadataOf(at(entry.name)), listed, entry.name + L" alone");
    }
}

// Each case writes 8 bytes, sets the last-write time back to 2001, then writes again. "CONTENTS"
// is 8 bytes too, so in that case the size stays and the times alone can tell of the change.
TEST_F(Win32FolderListing, ChangedContentMovesSizeAndBothTimes) {
    const std::uint64_t year2001 = 126227808000000000u;
    const struct {
        const char* change;
        const char* contentsAfter;
    } cases[] = {
        {"appended", "contents and more"},
        {"truncated", "con"},
        {"rewritten at the same size", "CONTENTS"},
        {"emptied", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.change);
        std::wstring path = at(wide(c.change));
        writeWholeFile(path, "contents");
        setLastWriteTime(path, year2001);
        FileMetadata before = metadataOf(path);
        // If the old time had not taken hold, the later "greater than" would show little.
        ASSERT_EQ(before.lastWrite, year2001);
        // Waits on the change time, since the last-write time is already years back. Without the
        // wait, a coarse clock could give the second write the same change time as the first.
        waitUntilClockPasses(before.change);

        writeWholeFile(path, c.contentsAfter);
        // operator[] makes a zeroed entry for a name that was not listed. For "emptied" the size
        // of 0 would still match, but the time checks below would fail.
        FileMetadata after = listFolder(folder)[wide(c.change)];
        EXPECT_EQ(after.size, std::string(c.contentsAfter).size());
        EXPECT_GT(after.lastWrite, before.lastWrite);
        EXPECT_GT(after.change, before.change);
        EXPECT_EQ(after.identity, before.identity) << "the same file, written";
        expectSameMetadata(after, metadataByOpening(path), path);
    }
}

// Both files have the same contents and size, so the identity is what tells them apart.
TEST_F(Win32FolderListing, RenamedFileKeepsItsIdentity) {
    writeWholeFile(at(L"before"), "contents");
    writeWholeFile(at(L"other"), "contents");
    Listing first = listFolder(folder);
    // If all files had one identity, finding it unchanged after the rename would prove nothing.
    ASSERT_NE(first[L"before"].identity, first[L"other"].identity) << "files tell apart";

    // With flags of 0 the move fails if the target exists, so "after" cannot be a file that was
    // replaced.
    ASSERT_TRUE(MoveFileExW(at(L"before").c_str(), at(L"after").c_str(), 0));
    Listing second = listFolder(folder);
    // The counts come before operator[] is used on this map, because operator[] would insert the
    // name it is asked for.
    EXPECT_EQ(second.count(L"before"), 0u);
    ASSERT_EQ(second.count(L"after"), 1u);
    EXPECT_EQ(second[L"after"].identity, first[L"before"].identity);
    EXPECT_EQ(second[L"after"].volume, first[L"before"].volume);
    EXPECT_EQ(metadataOf(at(L"after")).identity, first[L"before"].identity);
}

TEST_F(Win32FolderListing, TimesSetByHandAreSeenExactly) {
    // Odd 100-ns digits, so that a conversion through coarser units would show.
    const std::uint64_t times[] = {126227808001234567u, 133000000009876543u, 116444736000000001u};
    // The first value is the start of 2001 plus 1234567 ticks, or 0.1234567 s; rounded to
    // microseconds it would lose its last digit. The third is a single tick after the start of
    // 1970. Rewriting the file each round moves its time away from the previous value before the
    // next is set.
    for (std::uint64_t ticks : times) {
        writeWholeFile(at(L"timed"), "contents");
        setLastWriteTime(at(L"timed"), ticks);
        EXPECT_EQ(listFolder(folder)[L"timed"].lastWrite, ticks);
        EXPECT_EQ(metadataOf(at(L"timed")).lastWrite, ticks);
    }
}

// Names long enough that the entries fill several of the listing's 64 KiB parts: each entry
// takes over 200 bytes, about 450 KB for them all.
std::wstring manyName(int i) {
    // A name is 58 characters: 6 for "entry-", 4 digits, a dash and 47 of padding. With the
    // terminator that is 59 of the 80.
    wchar_t name[80];
    std::swprintf(name, 80, L"entry-%04d-%ls", i, L"padding-padding-padding-padding-padding-padding");
    return name;
}
// The four digits in manyName keep names equally long up to 9999 entries.
constexpr int kManyEntries = 2000;

// Sizes run from 0 to 6 and start again, so neighbours differ: entry 8 has 1 byte, entry 9 has 2.
// Metadata attached to the wrong neighbour would show as a wrong size.
void makeManyEntries(const std::wstring& folder) {
    for (int i = 0; i < kManyEntries; ++i) writeFileOfSize(folder + L"\\" + manyName(i), static_cast<std::size_t>(i % 7));
}

TEST_F(Win32FolderListing, ManyEntriesSpanSeveralPartsAndEachComesOnce) {
    makeManyEntries(folder);
    Listing listing = listFolder(folder);
    // The right count together with each name found below leaves no room for an extra entry; a
    // repeated name is caught in gatherEntry.
    EXPECT_EQ(listing.size(), static_cast<std::size_t>(kManyEntries));
    for (int i = 0; i < kManyEntries; ++i) {
        auto found = listing.find(manyName(i));
        ASSERT_NE(found, listing.end()) << i;
        EXPECT_EQ(found->second.size, static_cast<std::uint64_t>(i % 7)) << i;
    }
}

TEST_F(Win32FolderListing, WhatCannotBeListedFailsWithTheSystemsReason) {
    writeWholeFile(at(L"file"), "contents");
    const struct {
        const wchar_t* folder;
        DWORD error;
    } folders[] = {
        {L"missing", ERROR_FILE_NOT_FOUND},
        {L"missing\\deeper", ERROR_PATH_NOT_FOUND},
        {L"file", ERROR_DIRECTORY},
    };
    for (const auto& c : folders) {
        bool called = false;
        // The assignment both notes the call and gives the true that is returned. The lambda
        // captures nothing, so its state travels through context.
        auto note = [](void* context, const WideChar*, const FileMetadata&) { return *static_cast<bool*>(context) = true; };
        // Cleared first, so that an error left by an earlier call cannot pass for this one's
        // reason.
        SetLastError(0);
        EXPECT_FALSE(os.listFolderMetadata(at(c.folder).c_str(), note, &called)) << narrow(c.folder);
        EXPECT_EQ(GetLastError(), c.error) << narrow(c.folder);
        EXPECT_FALSE(called);
    }
    const struct {
        const wchar_t* path;
        DWORD error;
    } entries[] = {
        {L"missing", ERROR_FILE_NOT_FOUND},
        {L"missing\\deeper", ERROR_PATH_NOT_FOUND},
        {L"file\\deeper", ERROR_PATH_NOT_FOUND},
        {L"fil*", ERROR_INVALID_NAME},  // a pattern is no name
    };
    // "file" exists, so a lookup through FindFirstFileW would match "fil*" and succeed; this case
    // requires that it be refused.
    for (const auto& c : entries) {
        FileMetadata metadata{};
        SetLastError(0);
        EXPECT_FALSE(os.getFileMetadata(at(c.path).c_str(), &metadata)) << narrow(c.path);
        EXPECT_EQ(GetLastError(), c.error) << narrow(c.path);
    }
}

TEST_F(Win32FolderListing, ConsumerThatDeclinesEndsTheListing) {
    for (int i = 0; i < 10; ++i) writeWholeFile(at(wide("f" + std::to_string(i))), "x");
    int seen = 0;
    // Counts first, then compares: the first two calls return true and the third returns false. Of
    // ten entries, seen must therefore stop at exactly 3.
    auto takeThree = [](void* context, const WideChar*, const FileMetadata&) { return ++*static_cast<int*>(context) < 3; };
    EXPECT_TRUE(os.listFolderMetadata(folder.c_str(), takeThree, &seen)) << "stopping is no failure";
    EXPECT_EQ(seen, 3);
}

TEST_F(Win32FolderListing, LinkedFolderIsListedInItsFolderAndNotFollowed) {
    ASSERT_TRUE(CreateDirectoryW(at(L"target").c_str(), nullptr));
    writeWholeFile(at(L"target\\inside"), "contents");
    // Wine answers that the link was made and makes none.
    bool made = CreateSymbolicLinkW(at(L"link").c_str(), at(L"target").c_str(),
                                    SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
    DWORD attributes = GetFileAttributesW(at(L"link").c_str());
    // INVALID_FILE_ATTRIBUTES has all its bits set, the reparse bit included, so it needs its own
    // test: the last condition alone would take a missing link for a real one.
    if (!made || attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0) {
        GTEST_SKIP() << "no symbolic links here";
    }
    Listing listing = listFolder(folder);
    ASSERT_EQ(listing.count(L"link"), 1u);
    EXPECT_NE(listing[L"link"].attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u);
    EXPECT_NE(metadataOf(at(L"link")).attributes & FILE_ATTRIBUTE_REPARSE_POINT, 0u) << "the link itself";
    SetLastError(0);
    // The link leads to a real folder with a file in it, so an implementation that followed it
    // would succeed here and add "inside" to the listing.
    EXPECT_FALSE(os.listFolderMetadata(at(L"link").c_str(), gatherEntry, &listing));
    EXPECT_EQ(GetLastError(), static_cast<DWORD>(ERROR_DIRECTORY));
}

// ---- Measured, not asserted: --gtest_also_run_disabled_tests ----------------------------------

double millisecondsOf(void (*work)(const std::wstring&), const std::wstring& folder) {
    std::vector<double> runs;
    LARGE_INTEGER frequency;
    QueryPerformanceFrequency(&frequency);
    for (int run = 0; run < 20; ++run) {
        LARGE_INTEGER start, end;
        QueryPerformanceCounter(&start);
        work(folder);
        QueryPerformanceCounter(&end);
        // The frequency is in counts per second, hence the 1000 for milliseconds: 25000 counts at
        // 10000000 a second are 2.5 ms.
        runs.push_back(1000.0 * static_cast<double>(end.QuadPart - start.QuadPart) / static_cast<double>(frequency.QuadPart));
    }
    std::sort(runs.begin(), runs.end());
    // With an even number of runs the median is the mean of the two middle ones, indexes 9 and 10
    // of 20. These indexes and the printed heading must change along with the run count.
    return (runs[9] + runs[10]) / 2;
}

TEST_F(Win32FolderListing, DISABLED_MeasureListingAgainstOpeningEachFile) {
    makeManyEntries(folder);
    // Static, so that the lambdas can use it without capturing; a lambda with captures would not
    // convert to the function pointer millisecondsOf takes.
    static std::uint64_t sink = 0;
    auto listOnce = [](const std::wstring& where) {
        // The comma comes last in precedence: the size is added first, then true is returned so
        // that the listing goes on.
        auto count = [](void* context, const WideChar*, const FileMetadata& m) { return *static_cast<std::uint64_t*>(context) += m.size, true; };
        os.listFolderMetadata(where.c_str(), count, &sink);
    };
    auto askEachAlone = [](const std::wstring& where) {
        // The path is built inside the timed loop, here and in the two loops below, so its cost is
        // part of all three figures.
        for (int i = 0; i < kManyEntries; ++i) {
            FileMetadata m{};
            os.getFileMetadata((where + L"\\" + manyName(i)).c_str(), &m);
            sink += m.size;
        }
    };
    auto openEachForReading = [](const std::wstring& where) {
        for (int i = 0; i < kManyEntries; ++i) {
            // Nothing is read: the figure is the cost of opening and closing alone.
            HANDLE file = CreateFileW((where + L"\\" + manyName(i)).c_str(), GENERIC_READ,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
            if (file != INVALID_HANDLE_VALUE) CloseHandle(file);
        }
    };
    // The cheapest questions that give all five by opening: no volume information.
    auto openEachAndAsk = [](const std::wstring& where) {
        for (int i = 0; i < kManyEntries; ++i) {
            HANDLE file = CreateFileW((where + L"\\" + manyName(i)).c_str(), FILE_READ_ATTRIBUTES,
                                      FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                      FILE_FLAG_BACKUP_SEMANTICS | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
            if (file == INVALID_HANDLE_VALUE) continue;
            FILE_BASIC_INFO basic{};
            FILE_STANDARD_INFO standard{};
            FILE_ID_INFO id{};
            GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic);
            GetFileInformationByHandleEx(file, FileStandardInfo, &standard, sizeof standard);
            GetFileInformationByHandleEx(file, FileIdInfo, &id, sizeof id);
            sink += static_cast<std::uint64_t>(standard.EndOfFile.QuadPart) + id.VolumeSerialNumber;
            CloseHandle(file);
        }
    };
    // All four measurements go over the same files in turn, so the later ones may find system
    // caches already filled by the earlier ones.
    std::printf("%d entries, median of 20 runs:\n", kManyEntries);
    std::printf("  one listing of the folder:                      %8.2f ms\n", millisecondsOf(listOnce, folder));
    std::printf("  each entry alone (getFileMetadata):             %8.2f ms\n", millisecondsOf(askEachAlone, folder));
    std::printf("  each file opened for reading and closed:        %8.2f ms\n", millisecondsOf(openEachForReading, folder));
    std::printf("  each file opened and asked for its metadata:    %8.2f ms\n", millisecondsOf(openEachAndAsk, folder));
}

}  // namespace
