// The record of what a start verified: read at start, consulted on the check threads, and
// written once a start has seen every file whole.
#include "launcher/verified_record.h"

#include <cstdlib>
#include <cstring>

#include "format/attached_container.h"
#include "format/verified_record.h"
#include "launcher/file_placement.h"
#include "support/build_settings.h"
#include "support/environment.h"
#include "support/wide_buffer.h"

namespace {

constexpr std::size_t kPathCapacity = 4096;
constexpr Dword kNotSeenWhole = win::kFileAttributeDirectory;

constexpr std::uint64_t kMillisecond = 10000ull * kMetadataTimeUnitsPer100ns;
constexpr std::uint64_t kSecond = 1000 * kMillisecond;
// A clock that does not say its tick is taken to tick as Windows' does by default.
constexpr std::uint64_t kUnknownTick = 156250ull * kMetadataTimeUnitsPer100ns;
// A file's time trails the clock the record's moment is read from by up to two ticks (Linux
// 7.3, ext4 and tmpfs, 4 ms ticks: 7.8 ms at most of 5,000 writes): three are allowed.
constexpr std::uint64_t kTicksTrailed = 3;

// How coarse each file system's times are beyond the clock's tick. Any other keeps the
// coarsest, FAT's 2 s.
struct FileSystemGranularity {
    const char* name;  // as GetVolumeInformationW (Windows) or statfs (Linux) names it
    std::uint64_t granularity;
};
constexpr FileSystemGranularity kGranularities[] = {
    {"NTFS", 0},  {"ReFS", 0},    {"ext4", 0},       {"xfs", 0},   {"btrfs", 0},       {"tmpfs", 0},
    {"overlay", 0}, {"exFAT", 10 * kMillisecond}, {"FAT", 2 * kSecond}, {"FAT32", 2 * kSecond},
    {"vfat", 2 * kSecond}, {"msdos", 2 * kSecond},
};
constexpr std::uint64_t kUnknownGranularity = 2 * kSecond;

bool namesAre(const WideChar* name, const char* known) {
    WideChar wideKnown[16] = {};
    for (std::size_t i = 0; known[i] != 0 && i + 1 < 16; ++i) wideKnown[i] = static_cast<WideChar>(known[i]);
    return os.wcsicmp(name, wideKnown) == 0;
}

std::uint64_t clockTick() {
    Dword adjustment = 0;
    Dword increment = 0;
    Bool disabled = kFalse;
    if (!os.GetSystemTimeAdjustment(&adjustment, &increment, &disabled) || increment == 0) return kUnknownTick;
    std::uint64_t tick = std::uint64_t{increment} * kMetadataTimeUnitsPer100ns;
    return tick < kMillisecond ? kMillisecond : tick;
}

std::uint64_t latestTime(const FileMetadata& metadata) {
    return metadata.lastWrite > metadata.change ? metadata.lastWrite : metadata.change;
}

// The window for a file's times: the folder's, or a second's where both times are whole
// seconds (a file system of one-second times that its type does not tell apart).
std::uint64_t windowFor(const FileObservations& observations, const FileMetadata& metadata) {
    bool wholeSeconds = metadata.lastWrite % kSecond == 0 && metadata.change % kSecond == 0;
    std::uint64_t oneSecond = kSecond + observations.fineWindow;
    return wholeSeconds && observations.window < oneSecond ? oneSecond : observations.window;
}

// Whether the times lie safely before the moment: a change after it moves one of them.
bool safelyBefore(const FileObservations& observations, const FileMetadata& metadata, std::uint64_t moment) {
    std::uint64_t window = windowFor(observations, metadata);
    return moment > window && latestTime(metadata) < moment - window;
}

// False when the folder's path leaves no room for the record's name: the start then goes
// without a record, reading every file as it would with none.
bool recordPath(WideBuffer<kPathCapacity>& path, const WideChar* targetDirectory) {
    if (wideLength(targetDirectory) + 1 + sizeof kVerifiedRecordName > kPathCapacity) return false;
    copyWide(path, targetDirectory);
    appendWideChar(path, kPathSeparator);
    appendNarrow(path, kVerifiedRecordName);
    return true;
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
    RecordBytes record{static_cast<unsigned char*>(std::malloc(verifiedRecordLength(count))), verifiedRecordLength(count), 0, false};
    if (record.bytes == nullptr) return false;
    static unsigned char readBuffer[65536];
    bool read = os.readWholeFile(path.text, readBuffer, sizeof readBuffer, gatherRecordPart, &record) != kFalse;
    bool good = read && !record.tooLong && record.gathered == record.expected &&
                readRecordHeader(record.bytes, record.gathered, count, BuildDigest, takenAt);
    for (std::uint32_t i = 0; good && i < count; ++i) {
        RecordedFile file = readRecordEntry(record.bytes, i);
        recorded[i] = FileMetadata{file.size, file.lastWrite, file.change, file.identity, file.volume, file.attributes};
    }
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

std::uint64_t racyWindowOf(const WideChar* folder, std::uint64_t* fine) {
    std::uint64_t trailed = kTicksTrailed * clockTick();
    *fine = trailed;
    WideChar name[64] = {};
    if (!os.GetVolumeInformationW(folder, nullptr, 0, nullptr, nullptr, nullptr, name, 64)) {
        return kUnknownGranularity + trailed;
    }
    for (const FileSystemGranularity& known : kGranularities) {
        if (namesAre(name, known.name)) return known.granularity + trailed;
    }
    return kUnknownGranularity + trailed;
}

bool beginObservations(FileObservations& observations, const WideChar* targetDirectory, std::uint32_t count) {
    observations.began = metadataTimeNow();
    observations.window = racyWindowOf(targetDirectory, &observations.fineWindow);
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
    return safelyBefore(observations, recorded, observations.recordTakenAt);
}

void observeFile(FileObservations& observations, std::uint32_t position, const WideChar* path) {
    FileMetadata now{};
    observations.known[position] = os.getFileMetadata(path, &now) && isPlainFile(now) ? kSeenByCheck : kNotSeen;
    observations.metadata[position] = now;
}

void observePlacedFile(FileObservations& observations, std::uint32_t position, const WideChar* path) {
    observeFile(observations, position, path);
    if (observations.known[position] != kNotSeen) observations.known[position] = kPlacedByThisStart;
}

void observeListedFile(FileObservations& observations, std::uint32_t position, const FileMetadata& metadata) {
    observations.metadata[position] = metadata;
    observations.known[position] = kSeenByCheck;
}

void noteFoldersListed(FileObservations& observations, bool listed) { observations.listed = listed; }

// Its metadata is taken before the read, so that a change made while it is read shows in the
// record as a difference.
bool recordVouchesForFileAt(FileObservations& observations, std::uint32_t position, const WideChar* path) {
    if (!observations.listed) observeFile(observations, position, path);
    return observations.known[position] != kNotSeen &&
           recordVouchesFor(observations, position, observations.metadata[position]);
}

void noteFileReadWhole(FileObservations& observations, std::uint32_t position, bool present) {
    observations.readWhole.fetch_add(1);
    if (!present) observations.known[position] = kNotSeen;
}

void forgetObservedFile(FileObservations& observations, std::uint32_t position) {
    observations.known[position] = kNotSeen;
}

void noteArchiveDiffersFromIndex(FileObservations& observations) { observations.incomplete = true; }

std::uint64_t recordMomentWanted(const FileObservations& observations, std::uint32_t count) {
    std::uint64_t wanted = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (observations.known[i] != kPlacedByThisStart) continue;
        const FileMetadata& metadata = observations.metadata[i];
        std::uint64_t safe = latestTime(metadata) + windowFor(observations, metadata) + 1;
        if (safe > wanted) wanted = safe;
    }
    return wanted;
}

void writeVerifiedRecord(const WideChar* targetDirectory, const FileObservations& observations, std::uint32_t count,
                         std::uint64_t takenAt) {
    WideBuffer<kPathCapacity> path;
    if (BuildDigest == nullptr || !recordPath(path, targetDirectory)) return;
    std::size_t length = verifiedRecordLength(count);
    auto* bytes = static_cast<unsigned char*>(std::calloc(length, 1));
    if (bytes == nullptr) return;
    putRecordHeader(bytes, count, BuildDigest, takenAt);
    for (std::uint32_t i = 0; i < count; ++i) {
        const FileMetadata& metadata = observations.metadata[i];
        // A file this start only checked may have changed again within the window of its
        // times unseen, after the check read it: the next start reads it once more.
        bool kept = observations.known[i] == kPlacedByThisStart ||
                    (observations.known[i] == kSeenByCheck && safelyBefore(observations, metadata, observations.began));
        putRecordEntry(bytes, i, RecordedFile{kept ? metadata.attributes : kNotSeenWhole, metadata.size, metadata.lastWrite,
                                              metadata.change, metadata.identity, metadata.volume});
    }
    finishRecord(bytes, count);

    // Moved over the old record in one step: overlapping starts each see one whole record.
    writeFileWhole(targetDirectory, path.text, bytes, static_cast<Dword>(length), win::kMovefileReplaceExisting);
    std::free(bytes);
}

void writeVerifiedRecordWhileChildRuns(const WideChar* targetDirectory, const FileObservations& observations,
                                       std::uint32_t count, Handle child) {
    std::uint64_t wanted = recordMomentWanted(observations, count);
    bool childEnded = child == nullptr;
    for (std::uint64_t now = metadataTimeNow(); now < wanted; now = metadataTimeNow()) {
        std::uint64_t left = wanted - now;
        // Once the child has ended, the launcher's exit waits for the record: only a short
        // wait is worth it. A clock set back meanwhile leaves the moment far off, and the
        // record to the next start, too.
        if (childEnded && left > observations.fineWindow) break;
        if (left > kUnknownGranularity + 2 * observations.window) break;
        auto milliseconds = static_cast<Dword>((left + kMillisecond - 1) / kMillisecond);
        if (childEnded) {
            os.Sleep(milliseconds);
            continue;
        }
        Dword waited = os.WaitForSingleObject(child, milliseconds);
        if (waited == win::kWaitObject0) {
            childEnded = true;
        } else if (waited != win::kWaitTimeout) {
            os.Sleep(milliseconds);
        }
    }
    writeVerifiedRecord(targetDirectory, observations, count, metadataTimeNow());
}
