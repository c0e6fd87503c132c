// The checksum of a file already on disk: zlib's CRC-32, 0 for no usable file, and every
// handle and view released on every path.
#include "support/file_checksum.h"

#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>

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

TEST_F(FileChecksumTest, ReportsZlibsCrcOrZeroForNoUsableFile) {
    const std::string contents = noise(100000) + "tail";
    writeWholeFile(file("data.bin"), contents);
    EXPECT_EQ(checksumExistingFile(file("data.bin").c_str()), zlibCrc32(contents));

    writeWholeFile(file("empty.bin"), "");
    EXPECT_EQ(checksumExistingFile(file("empty.bin").c_str()), 0u);
    EXPECT_EQ(checksumExistingFile(file("missing.bin").c_str()), 0u);
    EXPECT_EQ(checksumExistingFile(directory.c_str()), 0u) << "a directory";
}

TEST_F(FileChecksumTest, RealCrcOfZeroIsReportedAsOne) {
    const std::string contents = "abc" + forceCrc32("abc", 0);
    ASSERT_EQ(zlibCrc32(contents), 0u);
    writeWholeFile(file("zero-crc.bin"), contents);
    EXPECT_EQ(checksumExistingFile(file("zero-crc.bin").c_str()), 1u);
}

TEST_F(FileChecksumTest, FileHeldOpenWithReadSharingIsChecksummed) {
    writeWholeFile(file("open.bin"), "held");
    Handle holder = os.CreateFileW(file("open.bin").c_str(), win::kGenericRead | win::kGenericWrite,
                                   win::kFileShareRead | win::kFileShareWrite, nullptr, win::kOpenExisting, 0, nullptr);
    ASSERT_NE(holder, kInvalidHandle);
    EXPECT_EQ(checksumExistingFile(file("open.bin").c_str()), zlibCrc32("held"));
    os.CloseHandle(holder);
}

// Counts what is taken and released, and fails the chosen step.
std::map<const void*, int> Open;
int FailingStep = 0;  // 1 size, 2 mapping, 3 view
PlatformOperations Real;

Handle countedCreateFile(const WideChar* p, Dword a, Dword s, void* sa, Dword d, Dword f, Handle t) {
    Handle h = Real.CreateFileW(p, a, s, sa, d, f, t);
    if (h != kInvalidHandle) ++Open[h];
    return h;
}
Dword failingSize(Handle file, Dword* high) {
    return FailingStep == 1 ? win::kInvalidFileSize : Real.GetFileSize(file, high);
}
Handle countedMapping(Handle f, void* sa, Dword p, Dword hi, Dword lo, const WideChar* n) {
    if (FailingStep == 2) return nullptr;
    Handle h = Real.CreateFileMappingW(f, sa, p, hi, lo, n);
    if (h != nullptr) ++Open[h];
    return h;
}
const void* countedView(Handle m, Dword a, Dword hi, Dword lo, std::size_t b) {
    if (FailingStep == 3) return nullptr;
    const void* v = Real.MapViewOfFile(m, a, hi, lo, b);
    if (v != nullptr) ++Open[v];
    return v;
}
Bool countedUnmap(const void* v) {
    --Open[v];
    return Real.UnmapViewOfFile(v);
}
Bool countedClose(Handle h) {
    --Open[h];
    return Real.CloseHandle(h);
}

TEST_F(FileChecksumTest, EveryPathReleasesWhatItTook) {
    writeWholeFile(file("data.bin"), "some contents");
    Real = os;
    os.CreateFileW = countedCreateFile;
    os.GetFileSize = failingSize;
    os.CreateFileMappingW = countedMapping;
    os.MapViewOfFile = countedView;
    os.UnmapViewOfFile = countedUnmap;
    os.CloseHandle = countedClose;
    os.GetLastError = [] { return Dword{5}; };
    for (int step : {0, 1, 2, 3}) {
        Open.clear();
        FailingStep = step;
        std::uint32_t crc = checksumExistingFile(file("data.bin").c_str());
        EXPECT_EQ(crc, step == 0 ? zlibCrc32("some contents") : 0u) << "failing step " << step;
        for (const auto& [object, count] : Open) EXPECT_EQ(count, 0) << "failing step " << step << " leaks";
    }
}

#ifndef _WIN32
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
    EXPECT_EQ(checksumExistingFile(file("sparse.bin").c_str()), static_cast<std::uint32_t>(expected));
    std::remove(path.c_str());
}
#endif

}  // namespace
