// Putting a written file in place, on the writer's thread or on closing threads beside it.
#include "launcher/file_placement.h"

#include <atomic>
#include <cstdlib>
#include <cstring>

#include "format/own_files.h"
#include "launcher/thread_end.h"
#include "launcher/thread_group.h"
#include "launcher/verified_record.h"
#include "support/file_checksum.h"
#include "support/folder_safety.h"

std::uint32_t ClosingThreadsAfter = 100;
bool ClosingThreadsAllowed = true;
std::uint32_t SlowCloseMicroseconds = 500;

namespace {

// Windows keeps a file in use from being replaced. A plain move over it (MoveFileExW) fails
// while anyone has it open, even with delete sharing: the name it would replace stays until
// the last handle is closed. A rename of POSIX semantics (replaceByRename) replaces a file
// held with delete sharing (another start's check, some scanners), but not a running program
// or a library it loaded, nor a file held without delete sharing (most programs, a scanner
// reading a file just closed, for as long as a large library takes to read). So the move is
// tried again, with pauses growing from the first to the longest, until about
// kMoveWaitMilliseconds have passed.
constexpr Dword kFirstMovePauseMilliseconds = 10;
constexpr Dword kLongestMovePauseMilliseconds = 1000;
constexpr Dword kMoveWaitMilliseconds = 30000;

constexpr Dword kLeastClosingThreads = 4;
constexpr Dword kMostClosingThreads = 16;
static_assert(kMostClosingThreads <= kMostGroupThreads, "every closing thread has its place in the group");
constexpr Dword kWaitStepMilliseconds = 100;
constexpr std::size_t kWholeFilePathCapacity = 4096;

// Set when the start is ending after a failure: a refused move is not waited out.
std::atomic<bool> Abandoning{false};

// The contents of what lies under a name, read only when a first move found something there.
struct CheckBuffer {
    unsigned char* bytes = nullptr;
    ~CheckBuffer() { std::free(bytes); }
    bool holdsRightFile(const WideChar* path, std::uint32_t checksum) {
        if (bytes == nullptr) bytes = static_cast<unsigned char*>(std::malloc(kCheckBufferSize));
        return bytes != nullptr && fileIsPresent(path, checksum, bytes);
    }
};

// Counts of the close clock in a second, read once per start; 0 when it cannot be read.
std::int64_t CloseClockFrequency = 0;

// Closes the file, timing the close: a clock that cannot be read times it as slow, so that a
// machine that hides its clock keeps the closing threads.
bool closeTimed(WrittenFile& file) {
    std::int64_t before = 0;
    std::int64_t after = 0;
    bool timed = CloseClockFrequency > 0 && os.QueryPerformanceCounter(&before);
    bool closed = os.CloseHandle(file.handle) != kFalse;
    timed = timed && os.QueryPerformanceCounter(&after) && after >= before;
    std::int64_t microseconds = timed ? (after - before) * 1000000 / CloseClockFrequency : INT64_MAX;
    file.closeMicroseconds = microseconds > UINT32_MAX ? UINT32_MAX : static_cast<std::uint32_t>(microseconds);
    return closed;
}

// Threads write files only where the machine has a processor to spare for them; the files of
// frames decoded side by side on a machine of two as well. There the frames' two decoders, the
// writer and the threads take turns, and a first start of the bench's small files took 0.90 x
// the time of one frame's, against 1.03 x with the writer writing (2 processors, 21 starts each,
// interleaved).
bool ProcessorsForWriting = false;
bool ProcessorsForWritingFrames = false;

// The writer's last kTimedCloses close times, oldest overwritten first.
constexpr std::uint32_t kTimedCloses = 8;
std::uint32_t WriterCloseMicroseconds[kTimedCloses];
std::uint32_t WriterClosesTimed = 0;

bool isFolder(const WideChar* path) {
    FileMetadata metadata{};
    return os.getFileMetadata(path, &metadata) && (metadata.attributes & win::kFileAttributeDirectory) != 0;
}

// What the record keeps of an entry this start wrote: a file it put in place is seen as it
// lies now; one found right after another start's move was read before it was seen, so a
// change between the two could pass unseen, and it is left for the next start to read.
Placement observed(const WrittenFile& file, Placement placement) {
    if (file.observations == nullptr) return placement;
    if (placement == Placement::Placed) {
        observePlacedFile(*file.observations, file.position, file.path.text);
    } else {
        forgetObservedFile(*file.observations, file.position);
    }
    return placement;
}

}  // namespace

void forgetWriterCloses() {
    WriterClosesTimed = 0;
    ProcessorsForWriting = processorsToSpare();
    ProcessorsForWritingFrames = ProcessorsForWriting || os.GetActiveProcessorCount(win::kAllProcessorGroups) >= 2;
    if (!os.QueryPerformanceFrequency(&CloseClockFrequency)) CloseClockFrequency = 0;
}

void noteWriterClose(const WrittenFile& file) {
    WriterCloseMicroseconds[WriterClosesTimed++ % kTimedCloses] = file.closeMicroseconds;
}

namespace {

// Most of the closes timed, once there are a few, so that a close during which the system ran
// another thread for a while does not count for a scanner; the writer's and the threads' alike.
bool mostClosesSlow(std::uint32_t slow, std::uint32_t timed) {
    if (SlowCloseMicroseconds == 0) return true;
    return timed >= kTimedCloses && slow * 2 > timed;
}

}  // namespace

bool writerClosesAreSlow() {
    if (WriterClosesTimed < kTimedCloses) return mostClosesSlow(0, WriterClosesTimed);
    std::uint32_t slow = 0;
    for (std::uint32_t microseconds : WriterCloseMicroseconds) slow += microseconds >= SlowCloseMicroseconds ? 1 : 0;
    return mostClosesSlow(slow, kTimedCloses);
}

void buildTemporaryPath(TemporaryPath& temporary, const WideChar* path, std::uint32_t slot) {
    copyWide(temporary, path);
    std::size_t cut = wideLength(temporary.text);
    while (cut > 0 && temporary.text[cut - 1] != kPathSeparator) --cut;
    temporary.text[cut] = 0;
    char name[kTemporaryNameCapacity];
    temporaryName(name, TemporaryKind::ArchiveFile, os.GetCurrentProcessId(), slot);
    // ASCII, unit for unit: the path is built again after the file is written, where nothing
    // may fail.
    for (const char* unit = name; *unit != 0; ++unit) appendWideChar(temporary, static_cast<WideChar>(*unit));
}

namespace {

// Delete sharing: a temporary whose handle could not be closed can still be removed.
Handle createTemporaryFile(const WideChar* temporary) {
    return os.CreateFileW(temporary, win::kGenericWrite, win::kFileShareWrite | win::kFileShareDelete, nullptr,
                          win::kCreateAlways, 0, nullptr);
}

}  // namespace

Handle openFileToWrite(WrittenFile& file, TemporaryPath& temporary) {
    file.underItsName = targetFolderMadeByThisStart();
    if (file.underItsName) {
        // Read sharing: a start that comes meanwhile reads it, finds it wrong and replaces it,
        // rather than waiting for it to be closed.
        Handle handle = os.CreateFileW(file.path.text, win::kGenericWrite,
                                       win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete, nullptr,
                                       win::kCreateNew, 0, nullptr);
        if (handle != kInvalidHandle || os.GetLastError() != win::kErrorFileExists) return handle;
        file.underItsName = false;
    }
    buildTemporaryPath(temporary, file.path.text, file.slot);
    return createTemporaryFile(temporary.text);
}

const WideChar* pathBeingWritten(const WrittenFile& file, const TemporaryPath& temporary) {
    return file.underItsName ? file.path.text : temporary.text;
}

namespace {

// Wine reports a write that a full disk took only part of as done, with the count it took.
// The rest is written again; a write that takes nothing is a full disk.
bool writeBytesFrom(Handle file, const std::uint64_t* offset, const unsigned char* bytes, std::uint64_t count, Dword* error) {
    constexpr Dword kLargestWrite = Dword{1} << 30;
    WriteOffset at;
    std::uint64_t position = offset != nullptr ? *offset : 0;
    while (count > 0) {
        Dword asked = count < kLargestWrite ? static_cast<Dword>(count) : kLargestWrite;
        Dword written = 0;
        at.offset = static_cast<Dword>(position);
        at.offsetHigh = static_cast<Dword>(position >> 32);
        if (!os.WriteFile(file, bytes, asked, &written, offset != nullptr ? &at : nullptr)) {
            *error = os.GetLastError();
            return false;
        }
        if (written == 0 || written > asked) {
            *error = win::kErrorDiskFull;
            return false;
        }
        bytes += written;
        count -= written;
        position += written;
    }
    return true;
}

}  // namespace

bool writeBytes(Handle file, const unsigned char* bytes, std::uint64_t count, Dword* error) {
    return writeBytesFrom(file, nullptr, bytes, count, error);
}

bool writeBytesAt(Handle file, std::uint64_t offset, const unsigned char* bytes, std::uint64_t count, Dword* error) {
    return writeBytesFrom(file, &offset, bytes, count, error);
}

// A file that cannot be closed may not be whole on disk, and stays open for writing, which
// keeps the application from reading it: it is not put in place.
//
// Another start may have put the same file in place while this one wrote it, and that
// start's application may be reading it: replacing it would refuse the file to any opener
// that does not share delete access (most programs, on Windows) for the moment of the move.
// So the first move replaces nothing; only a file found at the final name is looked at, and
// only a wrong one is replaced. A first start, alone in a folder it made, makes no move.
Placement placeWrittenFile(WrittenFile& file, Dword* systemError, void (*whilePaused)()) {
    TemporaryPath temporary;
    if (!file.underItsName) buildTemporaryPath(temporary, file.path.text, file.slot);
    if (!closeTimed(file)) {
        *systemError = os.GetLastError();
        os.DeleteFileW(pathBeingWritten(file, temporary));
        return Placement::CloseFailed;
    }
    if (file.underItsName) return observed(file, Placement::Placed);
    const WideChar* path = file.path.text;
    if (os.MoveFileExW(temporary.text, path, 0)) return observed(file, Placement::Placed);
    CheckBuffer check;
    Dword waited = 0;
    Dword pause = kFirstMovePauseMilliseconds;
    for (bool firstTry = true; !check.holdsRightFile(path, file.checksum); firstTry = false) {
        if (os.replaceByRename(temporary.text, path)) return observed(file, Placement::Placed);
        if (check.holdsRightFile(path, file.checksum)) break;
        // An empty folder in the file's place holds nothing to lose and goes; one that holds
        // anything stays, and the file is reported as not written.
        if (firstTry && os.RemoveDirectoryW(path)) continue;
        if (waited >= kMoveWaitMilliseconds || Abandoning.load() || isFolder(path)) {
            os.DeleteFileW(temporary.text);
            return Placement::MoveRefused;
        }
        os.Sleep(pause);
        waited += pause;
        if (whilePaused != nullptr) whilePaused();
        pause = pause * 2 < kLongestMovePauseMilliseconds ? pause * 2 : kLongestMovePauseMilliseconds;
    }
    os.DeleteFileW(temporary.text);
    return observed(file, Placement::FoundInPlace);
}

bool writeFileWhole(const WideChar* folder, const WideChar* path, const void* bytes, Dword length, Dword moveFlags) {
    char name[kTemporaryNameCapacity];
    temporaryName(name, TemporaryKind::WholeFile, os.GetCurrentProcessId());
    // A folder whose path leaves no room for the name goes without the file.
    if (wideLength(folder) + 1 + std::strlen(name) + 1 > kWholeFilePathCapacity) return false;
    WideBuffer<kWholeFilePathCapacity> partial;
    copyWide(partial, folder);
    appendWideChar(partial, kPathSeparator);
    appendNarrow(partial, name);
    Handle file = os.CreateFileW(partial.text, win::kGenericWrite, win::kFileShareWrite | win::kFileShareDelete, nullptr,
                                 win::kCreateAlways, 0, nullptr);
    if (file == kInvalidHandle) return false;
    Dword written = 0;
    bool whole = os.WriteFile(file, bytes, length, &written, nullptr) && written == length;
    whole = os.CloseHandle(file) && whole;
    if (whole && os.MoveFileExW(partial.text, path, moveFlags)) return true;
    os.DeleteFileW(partial.text);
    return false;
}

// ---- The closing threads ----
//
// The writer takes a free file, writes it and queues it; a closing thread takes it from the
// queue, places it and frees it. Two semaphores count free and queued files; the lists
// themselves change under a semaphore of one.
namespace {

struct ClosingThreads {
    bool running;
    // Told to end after a start whose files were all placed, and not waited for then: they
    // only wake and end, which the child's start need not wait for. The next start of the
    // pool waits for them and closes the semaphores they used.
    bool ending;
    // kFilesInFlight of them, allocated by the first start of the pool and kept for the next
    // rather than freed: unmapping their megabyte took a tenth of a millisecond before the
    // child could start. Not a static array, whose zeroing at every start would cost a start
    // that writes nothing as much.
    WrittenFile* files;
    std::uint32_t freeFiles[kFilesInFlight];
    std::uint32_t freeCount;
    std::uint32_t queued[kFilesInFlight];
    std::uint32_t queueStart;
    std::uint32_t queueCount;
    std::uint32_t writerHolds;  // the writer's own: taken, not yet handed over or given back
    Handle lock;
    Handle filesFree;
    Handle filesQueued;
    ThreadGroup threads;
    Dword threadsWanted;  // as many as the processors allow, once closes prove slow
    // The threads' closes, timed as the writer's are.
    std::atomic<std::uint32_t> closesTimed;
    std::atomic<std::uint32_t> closesSlow;
    std::atomic<bool> stopping;
    std::atomic<bool> failed;
    std::atomic<std::uint64_t> bytesPlaced;
    // The failure of the first file in the archive among those that failed, under the lock.
    Placement failure;
    Dword systemError;
    std::uint32_t failedPosition;
    WideBuffer<4096> failedPath;
} Pool;

// Waits on a semaphore of the pool's own never fail on a working system; one that does is
// tried again a while before the start gives up, rather than going on with a count that lies.
constexpr int kSemaphoreTries = 1000;

// Takes one from the semaphore, running whileWaiting at each step of the wait.
void awaitOne(Handle semaphore, void (*whileWaiting)()) {
    for (int failures = 0;;) {
        Dword result = os.WaitForSingleObject(semaphore, kWaitStepMilliseconds);
        if (result == win::kWaitObject0) return;
        if (result == win::kWaitTimeout) {
            if (whileWaiting != nullptr) whileWaiting();
            continue;
        }
        if (++failures == kSemaphoreTries) std::abort();
        os.Sleep(1);
    }
}
void releaseOne(Handle semaphore) {
    for (int failures = 0; !os.ReleaseSemaphore(semaphore, 1, nullptr);) {
        if (++failures == kSemaphoreTries) std::abort();
        os.Sleep(1);
    }
}

void takeLock() { awaitOne(Pool.lock, nullptr); }
void releaseLock() { releaseOne(Pool.lock); }

// Files fail side by side (a full disk, a folder in the way of all of them): the one reported
// is the first in the archive, as a start without the threads would report it.
void noteFailure(const WrittenFile& file, Placement placement, Dword systemError) {
    takeLock();
    if (!Pool.failed.load() || file.position < Pool.failedPosition) {
        Pool.failure = placement;
        Pool.systemError = systemError;
        Pool.failedPosition = file.position;
        copyWide(Pool.failedPath, file.path.text);
        Pool.failed.store(true);
    }
    releaseLock();
}

// A file whose contents the writer left in the decoded archive. Once the start is ending
// after a failure, one not yet begun is dropped: nothing of it is on disk.
Placement writeAndPlace(WrittenFile& file, Dword* systemError) {
    if (Abandoning.load()) return Placement::Dropped;
    TemporaryPath temporary;
    file.handle = openFileToWrite(file, temporary);
    if (file.handle == kInvalidHandle) return Placement::OpenFailed;
    if (!writeBytes(file.handle, file.contents, file.size, systemError)) {
        os.CloseHandle(file.handle);
        os.DeleteFileW(pathBeingWritten(file, temporary));
        return Placement::WriteFailed;
    }
    Placement placement = placeWrittenFile(file, systemError, nullptr);
    Pool.bytesPlaced.fetch_add(file.size);
    return placement;
}

// A file that reached its close counts; one that failed or was dropped before has none.
void noteThreadClose(const WrittenFile& file, Placement placement) {
    if (placement == Placement::OpenFailed || placement == Placement::WriteFailed || placement == Placement::Dropped) {
        return;
    }
    Pool.closesTimed.fetch_add(1);
    if (file.closeMicroseconds >= SlowCloseMicroseconds) Pool.closesSlow.fetch_add(1);
}

bool threadClosesAreSlow() { return mostClosesSlow(Pool.closesSlow.load(), Pool.closesTimed.load()); }

Dword closeQueuedFiles(void*) {
    for (;;) {
        awaitOne(Pool.filesQueued, nullptr);
        takeLock();
        if (Pool.queueCount == 0) {
            releaseLock();
            // Woken only to end: every file handed over has been placed.
            if (Pool.stopping.load()) break;
            continue;
        }
        std::uint32_t slot = Pool.queued[Pool.queueStart];
        Pool.queueStart = (Pool.queueStart + 1) % kFilesInFlight;
        --Pool.queueCount;
        releaseLock();

        WrittenFile& file = Pool.files[slot];
        Dword systemError = 0;
        Placement placement = file.contents != nullptr ? writeAndPlace(file, &systemError)
                                                       : placeWrittenFile(file, &systemError, nullptr);
        noteThreadClose(file, placement);
        if (placement != Placement::Placed && placement != Placement::FoundInPlace && placement != Placement::Dropped) {
            noteFailure(file, placement, systemError);
        }
        takeLock();
        Pool.freeFiles[Pool.freeCount++] = slot;
        releaseLock();
        releaseOne(Pool.filesFree);
    }
    return 0;
}

void releasePool() {
    for (Handle semaphore : {Pool.lock, Pool.filesFree, Pool.filesQueued}) {
        if (semaphore != nullptr) os.CloseHandle(semaphore);
    }
    Pool.running = false;
    Pool.ending = false;
}

void awaitThreadsAndReleasePool() {
    awaitThreadGroup(Pool.threads);
    releasePool();
}

void addClosingThreads(Dword count) {
    while (Pool.threads.count < count && addGroupThread(Pool.threads)) {
    }
}

}  // namespace

bool startClosingThreads(bool closesAreSlow) {
    if (Pool.ending) awaitThreadsAndReleasePool();
    if (Pool.files == nullptr) Pool.files = static_cast<WrittenFile*>(std::calloc(kFilesInFlight, sizeof(WrittenFile)));
    if (Pool.files == nullptr) return false;
    Pool.lock = os.CreateSemaphoreW(nullptr, 1, 1, nullptr);
    Pool.filesFree = os.CreateSemaphoreW(nullptr, kFilesInFlight, kFilesInFlight, nullptr);
    Pool.filesQueued = os.CreateSemaphoreW(nullptr, 0, kFilesInFlight + kMostClosingThreads, nullptr);
    Pool.running = true;
    if (Pool.lock == nullptr || Pool.filesFree == nullptr || Pool.filesQueued == nullptr) {
        releasePool();
        return false;
    }
    for (std::uint32_t slot = 0; slot < kFilesInFlight; ++slot) Pool.freeFiles[slot] = slot;
    Pool.freeCount = kFilesInFlight;
    Pool.queueStart = Pool.queueCount = 0;
    Pool.writerHolds = 0;
    Pool.stopping.store(false);
    Pool.failed.store(false);
    Pool.bytesPlaced.store(0);
    Pool.closesTimed.store(0);
    Pool.closesSlow.store(0);
    Abandoning.store(false);

    Dword wanted = os.GetActiveProcessorCount(win::kAllProcessorGroups);
    if (wanted < kLeastClosingThreads) wanted = kLeastClosingThreads;
    if (wanted > kMostClosingThreads) wanted = kMostClosingThreads;
    Pool.threadsWanted = wanted;
    beginThreadGroup(Pool.threads, closeQueuedFiles, nullptr);
    addClosingThreads(closesAreSlow ? wanted : kLeastClosingThreads);
    if (Pool.threads.count == 0) {
        releasePool();
        return false;
    }
    return true;
}

bool startClosingThreadsIfTheyPay(std::uint32_t filesToWrite, std::uint32_t writtenSoFar, bool contentsInMemory,
                                  bool framesOutOfOrder) {
    if (Pool.running || !ClosingThreadsAllowed) return false;
    if (framesOutOfOrder && filesToWrite > 1 && closingThreadsWrite(contentsInMemory)) return startClosingThreads(writerClosesAreSlow());
    if (filesToWrite <= ClosingThreadsAfter && writtenSoFar < ClosingThreadsAfter) return false;
    bool closesAreSlow = writerClosesAreSlow();
    return (closingThreadsWrite(contentsInMemory, framesOutOfOrder) || closesAreSlow) && startClosingThreads(closesAreSlow);
}

bool closingThreadsWrite(bool contentsInMemory, bool framesOutOfOrder) {
    return contentsInMemory && (framesOutOfOrder ? ProcessorsForWritingFrames : ProcessorsForWriting);
}

bool closingThreadsRunning() { return Pool.running; }

std::uint64_t bytesPlacedByThreads() { return Pool.bytesPlaced.load(); }

namespace {

WrittenFile* takeFreedFile() {
    takeLock();
    std::uint32_t slot = Pool.freeFiles[--Pool.freeCount];
    releaseLock();
    ++Pool.writerHolds;
    WrittenFile* file = &Pool.files[slot];
    file->slot = slot;
    return file;
}

}  // namespace

WrittenFile* takeFileToWrite(void (*whileWaiting)()) {
    if (Pool.failed.load()) return nullptr;
    if (Pool.threads.count < Pool.threadsWanted && threadClosesAreSlow()) addClosingThreads(Pool.threadsWanted);
    awaitOne(Pool.filesFree, whileWaiting);
    return takeFreedFile();
}

WrittenFile* takeFreeFileToWrite(bool* failed) {
    *failed = Pool.failed.load();
    if (*failed || os.WaitForSingleObject(Pool.filesFree, 0) != win::kWaitObject0) return nullptr;
    return takeFreedFile();
}

void handOverWrittenFile(WrittenFile* file) {
    takeLock();
    Pool.queued[(Pool.queueStart + Pool.queueCount) % kFilesInFlight] = file->slot;
    ++Pool.queueCount;
    releaseLock();
    --Pool.writerHolds;
    releaseOne(Pool.filesQueued);
}

void giveBackFileToWrite(WrittenFile* file) {
    takeLock();
    Pool.freeFiles[Pool.freeCount++] = file->slot;
    releaseLock();
    --Pool.writerHolds;
    releaseOne(Pool.filesFree);
}

Placement finishClosing(bool abandon, const WideChar** failedPath, Dword* systemError, void (*whileWaiting)()) {
    if (!Pool.running) return Placement::Placed;
    if (abandon) Abandoning.store(true);
    // Every file comes back free once placed; those the writer holds never went.
    std::uint32_t outstanding = kFilesInFlight - Pool.writerHolds;
    for (std::uint32_t i = 0; i < outstanding; ++i) awaitOne(Pool.filesFree, whileWaiting);
    Pool.stopping.store(true);
    for (Dword i = 0; i < Pool.threads.count; ++i) releaseOne(Pool.filesQueued);
    // Each thread noted its failure before it freed its file.
    Placement failure = Pool.failed.load() ? Pool.failure : Placement::Placed;
    // Pool's record stays after the threads end: the path is reported after this returns.
    *failedPath = Pool.failedPath.text;
    *systemError = Pool.systemError;
    if (abandon || failure != Placement::Placed) {
        awaitThreadsAndReleasePool();
    } else {
        Pool.running = false;
        Pool.ending = true;
    }
    Abandoning.store(false);
    return failure;
}
