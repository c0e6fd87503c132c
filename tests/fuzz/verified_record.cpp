// The reader of the record a start keeps of what it verified, over arbitrary bytes, and the
// verdicts drawn from what it accepts.
//
// Input: one byte of choices, then the record. Bit 0: the record's checksum is put right;
// bit 1: the build's digest is the record's own; bit 2: the start expects as many entries as
// the record says (at most 4096), else 1 + the choices' upper bits. With all three the reader
// gets past every check of the whole to the entries.
#include <cstdlib>
#include <cstring>
#include <vector>

#include <libdeflate.h>

#include "format/attached_container.h"
#include "format/verified_record.h"
#include "launcher/verified_record.h"
#include "support/build_settings.h"
#include "tests/fuzz/designed_end.h"
#include "tests/fuzz/memory_files.h"

namespace {

constexpr std::uint32_t kMostEntries = 4096;

std::uint32_t littleEndian32(const unsigned char* bytes) {
    return bytes[0] | bytes[1] << 8 | bytes[2] << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void writeMemoryFile(const WideString& path, const std::vector<unsigned char>& contents) {
    Handle file = os.CreateFileW(path.c_str(), win::kGenericWrite, 0, nullptr, win::kCreateAlways, 0, nullptr);
    Dword written = 0;
    if (file == kInvalidHandle || !os.WriteFile(file, contents.data(), static_cast<Dword>(contents.size()), &written,
                                                nullptr)) {
        fuzzFault("the record could not be put in memory");
    }
    os.CloseHandle(file);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    const unsigned char choices = data[0];
    std::vector<unsigned char> record(data + 1, data + size);

    unsigned char digest[kBuildDigestSize] = {'f', 'u', 'z', 'z'};
    if ((choices & 2) != 0 && record.size() >= 16 + kBuildDigestSize) {
        std::memcpy(digest, record.data() + 16, kBuildDigestSize);
    }
    BuildDigest = digest;
    std::uint32_t count = 1 + (choices >> 3);
    if ((choices & 4) != 0 && record.size() >= 12) {
        std::uint32_t recorded = littleEndian32(record.data() + 8);
        if (recorded != 0 && recorded <= kMostEntries) count = recorded;
    }
    if ((choices & 1) != 0 && record.size() >= 4) {
        std::uint32_t crc = libdeflate_crc32(0, record.data(), record.size() - 4);
        for (int i = 0; i < 4; ++i) record[record.size() - 4 + i] = static_cast<unsigned char>(crc >> (8 * i));
    }

    const WideString target = WIDE("/fuzz/target");
    resetMemoryFiles(1 << 20);
    addMemoryFolder(WIDE("/fuzz"));
    addMemoryFolder(target);
    writeMemoryFile(target + WIDE("/") + WIDE(".zorvel-verified"), record);

    FileObservations observations{};
    if (beginObservations(observations, target.c_str(), count) && observations.recorded != nullptr) {
        if (record.size() != verifiedRecordLength(count)) fuzzFault("a record of another length accepted");
        for (std::uint32_t i = 0; i < count; ++i) {
            FileMetadata seen = observations.recorded[i];
            recordVouchesFor(observations, i, seen);
            seen.size ^= 1;
            if (recordVouchesFor(observations, i, seen)) fuzzFault("a file of another size vouched for");
            seen = observations.recorded[i];
            seen.change += 1;
            if (recordVouchesFor(observations, i, seen)) fuzzFault("a file changed since vouched for");
        }
    }
    endObservations(observations);
    BuildDigest = nullptr;
    releaseMemoryFiles();
    return 0;
}
