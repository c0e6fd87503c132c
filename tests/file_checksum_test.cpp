// The checksum of a file already on disk: zlib's CRC-32 of readable files, through buffers of
// any size, and the reading operation under it.
#include "support/file_checksum.h"

#include <zlib.h>

#include <cstdio>
#include <filesystem>
#include <string>

#include "format/stored_checksum.h"
#include "tests/archive_builder.h"
#include "tests/recording_platform.h"

namespace {

using WideString = std::basic_string<WideChar>;

class FileChecksumTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        directory = makeScratchDirectory("checksum");
    }
    WideString file(const std::string& name) { return directory + kPathSeparator + wide(name); }
    WideString directory;
};

// Parts of any size add up to the whole file's checksum, by the rule of stored checksums; only a
// file that can be read has one.
TEST_F(FileChecksumTest, ReportsZlibsCrcOfReadableFilesOnly) {
    struct Case {
        const char* name;
        std::string contents;  // written unless absent
        bool absent;
    };
    const Case cases[] = {
        {"several parts", noise(kCheckBufferSize * 2 + 12345) + "tail", false},
        {"one part", noise(1000), false},
        {"empty", "", false},
        // Compared by the value the packer stores for it, 1, as launchers packed before did.
        {"real crc of zero", "abc" + forceCrc32("abc", 0), false},
        {"missing", "", true},
    };
    static unsigned char buffer[kCheckBufferSize];
    for (const Case& c : cases) {
        if (!c.absent) writeWholeFile(file(c.name), c.contents);
        for (std::size_t capacity : {sizeof buffer, std::size_t{7}}) {
            std::uint32_t crc = 12345;
            bool read = checksumExistingFile(file(c.name).c_str(), buffer, capacity, &crc);
            EXPECT_EQ(read, !c.absent) << c.name << ", buffer " << capacity;
            if (!c.absent) {
                EXPECT_EQ(crc, storedChecksumOf(zlibCrc32(c.contents), c.contents.size()))
                    << c.name << ", buffer " << capacity;
            }
        }
    }
    std::uint32_t crc = 0;
    EXPECT_FALSE(checksumExistingFile(directory.c_str(), buffer, sizeof buffer, &crc)) << "a directory";
}

// The rule the packer stores by and the launcher compares by: launchers packed before this rule
// was shared store 1 for non-empty contents whose CRC-32 is 0.
TEST(StoredChecksumTest, NonEmptyContentsWhoseCrcIsZeroAreStoredAsOne) {
    const struct {
        std::uint32_t crc;
        std::uint64_t size;
        std::uint32_t stored;
    } cases[] = {{0, 0, 0}, {0, 3, 1}, {0, std::uint64_t{5} << 32, 1}, {1, 3, 1}, {0xCBF43926u, 9, 0xCBF43926u}};
    for (const auto& c : cases) EXPECT_EQ(storedChecksumOf(c.crc, c.size), c.stored) << c.crc << ", " << c.size;
    std::uint32_t crc = 12345;
    static unsigned char buffer[64];
    WideString directory = makeScratchDirectory("stored-checksum");
    writeWholeFile(directory + kPathSeparator + wide("zero"), "abc" + forceCrc32("abc", 0));
    EXPECT_TRUE(checksumExistingFile((directory + kPathSeparator + wide("zero")).c_str(), buffer, sizeof buffer, &crc));
    EXPECT_EQ(crc, 1u) << "what every launcher packed so far stores for it";
}

TEST_F(FileChecksumTest, FileHeldOpenWithReadSharingIsChecksummed) {
    writeWholeFile(file("open.bin"), "held");
    Handle holder = os.CreateFileW(file("open.bin").c_str(), win::kGenericRead | win::kGenericWrite,
                                   win::kFileShareRead | win::kFileShareWrite, nullptr, win::kOpenExisting, 0, nullptr);
    ASSERT_NE(holder, kInvalidHandle);
    static unsigned char buffer[kCheckBufferSize];
    std::uint32_t crc = 0;
    EXPECT_TRUE(checksumExistingFile(file("open.bin").c_str(), buffer, sizeof buffer, &crc));
    EXPECT_EQ(crc, zlibCrc32("held"));
    os.CloseHandle(holder);
}

// The operation itself: the parts come in file order, each within the buffer, and a file
// that cannot be read says why as Windows would.
std::string Gathered;
std::size_t LargestPart = 0;
void gather(void*, const unsigned char* part, std::size_t length) {
    Gathered.append(reinterpret_cast<const char*>(part), length);
    if (length > LargestPart) LargestPart = length;
}

TEST_F(FileChecksumTest, ReadWholeFileHandsOverTheFileInOrderOrTellsWhyNot) {
    const std::string contents = noise(100000);
    writeWholeFile(file("data.bin"), contents);
    unsigned char buffer[4096];
    Gathered.clear();
    ASSERT_TRUE(os.readWholeFile(file("data.bin").c_str(), buffer, sizeof buffer, gather, nullptr));
    EXPECT_TRUE(Gathered == contents);
    EXPECT_LE(LargestPart, sizeof buffer);

    EXPECT_FALSE(os.readWholeFile(file("missing.bin").c_str(), buffer, sizeof buffer, gather, nullptr));
    EXPECT_EQ(os.GetLastError(), win::kErrorFileNotFound);
    EXPECT_FALSE(os.readWholeFile(directory.c_str(), buffer, sizeof buffer, gather, nullptr));
    EXPECT_EQ(os.GetLastError(), win::kErrorAccessDenied);
}

#ifndef _WIN32
std::size_t openDescriptors() {
    std::size_t count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) count += entry.exists() ? 1 : 0;
    return count;
}

// A folder opens on Linux and fails only at its first read: that path closes it too.
TEST_F(FileChecksumTest, NoDescriptorIsLeftOpenOnAnyPath) {
    writeWholeFile(file("data.bin"), "contents");
    static unsigned char buffer[kCheckBufferSize];
    std::uint32_t crc = 0;
    std::size_t before = openDescriptors();
    for (int i = 0; i < 20; ++i) {
        checksumExistingFile(file("data.bin").c_str(), buffer, sizeof buffer, &crc);
        checksumExistingFile(file("missing.bin").c_str(), buffer, sizeof buffer, &crc);
        checksumExistingFile(directory.c_str(), buffer, sizeof buffer, &crc);
    }
    EXPECT_EQ(openDescriptors(), before);
}

// A sparse file just over 4 GiB: the checksum covers every byte, not the low 32 bits of
// the length (which would be 3 bytes here).
TEST_F(FileChecksumTest, FileOfFourGibibytesOrMoreIsCheckedWhole) {
    const std::uint64_t kFourGiB = 1ull << 32;
    std::string path = narrow(file("sparse.bin").c_str());
    FILE* f = std::fopen(path.c_str(), "wb");
    ASSERT_NE(f, nullptr);
    ASSERT_EQ(fseeko(f, static_cast<off_t>(kFourGiB), SEEK_SET), 0);
    std::fputs("abc", f);
    std::fclose(f);

    std::string zeros(1 << 24, '\0');
    uLong expected = crc32(0, Z_NULL, 0);
    for (std::uint64_t done = 0; done < kFourGiB; done += zeros.size()) {
        expected = crc32(expected, reinterpret_cast<const Bytef*>(zeros.data()), static_cast<uInt>(zeros.size()));
    }
    expected = crc32(expected, reinterpret_cast<const Bytef*>("abc"), 3);
    static unsigned char buffer[kCheckBufferSize];
    std::uint32_t crc = 0;
    EXPECT_TRUE(checksumExistingFile(file("sparse.bin").c_str(), buffer, sizeof buffer, &crc));
    EXPECT_EQ(crc, static_cast<std::uint32_t>(expected));
    std::remove(path.c_str());
}
#endif

}  // namespace
