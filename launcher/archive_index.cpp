// Reading the archive's index, and checking the files it lists with several threads. Each
// thread takes the next unchecked entry from one shared counter and writes only that entry's
// verdict; the caller reads the verdicts after every thread has ended.
#include "launcher/archive_index.h"

#include <libdeflate.h>

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "launcher/archive_unpacker.h"
#include "launcher/little_endian.h"
#include "launcher/payload_stream.h"
#include "launcher/thread_end.h"
#include "support/archive_name.h"
#include "support/file_checksum.h"
#include "support/wide_buffer.h"

namespace {

constexpr std::size_t kHeaderSize = 16;
constexpr std::size_t kEntryFixedSize = 14;
constexpr Dword kMostThreads = 8;

struct CheckWork {
    const WideChar* targetDirectory;
    const ArchiveIndex* index;
    unsigned char* matched;
    std::atomic<std::uint32_t> nextEntry;  // the first entry no thread has taken yet
    std::atomic<std::uint32_t> mismatches;
    std::atomic<Dword> helpersEnded;  // the helpers' last act
};

// The calling thread's buffer for reading files; the helpers have their own.
unsigned char CallerCheckBuffer[kCheckBufferSize];

void checkEntries(CheckWork* work, unsigned char* checkBuffer) {
    WideBuffer<4096> path;
    for (;;) {
        std::uint32_t i = work->nextEntry.fetch_add(1);
        if (i >= work->index->count) return;
        const IndexEntry& entry = work->index->entries[i];
        indexEntryPath(path, work->targetDirectory, entry);
        work->matched[i] = fileIsPresent(path.text, entry.checksum, checkBuffer) ? 1 : 0;
        if (work->matched[i] == 0) work->mismatches.fetch_add(1);
    }
}

// A helper without memory for its buffer takes no entries: the others check them.
Dword helpCheckEntries(void* parameter) {
    auto* work = static_cast<CheckWork*>(parameter);
    if (auto* checkBuffer = static_cast<unsigned char*>(std::malloc(kCheckBufferSize))) {
        checkEntries(work, checkBuffer);
        std::free(checkBuffer);
    }
    work->helpersEnded.fetch_add(1);
    return 0;
}

// The name rule the unpacker holds the archive's names to: a file the index names is looked
// at only where the unpacker could have placed it.
bool nameIsGood(const IndexEntry& entry) {
    WideChar name[kEntryNameCapacity];
    copyIndexName(entry, name);
    return archiveNameProblem(name, entry.nameUnits) == nullptr;
}

}  // namespace

bool readArchiveIndex(const unsigned char* bytes, std::uint64_t length, ArchiveIndex& index) {
    index = ArchiveIndex{0, nullptr};
    if (bytes == nullptr || length < kHeaderSize + 4 || std::memcmp(bytes, kIndexMagic, 4) != 0) return false;
    std::uint64_t body = length - 4;
    if (libdeflate_crc32(0, bytes, static_cast<std::size_t>(body)) != readLittleEndian(bytes + body, 4)) return false;
    if (readLittleEndian(bytes + 4, 4) != kIndexVersion) return false;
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
        if (entry.nameUnits == 0 || entry.nameUnits >= kEntryNameCapacity || at > body || !nameIsGood(entry)) {
            at = body + 1;
            break;
        }
    }
    if (at != body) {
        std::free(entries);
        return false;
    }
    index = ArchiveIndex{count, entries};
    return true;
}

// Both hold the name as UTF-16LE, and the archive its terminator after it.
bool indexNamesTheFirstEntry(const ArchiveIndex& index, const unsigned char* block, std::uint64_t length) {
    if (index.count == 0) return false;
    std::size_t nameBytes = 2 * std::size_t{index.entries[0].nameUnits};
    std::size_t decoded = 0;
    const unsigned char* start = decodeArchiveStart(block, length, nameBytes + 2, &decoded);
    return decoded >= nameBytes + 2 && std::memcmp(start, index.entries[0].name, nameBytes) == 0 &&
           start[nameBytes] == 0 && start[nameBytes + 1] == 0;
}

void copyIndexName(const IndexEntry& entry, WideChar* name) {
    for (std::uint16_t unit = 0; unit < entry.nameUnits; ++unit) {
        name[unit] = static_cast<WideChar>(readLittleEndian(entry.name + 2 * unit, 2));
    }
    name[entry.nameUnits] = 0;
}

void indexEntryPath(WideBuffer<4096>& path, const WideChar* targetDirectory, const IndexEntry& entry) {
    WideChar name[kEntryNameCapacity];
    copyIndexName(entry, name);
    joinEntryPath(path, targetDirectory, name);
}

Dword indexCheckThreads() {
    Dword processors = os.GetActiveProcessorCount(win::kAllProcessorGroups);
    return processors < kMostThreads ? processors : kMostThreads;
}

std::uint64_t indexedArchiveLength(const ArchiveIndex& index) {
    if (index.count == 0) return 0;
    std::uint64_t length = 2;
    for (std::uint32_t i = 0; i < index.count; ++i) {
        std::uint64_t entryLength = 2 * (std::uint64_t{index.entries[i].nameUnits} + 1) + 12;
        if (index.entries[i].size > ~std::uint64_t{0} - entryLength - length) return 0;
        length += entryLength + index.entries[i].size;
    }
    return length;
}

bool checkIndexedFiles(const WideChar* targetDirectory, const ArchiveIndex& index, unsigned char* matched,
                       Dword threads) {
    CheckWork work{targetDirectory, &index, matched, {0}, {0}, {0}};
    Handle helpers[kMostThreads] = {};
    Dword started = 0;
    // A helper that cannot be started leaves its share to the others.
    for (; started + 1 < threads && started + 1 < kMostThreads && started + 1 < index.count; ++started) {
        helpers[started] = os.CreateThread(nullptr, 256 * 1024, helpCheckEntries, &work, 0, nullptr);
        if (helpers[started] == nullptr) break;
    }
    checkEntries(&work, CallerCheckBuffer);
    // A helper may still write its verdicts into work, which lives on this stack.
    for (Dword i = 0; i < started; ++i) awaitThreadEnd(helpers[i], work.helpersEnded, started);
    return work.mismatches.load() == 0;
}
