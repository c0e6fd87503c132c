// The bytes of the record a start keeps of what it verified (launcher/verified_record.h says
// what it means and when it is written).
//
// Layout (little-endian): magic "ZVVR", version (4 bytes, 1), entry count (4), zero (4), the
// build's digest (kBuildDigestSize, 16), the moment the record was taken (8, in the time units
// of the files' times); then per archive entry, in index order: its position (4), attributes
// (4), size, last write, change, identity, volume (8 each); then the CRC-32 of every byte
// before it (4).
//
// Pure: no system calls, no memory of its own.
#pragma once

#include <cstddef>
#include <cstdint>

// One file as the record holds it.
struct RecordedFile {
    std::uint32_t attributes;
    std::uint64_t size;
    std::uint64_t lastWrite;
    std::uint64_t change;
    std::uint64_t identity;
    std::uint64_t volume;
};

// The length of a record of `count` entries.
std::size_t verifiedRecordLength(std::uint32_t count);

// ---- Writing, into verifiedRecordLength(count) bytes ----
void putRecordHeader(unsigned char* record, std::uint32_t count, const unsigned char* digest, std::uint64_t takenAt);
void putRecordEntry(unsigned char* record, std::uint32_t position, const RecordedFile& file);
// Ends the record with its checksum, once every entry is in place.
void finishRecord(unsigned char* record, std::uint32_t count);

// ---- Reading ----
// True when the record is whole and is this build's for `count` entries: its length, magic,
// version, count, digest, checksum and every entry's position. Its moment is then in takenAt.
bool readRecordHeader(const unsigned char* record, std::size_t length, std::uint32_t count,
                      const unsigned char* digest, std::uint64_t& takenAt);
// Entry `position` of a record readRecordHeader accepted.
RecordedFile readRecordEntry(const unsigned char* record, std::uint32_t position);
