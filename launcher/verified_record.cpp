// The record of what a start verified: read at start, consulted on the check threads, and
// written once a start has seen every file whole.
#include "launcher/verified_record.h"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>

#include "launcher/attached_container.h"
#include "launcher/little_endian.h"
#include "launcher/old_builds.h"
#include "support/build_settings.h"
#include "support/environment.h"
#include "support/wide_buffer.h"

namespace {

constexpr unsigned char kRecordMagic[4] = {'Z', 'V', 'V', 'R'};
constexpr std::uint32_t kRecordVersion = 1;
constexpr std::size_t kHeaderSize = 40;
constexpr std::size_t kEntrySize = 48;
constexpr std::size_t kPathCapacity = 4096;
// The coarsest timestamps a build folder may meet: FAT and exFAT keep last-write times in
// steps of 2 s; Linux stamps files from a clock that lags the system time by up to a tick.
constexpr std::uint64_t kRacyWindow = 20000000ull * kMetadataTimeUnitsPer100ns;
constexpr Dword kNotSeenWhole = win::kFileAttributeDirectory;

std::size_t recordLength(std::uint32_t count) { return kHeaderSize + kEntrySize * std::size_t{count} + 4; }

// False when the folder's path leaves no room for the record's name: the start then goes
// without a record, reading every file as it would with none.
bool recordPath(WideBuffer<kPathCapacity>& path, const WideChar* targetDirectory) {
    if (wideLength(targetDirectory) + 1 + sizeof kVerifiedRecordName > kPathCapacity) return false;
    copyWide(path, targetDirectory);
    appendWideChar(path, kPathSeparator);
    appendNarrow(path, kVerifiedRecordName);
    return true;
}

void putLittleEndian(unsigned char* bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}

bool isPlainFile(const FileMetadata& metadata) {
    return (metadata.attributes & (win::kFileAttributeDirectory | win::kFileAttributeReparsePoint)) == 0;
}

// The record's bytes gathered as they are read; more than expected is damage.
struct RecordBytes {
    unsigned char* bytes;
    std::size_t expected;
    std::size_t gathered;
    bool tooLong;
};

void gatherRecordPart(void* context, const unsigned char* part, std::size_t length) {
    auto* record = static_cast<RecordBytes*>(context);
    if (length > record->expected - record->gathered) {
        record->tooLong = true;
        return;
    }
    std::memcpy(record->bytes + record->gathered, part, length);
    record->gathered += length;
}

// Reads the record's entries into recorded and its moment into takenAt; false when there is
// none, it is damaged, or it is another build's or another index's.
bool readRecord(const WideChar* targetDirectory, std::uint32_t count, FileMetadata* recorded, std::uint64_t& takenAt) {
    WideBuffer<kPathCapacity> path;
    if (BuildDigest == nullptr || !recordPath(path, targetDirectory)) return false;
    RecordBytes record{static_cast<unsigned char*>(std::malloc(recordLength(count))), recordLength(count), 0, false};
    if (record.bytes == nullptr) return false;
    static unsigned char readBuffer[65536];
    bool read = os.ReadWholeFile(path.text, readBuffer, sizeof readBuffer, gatherRecordPart, &record) != kFalse;
    const unsigned char* bytes = record.bytes;
    std::size_t body = record.expected - 4;
    bool good = read && !record.tooLong && record.gathered == record.expected &&
                std::memcmp(bytes, kRecordMagic, 4) == 0 && readLittleEndian(bytes + 4, 4) == kRecordVersion &&
                readLittleEndian(bytes + 8, 4) == count && std::memcmp(bytes + 16, BuildDigest, kBuildDigestSize) == 0 &&
                libdeflate_crc32(0, bytes, body) == readLittleEndian(bytes + body, 4);
    for (std::uint32_t i = 0; good && i < count; ++i) {
        const unsigned char* entry = bytes + kHeaderSize + kEntrySize * i;
        good = readLittleEndian(entry, 4) == i;
        FileMetadata& metadata = recorded[i];
        metadata.attributes = static_cast<Dword>(readLittleEndian(entry + 4, 4));
        metadata.size = readLittleEndian(entry + 8, 8);
        metadata.lastWrite = readLittleEndian(entry + 16, 8);
        metadata.change = readLittleEndian(entry + 24, 8);
        metadata.identity = readLittleEndian(entry + 32, 8);
        metadata.volume = readLittleEndian(entry + 40, 8);
    }
    if (good) takenAt = readLittleEndian(bytes + 32, 8);
    std::free(record.bytes);
    return good;
}

}  // namespace

bool fullVerificationWanted() {
    if ((BuildLaunchOptions & kLaunchOptionVerifyEveryStart) != 0) return true;
    WideChar* value = getEnvVar("ZORVEL_ONEFILE_VERIFY");
    if (value == nullptr) return false;
    bool wanted = !(value[0] == WIDE('0') && value[1] == 0);
    std::free(value);
    return wanted;
}

std::uint64_t metadataTimeNow() {
    FileTime now{};
    os.GetSystemTimeAsFileTime(&now);
    std::uint64_t ticks = (std::uint64_t{now.high} << 32) | now.low;
    return ticks < kMetadataTimeEpochIn100ns ? 0 : (ticks - kMetadataTimeEpochIn100ns) * kMetadataTimeUnitsPer100ns;
}

bool beginObservations(FileObservations& observations, const WideChar* targetDirectory, std::uint32_t count) {
    observations.recorded = nullptr;
    observations.recordTakenAt = 0;
    observations.listed = false;
    observations.incomplete = false;
    observations.readWhole = 0;
    observations.known = static_cast<unsigned char*>(std::calloc(count, 1));
    // Room for the record and for what this start sees, side by side.
    observations.metadata = static_cast<FileMetadata*>(std::calloc(count, 2 * sizeof(FileMetadata)));
    if (observations.known == nullptr || observations.metadata == nullptr) {
        std::free(observations.known);
        std::free(observations.metadata);
        observations.known = nullptr;
        observations.metadata = nullptr;
        observations.storage = nullptr;
        return false;
    }
    // One block: the record's half, then the half for what this start sees.
    FileMetadata* recorded = observations.metadata;
    observations.storage = recorded;
    observations.metadata = recorded + count;
    if (!fullVerificationWanted() && readRecord(targetDirectory, count, recorded, observations.recordTakenAt)) {
        observations.recorded = recorded;
    }
    return true;
}

void endObservations(FileObservations& observations) {
    std::free(observations.known);
    std::free(observations.storage);
    observations.known = nullptr;
    observations.storage = nullptr;
    observations.metadata = nullptr;
    observations.recorded = nullptr;
}

bool recordVouchesFor(const FileObservations& observations, std::uint32_t position, const FileMetadata& now) {
    if (observations.recorded == nullptr) return false;
    const FileMetadata& recorded = observations.recorded[position];
    if (!isPlainFile(recorded) || !isPlainFile(now)) return false;
    if (recorded.size != now.size || recorded.lastWrite != now.lastWrite || recorded.change != now.change ||
        recorded.identity != now.identity || recorded.volume != now.volume) {
        return false;
    }
    // Racy: changed so close to the moment the record was taken that its times may not show it.
    if (observations.recordTakenAt <= kRacyWindow) return false;
    std::uint64_t safelyBefore = observations.recordTakenAt - kRacyWindow;
    return recorded.lastWrite < safelyBefore && recorded.change < safelyBefore;
}

void observeFile(FileObservations& observations, std::uint32_t position, const WideChar* path) {
    FileMetadata now{};
    observations.known[position] = os.GetFileMetadata(path, &now) && isPlainFile(now) ? 1 : 0;
    observations.metadata[position] = now;
}

void writeVerifiedRecord(const WideChar* targetDirectory, const FileObservations& observations, std::uint32_t count,
                         std::uint64_t takenAt) {
    WideBuffer<kPathCapacity> path;
    if (BuildDigest == nullptr || !recordPath(path, targetDirectory)) return;
    std::size_t length = recordLength(count);
    auto* bytes = static_cast<unsigned char*>(std::calloc(length, 1));
    if (bytes == nullptr) return;
    std::memcpy(bytes, kRecordMagic, 4);
    putLittleEndian(bytes + 4, kRecordVersion, 4);
    putLittleEndian(bytes + 8, count, 4);
    std::memcpy(bytes + 16, BuildDigest, kBuildDigestSize);
    putLittleEndian(bytes + 32, takenAt, 8);
    for (std::uint32_t i = 0; i < count; ++i) {
        unsigned char* entry = bytes + kHeaderSize + kEntrySize * i;
        const FileMetadata& metadata = observations.metadata[i];
        putLittleEndian(entry, i, 4);
        putLittleEndian(entry + 4, observations.known[i] != 0 ? metadata.attributes : kNotSeenWhole, 4);
        putLittleEndian(entry + 8, metadata.size, 8);
        putLittleEndian(entry + 16, metadata.lastWrite, 8);
        putLittleEndian(entry + 24, metadata.change, 8);
        putLittleEndian(entry + 32, metadata.identity, 8);
        putLittleEndian(entry + 40, metadata.volume, 8);
    }
    putLittleEndian(bytes + length - 4, libdeflate_crc32(0, bytes, length - 4), 4);

    // Moved over the old record in one step: overlapping starts each see one whole record.
    writeFileWhole(targetDirectory, path.text, bytes, static_cast<Dword>(length), win::kMovefileReplaceExisting);
    std::free(bytes);
}
