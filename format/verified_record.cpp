#include "format/verified_record.h"

#include <libdeflate.h>

#include <cstring>

#include "format/attached_container.h"
#include "format/little_endian.h"

namespace {

constexpr unsigned char kRecordMagic[4] = {'Z', 'V', 'V', 'R'};
constexpr std::uint32_t kRecordVersion = 1;
constexpr std::size_t kHeaderSize = 40;
constexpr std::size_t kEntrySize = 48;

std::uint32_t recordChecksum(const unsigned char* record, std::size_t body) {
    return static_cast<std::uint32_t>(libdeflate_crc32(0, record, body));
}

unsigned char* entryAt(unsigned char* record, std::uint32_t position) { return record + kHeaderSize + kEntrySize * position; }
const unsigned char* entryAt(const unsigned char* record, std::uint32_t position) {
    return record + kHeaderSize + kEntrySize * position;
}

}  // namespace

std::size_t verifiedRecordLength(std::uint32_t count) { return kHeaderSize + kEntrySize * std::size_t{count} + 4; }

void putRecordHeader(unsigned char* record, std::uint32_t count, const unsigned char* digest, std::uint64_t takenAt) {
    std::memcpy(record, kRecordMagic, 4);
    putLittleEndian(record + 4, kRecordVersion, 4);
    putLittleEndian(record + 8, count, 4);
    putLittleEndian(record + 12, 0, 4);
    std::memcpy(record + 16, digest, kBuildDigestSize);
    putLittleEndian(record + 32, takenAt, 8);
}

void putRecordEntry(unsigned char* record, std::uint32_t position, const RecordedFile& file) {
    unsigned char* entry = entryAt(record, position);
    putLittleEndian(entry, position, 4);
    putLittleEndian(entry + 4, file.attributes, 4);
    putLittleEndian(entry + 8, file.size, 8);
    putLittleEndian(entry + 16, file.lastWrite, 8);
    putLittleEndian(entry + 24, file.change, 8);
    putLittleEndian(entry + 32, file.identity, 8);
    putLittleEndian(entry + 40, file.volume, 8);
}

void finishRecord(unsigned char* record, std::uint32_t count) {
    std::size_t body = verifiedRecordLength(count) - 4;
    putLittleEndian(record + body, recordChecksum(record, body), 4);
}

bool readRecordHeader(const unsigned char* record, std::size_t length, std::uint32_t count,
                      const unsigned char* digest, std::uint64_t& takenAt) {
    if (length != verifiedRecordLength(count)) return false;
    std::size_t body = length - 4;
    bool good = std::memcmp(record, kRecordMagic, 4) == 0 && readLittleEndian(record + 4, 4) == kRecordVersion &&
                readLittleEndian(record + 8, 4) == count && std::memcmp(record + 16, digest, kBuildDigestSize) == 0 &&
                recordChecksum(record, body) == readLittleEndian(record + body, 4);
    for (std::uint32_t i = 0; good && i < count; ++i) good = readLittleEndian(entryAt(record, i), 4) == i;
    if (good) takenAt = readLittleEndian(record + 32, 8);
    return good;
}

RecordedFile readRecordEntry(const unsigned char* record, std::uint32_t position) {
    const unsigned char* entry = entryAt(record, position);
    RecordedFile file{};
    file.attributes = static_cast<std::uint32_t>(readLittleEndian(entry + 4, 4));
    file.size = readLittleEndian(entry + 8, 8);
    file.lastWrite = readLittleEndian(entry + 16, 8);
    file.change = readLittleEndian(entry + 24, 8);
    file.identity = readLittleEndian(entry + 32, 8);
    file.volume = readLittleEndian(entry + 40, 8);
    return file;
}
