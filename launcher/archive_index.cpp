// Reading the archive's index, and checking the files it lists with several threads. Each
// thread takes the next unchecked entry from one shared counter and writes only that entry's
// verdict; the caller reads the verdicts after every thread has ended.
#include "launcher/archive_index.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "format/heap_sort.h"
#include "format/little_endian.h"
#include "launcher/archive_unpacker.h"
#include "launcher/payload_stream.h"
#include "launcher/thread_group.h"
#include "launcher/verified_record.h"
#include "support/file_checksum.h"
#include "support/wide_buffer.h"

namespace {

constexpr Dword kMostThreads = 8;

struct CheckWork {
    const WideChar* targetDirectory;
    const ArchiveIndex* index;
    unsigned char* matched;
    FileObservations* observations;  // null: judged by contents alone, nothing kept
    const std::uint32_t* judged;     // the entries to judge, in order; null: every entry
    std::uint32_t judgedCount;
    std::atomic<std::uint32_t> nextEntry;  // the first of them no thread has taken yet
    std::atomic<std::uint32_t> mismatches;
};

// The calling thread's buffer for reading files; the helpers have their own.
unsigned char CallerCheckBuffer[kCheckBufferSize];

// A file whose metadata the record vouches for is in place unread; any other is read whole.
bool judgeFile(FileObservations* observations, std::uint32_t i, const WideChar* path, std::uint32_t checksum,
               unsigned char* checkBuffer) {
    if (observations == nullptr) return fileIsPresent(path, checksum, checkBuffer);
    if (recordVouchesForFileAt(*observations, i, path)) return true;
    bool present = fileIsPresent(path, checksum, checkBuffer);
    noteFileReadWhole(*observations, i, present);
    return present;
}

void checkEntries(CheckWork* work, unsigned char* checkBuffer) {
    WideBuffer<4096> path;
    for (;;) {
        std::uint32_t taken = work->nextEntry.fetch_add(1);
        if (taken >= work->judgedCount) return;
        std::uint32_t i = work->judged != nullptr ? work->judged[taken] : taken;
        const IndexEntry& entry = work->index->entries[i];
        indexEntryPath(path, work->targetDirectory, entry);
        work->matched[i] = judgeFile(work->observations, i, path.text, entry.checksum, checkBuffer) ? 1 : 0;
        if (work->matched[i] == 0) work->mismatches.fetch_add(1);
    }
}

// One round of work on the check threads: each thread runs `work` until it finds nothing
// left to take, then the caller waits for every helper.
struct ThreadRound {
    void (*work)(void* context, unsigned char* checkBuffer);
    void* context;
    bool readsFiles;  // each thread needs a buffer of kCheckBufferSize
};

// A helper without memory for its buffer takes no work: the others do it.
Dword helpRound(void* parameter) {
    auto* round = static_cast<ThreadRound*>(parameter);
    if (!round->readsFiles) {
        round->work(round->context, nullptr);
    } else if (auto* checkBuffer = static_cast<unsigned char*>(std::malloc(kCheckBufferSize))) {
        round->work(round->context, checkBuffer);
        std::free(checkBuffer);
    }
    return 0;
}

// Up to `threads` threads, the calling one included, and no more than there are units of work.
void runRound(ThreadRound& round, Dword threads, std::uint32_t units) {
    ThreadGroup helpers;
    beginThreadGroup(helpers, helpRound, &round);
    // A helper that cannot be started leaves its share to the others.
    while (helpers.count + 1 < threads && helpers.count + 1 < kMostThreads && helpers.count + 1 < units &&
           addGroupThread(helpers)) {
    }
    round.work(round.context, CallerCheckBuffer);
    // A helper may still write into what the caller owns, which lives on its stack.
    awaitThreadGroup(helpers);
}

void checkEntriesOf(void* work, unsigned char* checkBuffer) { checkEntries(static_cast<CheckWork*>(work), checkBuffer); }

// ---- Metadata from one listing per folder ----------------------------------------------------
// The entries are put in order of their folder, then their name, so that each folder is one
// run; a thread takes a run, lists the folder once and finds each listed name in the run.

std::uint16_t unitAt(const IndexEntry& entry, std::uint32_t i) {
    return static_cast<std::uint16_t>(readLittleEndian(entry.name + 2 * i, 2));
}

// Where the entry's last component begins: its folder is what lies before, less the separator.
std::uint32_t leafStart(const IndexEntry& entry) {
    std::uint32_t start = 0;
    for (std::uint32_t i = 0; i < entry.nameUnits; ++i) {
        if (unitAt(entry, i) == '\\') start = i + 1;
    }
    return start;
}

int compareUnits(const IndexEntry& a, std::uint32_t aFrom, std::uint32_t aTo, const IndexEntry& b, std::uint32_t bFrom,
                 std::uint32_t bTo) {
    for (; aFrom < aTo && bFrom < bTo; ++aFrom, ++bFrom) {
        std::uint16_t left = unitAt(a, aFrom);
        std::uint16_t right = unitAt(b, bFrom);
        if (left != right) return left < right ? -1 : 1;
    }
    return aFrom < aTo ? 1 : bFrom < bTo ? -1 : 0;
}

struct ListingWork {
    const WideChar* targetDirectory;
    const ArchiveIndex* index;
    FileObservations* observations;
    std::uint32_t* order;       // entry positions, by folder and then by name
    std::uint32_t* leaves;      // per entry, where its last component begins
    std::uint32_t* runStarts;   // where each folder's run begins in order, and its end
    std::uint32_t runCount;
    std::atomic<std::uint32_t> nextRun;
};

int compareFolders(const ListingWork& work, std::uint32_t a, std::uint32_t b) {
    const IndexEntry& left = work.index->entries[a];
    const IndexEntry& right = work.index->entries[b];
    std::uint32_t leftEnd = work.leaves[a] > 0 ? work.leaves[a] - 1 : 0;
    std::uint32_t rightEnd = work.leaves[b] > 0 ? work.leaves[b] - 1 : 0;
    return compareUnits(left, 0, leftEnd, right, 0, rightEnd);
}

int compareEntries(const ListingWork& work, std::uint32_t a, std::uint32_t b) {
    int folders = compareFolders(work, a, b);
    if (folders != 0) return folders;
    const IndexEntry& left = work.index->entries[a];
    const IndexEntry& right = work.index->entries[b];
    return compareUnits(left, work.leaves[a], left.nameUnits, right, work.leaves[b], right.nameUnits);
}

void sortEntries(ListingWork& work) {
    heapSortOrder(work.order, work.index->count,
                  [&](std::uint32_t a, std::uint32_t b) { return compareEntries(work, a, b); });
}

struct RunListing {
    ListingWork* work;
    std::uint32_t first;
    std::uint32_t end;
};

// Finds the listed name among the run's entries (the archive's names, as the unpacker made
// them); a name the archive does not hold, or holds in other letter case, is passed over.
bool takeListedEntry(void* context, const WideChar* name, const FileMetadata& metadata) {
    auto* run = static_cast<RunListing*>(context);
    ListingWork& work = *run->work;
    std::uint32_t low = run->first;
    std::uint32_t high = run->end;
    while (low < high) {
        std::uint32_t middle = low + (high - low) / 2;
        std::uint32_t position = work.order[middle];
        const IndexEntry& entry = work.index->entries[position];
        int comparison = 0;
        std::uint32_t i = work.leaves[position];
        const WideChar* unit = name;
        for (; comparison == 0 && i < entry.nameUnits && *unit != 0; ++i, ++unit) {
            std::uint16_t ours = unitAt(entry, i);
            auto theirs = static_cast<std::uint16_t>(*unit);
            if (ours != theirs) comparison = ours < theirs ? -1 : 1;
        }
        if (comparison == 0) comparison = i < entry.nameUnits ? 1 : *unit != 0 ? -1 : 0;
        if (comparison == 0) {
            observeListedFile(*work.observations, position, metadata);
            return true;
        }
        if (comparison < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    return true;
}

void listFolders(void* context, unsigned char*) {
    auto* work = static_cast<ListingWork*>(context);
    WideBuffer<4096> folder;
    for (;;) {
        std::uint32_t run = work->nextRun.fetch_add(1);
        if (run >= work->runCount) return;
        std::uint32_t first = work->runStarts[run];
        std::uint32_t position = work->order[first];
        const IndexEntry& entry = work->index->entries[position];
        copyWide(folder, work->targetDirectory);
        if (work->leaves[position] > 0) appendWideChar(folder, kPathSeparator);
        for (std::uint32_t i = 0; i + 1 < work->leaves[position]; ++i) {
            appendWideChar(folder, unitAt(entry, i) == '\\' ? kPathSeparator : static_cast<WideChar>(unitAt(entry, i)));
        }
        RunListing listing{work, first, work->runStarts[run + 1]};
        // A folder that cannot be listed leaves its files without metadata: they are read.
        os.listFolderMetadata(folder.text, takeListedEntry, &listing);
    }
}

// Fills observations from one listing of each folder the index names. False when memory is
// short: each file's metadata is then asked for as it is checked.
bool listIndexedFolders(const WideChar* targetDirectory, const ArchiveIndex& index, FileObservations& observations,
                        Dword threads) {
    std::uint32_t count = index.count;
    auto* scratch = static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) * (3 * std::size_t{count} + 1)));
    if (scratch == nullptr) return false;
    ListingWork work{targetDirectory, &index, &observations, scratch, scratch + count, scratch + 2 * count, 0, {0}};
    for (std::uint32_t i = 0; i < count; ++i) {
        work.order[i] = i;
        work.leaves[i] = leafStart(index.entries[i]);
    }
    sortEntries(work);
    for (std::uint32_t i = 0; i < count; ++i) {
        if (i == 0 || compareFolders(work, work.order[i - 1], work.order[i]) != 0) work.runStarts[work.runCount++] = i;
    }
    work.runStarts[work.runCount] = count;
    ThreadRound round{listFolders, &work, false};
    runRound(round, threads, work.runCount);
    std::free(scratch);
    return true;
}

}  // namespace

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

namespace {

// Files the listing showed and the record vouches for are settled here, in a few
// microseconds each, so that threads are started only for files to be read: a start that the
// record vouches for whole starts none. Returns how many are left, their positions in unvouched.
std::uint32_t settleVouchedFiles(const ArchiveIndex& index, const FileObservations& observations,
                                 unsigned char* matched, std::uint32_t* unvouched) {
    std::uint32_t left = 0;
    for (std::uint32_t i = 0; i < index.count; ++i) {
        bool vouched = observations.known[i] != kNotSeen && recordVouchesFor(observations, i, observations.metadata[i]);
        matched[i] = vouched ? 1 : 0;
        if (!vouched) unvouched[left++] = i;
    }
    return left;
}

}  // namespace

bool checkIndexedFiles(const WideChar* targetDirectory, const ArchiveIndex& index, unsigned char* matched,
                       Dword threads, FileObservations* observations) {
    if (observations != nullptr && kMetadataFromFolderListing) {
        noteFoldersListed(*observations, listIndexedFolders(targetDirectory, index, *observations, threads));
    }
    CheckWork work{targetDirectory, &index, matched, observations, nullptr, index.count, {0}, {0}};
    auto* unvouched = observations != nullptr && observations->listed
                          ? static_cast<std::uint32_t*>(std::malloc(sizeof(std::uint32_t) * std::size_t{index.count}))
                          : nullptr;
    if (unvouched != nullptr) {
        work.judged = unvouched;
        work.judgedCount = settleVouchedFiles(index, *observations, matched, unvouched);
    }
    ThreadRound round{checkEntriesOf, &work, true};
    runRound(round, threads, work.judgedCount);
    std::free(unvouched);
    return work.mismatches.load() == 0;
}
