// Reading the archive's index in place, and its own checksum.
#include "format/archive_index.h"

#include <libdeflate.h>

#include <cstdlib>
#include <cstring>

#include "format/archive_entry.h"
#include "format/archive_name.h"
#include "format/little_endian.h"

namespace {

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kEntryFixedSize = 14;
constexpr std::size_t kFrameSize = 20;

// The name rule the unpacker holds the archive's names to: a file the index names is looked
// at only where the unpacker could have placed it.
bool nameIsGood(const IndexEntry& entry) {
    char16_t name[kMostArchiveNameUnits + 1];
    if (entry.nameUnits > kMostArchiveNameUnits) return false;
    for (std::uint16_t unit = 0; unit < entry.nameUnits; ++unit) {
        name[unit] = static_cast<char16_t>(readLittleEndian(entry.name + 2 * unit, 2));
    }
    return archiveNameProblem(name, entry.nameUnits) == nullptr;
}

// The whole-tree rule: an index that breaks it names files the unpacker would refuse to
// place. False too when memory is short, and the index is passed over.
bool treeIsGood(const IndexEntry* entries, std::uint32_t count, bool caseless) {
    auto* names = static_cast<TreeName*>(std::malloc((sizeof(TreeName) + 2 * sizeof(std::uint32_t)) * std::size_t{count}));
    if (names == nullptr) return false;
    auto* order = reinterpret_cast<std::uint32_t*>(names + count);
    for (std::uint32_t i = 0; i < count; ++i) names[i] = TreeName{entries[i].name, entries[i].nameUnits};
    std::uint32_t offender = 0;
    bool good = archiveTreeProblem(names, count, caseless, order, offender) == nullptr;
    std::free(names);
    return good;
}

// The frame table of a version 2 index, from `at` to the index's body end, into room made
// after the entries (which may move with it). The table must follow the archive: the first
// frame at its start, each later one further on in the block and the archive, inside the entry
// it names.
bool readFrameTable(const unsigned char* bytes, std::uint64_t at, std::uint64_t body, IndexEntry*& entries,
                    std::uint32_t count, IndexFrame*& frames, std::uint32_t& frameCount) {
    if (body - at < 4) return false;
    frameCount = static_cast<std::uint32_t>(readLittleEndian(bytes + at, 4));
    at += 4;
    if (frameCount < 2 || frameCount > kMostIndexFrames || (body - at) != std::uint64_t{frameCount} * kFrameSize) return false;
    auto* grown = static_cast<IndexEntry*>(std::realloc(entries, sizeof(IndexEntry) * count + sizeof(IndexFrame) * frameCount));
    if (grown == nullptr) return false;
    entries = grown;
    frames = reinterpret_cast<IndexFrame*>(entries + count);
    // The entry the walk stands in, and where it starts and ends in the archive.
    std::uint32_t entry = 0;
    std::uint64_t entryStart = 0;
    std::uint64_t entryEnd = entryHeaderLength(entries[0].nameUnits) + entries[0].size;
    for (std::uint32_t i = 0; i < frameCount; ++i, at += kFrameSize) {
        IndexFrame& frame = frames[i];
        frame.blockOffset = readLittleEndian(bytes + at, 8);
        frame.archiveOffset = readLittleEndian(bytes + at + 8, 8);
        frame.firstEntry = static_cast<std::uint32_t>(readLittleEndian(bytes + at + 16, 4));
        if (i == 0 ? frame.firstEntry != 0 || frame.archiveOffset != 0
                   : frame.archiveOffset <= frames[i - 1].archiveOffset || frame.blockOffset <= frames[i - 1].blockOffset) {
            return false;
        }
        if (frame.firstEntry >= count || frame.firstEntry < entry) return false;
        for (; entry < frame.firstEntry; ++entry) {
            std::uint64_t next = entryHeaderLength(entries[entry + 1].nameUnits) + entries[entry + 1].size;
            if (next < entries[entry + 1].size || entryEnd + next < entryEnd) return false;
            entryStart = entryEnd;
            entryEnd += next;
        }
        if (frame.archiveOffset < entryStart || frame.archiveOffset >= entryEnd) return false;
    }
    return true;
}

}  // namespace

std::uint32_t indexChecksum(const unsigned char* bytes, std::uint64_t length) {
    return static_cast<std::uint32_t>(libdeflate_crc32(0, bytes, static_cast<std::size_t>(length)));
}

bool readArchiveIndex(const unsigned char* bytes, std::uint64_t length, ArchiveIndex& index, bool caseless) {
    index = ArchiveIndex{0, nullptr, 0, nullptr};
    if (bytes == nullptr || length < kHeaderSize + 4 || std::memcmp(bytes, kIndexMagic, 4) != 0) return false;
    std::uint64_t body = length - 4;
    if (indexChecksum(bytes, body) != readLittleEndian(bytes + body, 4)) return false;
    auto version = static_cast<std::uint32_t>(readLittleEndian(bytes + 4, 4));
    if (version != kIndexVersion && version != kFramedIndexVersion) return false;
    auto count = static_cast<std::uint32_t>(readLittleEndian(bytes + 8, 4));
    if (count == 0 || count > body / kEntryFixedSize) return false;
    auto* entries = static_cast<IndexEntry*>(std::malloc(sizeof(IndexEntry) * count));
    if (entries == nullptr) return false;
    std::uint64_t at = kHeaderSize;
    for (std::uint32_t i = 0; i < count; ++i) {
        // Fewer entries than counted: the entries left over would be read unset.
        if (body - at < kEntryFixedSize) {
            at = body + 1;
            break;
        }
        IndexEntry& entry = entries[i];
        entry.size = readLittleEndian(bytes + at, 8);
        entry.checksum = static_cast<std::uint32_t>(readLittleEndian(bytes + at + 8, 4));
        entry.nameUnits = static_cast<std::uint16_t>(readLittleEndian(bytes + at + 12, 2));
        entry.name = bytes + at + kEntryFixedSize;
        at += kEntryFixedSize + 2u * entry.nameUnits;
        if (entry.nameUnits == 0 || entry.nameUnits > kMostArchiveNameUnits || at > body || !nameIsGood(entry)) {
            at = body + 1;
            break;
        }
    }
    IndexFrame* frames = nullptr;
    std::uint32_t frameCount = 0;
    bool tableIsGood = version == kIndexVersion ? at == body : at <= body && readFrameTable(bytes, at, body, entries, count, frames, frameCount);
    if (!tableIsGood || !treeIsGood(entries, count, caseless)) {
        std::free(entries);
        return false;
    }
    index = ArchiveIndex{count, entries, frameCount, frames};
    return true;
}

std::uint64_t indexedArchiveLength(const ArchiveIndex& index) {
    if (index.count == 0) return 0;
    std::uint64_t length = kArchiveEndMarkerSize;
    for (std::uint32_t i = 0; i < index.count; ++i) {
        std::uint64_t entryLength = entryHeaderLength(index.entries[i].nameUnits);
        if (entryLength > ~std::uint64_t{0} - length || index.entries[i].size > ~std::uint64_t{0} - length - entryLength) return 0;
        length += entryLength + index.entries[i].size;
    }
    return length;
}

std::uint32_t frameHolding(const IndexFrame* frames, std::uint32_t frameCount, std::uint64_t offset) {
    std::uint32_t low = 0;
    std::uint32_t high = frameCount;
    while (high - low > 1) {
        std::uint32_t middle = low + (high - low) / 2;
        (frames[middle].archiveOffset <= offset ? low : high) = middle;
    }
    return low;
}
