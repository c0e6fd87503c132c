// The archive unpacker. The stream cannot skip, so the contents of a file that is already
// present are still read, in the same chunks, and dropped.
//
// A file is written under a temporary name in its own folder and then moved over its final
// name in one step (in a folder this start made, under its name: file_placement.h). Starts of
// the same application may overlap, and an earlier start's application may already be running
// from the folder: none of them may ever see a file emptied or half written.
#include "launcher/archive_unpacker.h"

#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "format/archive_entry.h"
#include "format/archive_name.h"
#include "format/archive_tree.h"
#include "format/little_endian.h"
#include "launcher/archive_index.h"
#include "launcher/file_placement.h"
#include "launcher/payload_stream.h"
#include "launcher/progress.h"
#include "launcher/verified_record.h"
#include "support/directory_creation.h"
#include "support/failure_output.h"
#include "support/file_checksum.h"
#include "support/folder_safety.h"

WideBuffer<4096> ApplicationPath;
bool UnpackerWroteFiles = false;

namespace {

constexpr std::size_t kLargestChunk = std::size_t{4} << 20;
// A writer that has caught up with the decoder waits for this much: each wait that sleeps
// costs the decoder a wake-up, and a large file would otherwise wake the writer at every step.
constexpr std::size_t kSmallestWaitedChunk = std::size_t{1} << 20;
// A file the writer writes as it is decoded is read this far behind the decoder. Output the
// decoder has just written still lies in its processor's cache, and reading it from another
// took those lines away from the decoder: on a file of 19 MB it decoded a fifth slower
// (measured: 44.1 against 39.8 ms for the decoder on the large-files tree, 20 runs).
constexpr std::size_t kWrittenBehindDecoder = std::size_t{4} << 20;

WideChar EntryName[kEntryNameCapacity];
WideBuffer<4096> EntryPath;
unsigned char CheckBuffer[kCheckBufferSize];

std::uint64_t readPayloadNumber(int width) {
    unsigned char bytes[8];
    readPayload(bytes, width);
    return readLittleEndian(bytes, width);
}

// A name from the archive that would not land where it says, or not on every system: the
// start ends before anything is written for it. The name is shown with its control
// characters escaped; a name cut where EntryName ends shows that it goes on.
[[noreturn]] void refuseEntryName(std::size_t length, bool cut, const char* problem) {
    static WideBuffer<kEntryNameCapacity * 8 + 256> reason;
    copyWide(reason, WIDE("archive name \""));
    for (std::size_t i = 0; i < length; ++i) {
        char escape[8];
        if (const char* shown = archiveNameEscape(EntryName, length, i, escape)) {
            appendNarrow(reason, shown);
        } else {
            appendWideChar(reason, EntryName[i]);
        }
    }
    appendNarrow(reason, cut ? "...\" " : "\" ");
    appendNarrow(reason, problem);
    exitWithReason("Error, couldn't unpack file to target path.", reason.text);
}

// Reads the name up to its zero unit and refuses one that breaks the name rule; a name too
// long for EntryName is refused with the units that fit.
void readEntryName() {
    for (std::size_t i = 0;; ++i) {
        EntryName[i] = static_cast<WideChar>(readPayloadNumber(2));
        if (EntryName[i] == 0) {
            const char* problem = i > 0 ? archiveNameProblem(EntryName, i) : nullptr;  // or the end marker
            if (problem != nullptr) refuseEntryName(i, false, problem);
            return;
        }
        if (i == kMostArchiveNameUnits) refuseEntryName(i, true, archiveNameProblem(EntryName, i + 1));
    }
}

// The temporary of the file the writer is writing, for as long as it holds it.
TemporaryPath WriterTemporary;

// The path that a failure removes is the one the file is written under.
const WideChar* WriterPath = nullptr;

void openFileForWriter(WrittenFile& file) {
    createParentDirectories(file.path.text);
    file.handle = openFileToWrite(file, WriterTemporary);
    if (file.handle == kInvalidHandle) exitWithOpenFailure(file.path.text);
    UnpackerWroteFiles = true;
    WriterPath = pathBeingWritten(file, WriterTemporary);
    setUnfinishedFile(file.handle, WriterPath);
}

// Closed first: Windows deletes no file that is still open without delete sharing.
void discardWriterFile(Handle file) {
    setUnfinishedFile(nullptr, nullptr);
    os.CloseHandle(file);
    os.DeleteFileW(WriterPath);
}

const ArchiveIndex* Index = nullptr;
const unsigned char* IndexVerdicts = nullptr;
FileObservations* Observations = nullptr;

// The index's verdict on the entry just read, when the index names the same entry there:
// 1 present, 0 absent or wrong (checked a moment ago: checking again would find the same),
// -1 no verdict.
int indexVerdict(std::uint32_t position, std::uint64_t size, std::uint32_t storedChecksum) {
    if (Index == nullptr || position >= Index->count) return -1;
    const IndexEntry& entry = Index->entries[position];
    if (entry.size != size || entry.checksum != storedChecksum) return -1;
    for (std::uint16_t unit = 0; unit < entry.nameUnits; ++unit) {
        if (EntryName[unit] != static_cast<WideChar>(readLittleEndian(entry.name + 2 * unit, 2))) return -1;
    }
    if (EntryName[entry.nameUnits] != 0) return -1;
    return IndexVerdicts[position] != 0 ? 1 : 0;
}

// The names read so far, for the whole-tree rule (format/archive_tree.h) where the index does
// not vouch for them: kept as an archive holds them, in blocks that never move, each block's
// first bytes leading to the one before.
struct SeenNames {
    TreeName* names = nullptr;
    std::uint32_t* order = nullptr;
    std::uint32_t count = 0, capacity = 0;
    unsigned char* block = nullptr;
    std::size_t blockLeft = 0;
    bool indexVouches = true;  // every entry so far is the index's at its place
};
SeenNames Seen;

constexpr std::size_t kSeenBlockSize = std::size_t{64} << 10;

void forgetSeenNames() {
    while (Seen.block != nullptr) {
        unsigned char* before = nullptr;
        std::memcpy(&before, Seen.block, sizeof before);
        std::free(Seen.block);
        Seen.block = before;
    }
    std::free(Seen.names);
    std::free(Seen.order);
    Seen = SeenNames{};
}

// Room for one more name of `bytes` bytes; false when memory is short.
unsigned char* roomForName(std::size_t bytes) {
    if (Seen.count == Seen.capacity) {
        std::uint32_t capacity = Seen.capacity == 0 ? 1024 : 2 * Seen.capacity;
        auto* names = static_cast<TreeName*>(std::realloc(Seen.names, sizeof(TreeName) * capacity));
        if (names != nullptr) Seen.names = names;
        auto* order = static_cast<std::uint32_t*>(std::realloc(Seen.order, sizeof(std::uint32_t) * (capacity + 1)));
        if (order != nullptr) Seen.order = order;
        if (names == nullptr || order == nullptr) return nullptr;
        Seen.capacity = capacity;
    }
    if (Seen.blockLeft < bytes) {
        auto* block = static_cast<unsigned char*>(std::malloc(kSeenBlockSize));
        if (block == nullptr) return nullptr;
        std::memcpy(block, &Seen.block, sizeof Seen.block);
        Seen.block = block;
        Seen.blockLeft = kSeenBlockSize - sizeof Seen.block;
    }
    unsigned char* room = Seen.block + (kSeenBlockSize - Seen.blockLeft);
    Seen.blockLeft -= bytes;
    return room;
}

// Adds a name to those seen; the problem when it breaks the tree rule with them.
const char* addSeenName(const unsigned char* units, std::uint32_t length, bool copy) {
    unsigned char* room = roomForName(copy ? 2 * std::size_t{length} : 0);
    if (room == nullptr) exitWithMessage("Error, couldn't allocate memory.");
    if (copy) {
        std::memcpy(room, units, 2 * std::size_t{length});
        units = room;
    }
    Seen.names[Seen.count] = TreeName{units, length};
    const char* problem = archiveTreeAdd(Seen.names, Seen.order, Seen.count, Seen.count, kNamesAreCaseless);
    if (problem == nullptr) ++Seen.count;
    return problem;
}

// Refuses the entry just read, before anything is written for it, when its name and those
// before it break the whole-tree rule. Where the entries so far are the index's, one by one,
// the index's check at the start has judged them.
void requireNameFitsTree(std::uint32_t position, std::size_t length, int verdict) {
    if (Seen.indexVouches && verdict >= 0) return;
    if (Seen.indexVouches) {
        Seen.indexVouches = false;
        for (std::uint32_t i = 0; i < position; ++i) {
            addSeenName(Index->entries[i].name, Index->entries[i].nameUnits, false);
        }
    }
    unsigned char units[2 * kEntryNameCapacity];
    for (std::size_t i = 0; i < length; ++i) {
        units[2 * i] = static_cast<unsigned char>(EntryName[i] & 0xFF);
        units[2 * i + 1] = static_cast<unsigned char>((EntryName[i] >> 8) & 0xFF);
    }
    if (const char* problem = addSeenName(units, static_cast<std::uint32_t>(length), true)) {
        refuseEntryName(length, false, problem);
    }
}

// Chunks are written from where the decoder left them, each as large as the decoder has got
// ahead (up to a bound): a large file goes out in few calls, and while the decoder is behind
// the writer waits for a sizeable chunk rather than writing each slice as it comes.
void copyContents(std::uint64_t size, Handle file) {
    while (size > 0) {
        std::size_t most = size < kLargestChunk ? static_cast<std::size_t>(size) : kLargestChunk;
        std::size_t taken = 0;
        const unsigned char* chunk = takePayloadPart(kSmallestWaitedChunk, most, kWrittenBehindDecoder, &taken);
        auto k = static_cast<Dword>(taken);
        Dword error = 0;
        if (file != nullptr && !writeBytes(file, chunk, k, &error)) {
            discardWriterFile(file);
            printSystemError("Error, couldn't unpack file to target path.", error);
            exitAfterFailure();
        }
        size -= k;
        noteUnpackedChunk(k, file != nullptr);
    }
}

// The progress display counts a file that the closing threads write once it lies under its
// name: the writer may be far ahead of them, and under Wine closing and moving take longer
// than writing.
std::uint64_t ThreadBytesNoted = 0;
void noteBytesPlacedByThreads() {
    std::uint64_t placed = bytesPlacedByThreads();
    while (ThreadBytesNoted < placed) {
        std::uint64_t step = placed - ThreadBytesNoted < UINT32_MAX ? placed - ThreadBytesNoted : UINT32_MAX;
        noteUnpackedChunk(static_cast<std::uint32_t>(step), true);
        ThreadBytesNoted += step;
    }
}

// The entry's contents where the decoder left them, taken in parts as they come, the progress
// display moved meanwhile: in the whole output each part lies right after the last.
const unsigned char* takeContentsInPlace(std::uint64_t size) {
    std::size_t taken = 0;
    const unsigned char* contents = takePayloadInPlace(0);
    while (size > 0) {
        std::size_t most = size < kLargestChunk ? static_cast<std::size_t>(size) : kLargestChunk;
        takePayloadPart(kSmallestWaitedChunk, most, 0, &taken);
        size -= taken;
        noteBytesPlacedByThreads();
    }
    return contents;
}

// A slow close or move keeps the progress display up, and shows it when the start has been
// slow to get there.
void keepProgressMoving() {
    noteBytesPlacedByThreads();
    noteUnpackedChunk(0, true);
}

[[noreturn]] void reportPlacementFailure(Placement placement, const WideChar* path, Dword systemError) {
    if (placement == Placement::WriteFailed || placement == Placement::CloseFailed) {
        printSystemError("Error, couldn't unpack file to target path.", systemError);
        exitAfterFailure();
    }
    exitWithOpenFailure(path);
}

// A failure elsewhere ends the start: the closing threads drop what they cannot place at once
// and end before the message.
void endClosingBeforeFailure() {
    const WideChar* path = nullptr;
    Dword systemError = 0;
    finishClosing(true, &path, &systemError, nullptr);
    endProgress();
}

void finishClosingOrFail() {
    const WideChar* path = nullptr;
    Dword systemError = 0;
    Placement failure = finishClosing(false, &path, &systemError, keepProgressMoving);
    noteBytesPlacedByThreads();
    setBeforeFailureMessage(endProgress);
    if (failure != Placement::Placed) reportPlacementFailure(failure, path, systemError);
}

bool writingOnThreads() { return closingThreadsWrite(payloadStaysInPlace(), framesDecodeOutOfOrder()); }

// The file the next written entry goes to: the writer's own, or a free one of the closing
// threads, which a start that writes many files sets to work from the first file when they
// write, else once its closes prove slow.
WrittenFile SerialFile;
std::uint32_t FilesToWrite = 0;

void startClosingThreadsIfDue(std::uint32_t writtenSoFar, bool framesOutOfOrder = false) {
    if (startClosingThreadsIfTheyPay(FilesToWrite, writtenSoFar, payloadStaysInPlace(), framesOutOfOrder)) {
        setBeforeFailureMessage(endClosingBeforeFailure);
        ThreadBytesNoted = 0;
    }
}

WrittenFile* fileToWrite(std::uint32_t writtenSoFar) {
    startClosingThreadsIfDue(writtenSoFar);
    if (!closingThreadsRunning()) return &SerialFile;
    WrittenFile* file = takeFileToWrite(keepProgressMoving);
    if (file == nullptr) finishClosingOrFail();  // a closing thread failed: it is reported
    return file;
}

// Writes the entry's contents to a temporary and sees it placed, here or by a closing thread.
// A file larger than one chunk is written here as it is decoded, even where the threads write:
// a thread would start on it only once all of it was decoded, and a library of tens of
// megabytes near the archive's end would then be written alone after the decoder's end. Its
// close and move still go to a thread.
void writeEntry(std::uint32_t position, std::uint64_t size, std::uint32_t storedChecksum, int verdict,
                std::uint32_t writtenSoFar) {
    WrittenFile* file = fileToWrite(writtenSoFar);
    copyWide(file->path, EntryPath.text);
    file->position = position;
    file->checksum = storedChecksum;
    file->observations = verdict >= 0 ? Observations : nullptr;
    file->contents = nullptr;
    if (closingThreadsRunning() && writingOnThreads() && size <= kLargestChunk) {
        createParentDirectories(file->path.text);
        UnpackerWroteFiles = true;
        file->contents = takeContentsInPlace(size);
        file->size = size;
        handOverWrittenFile(file);
        return;
    }
    openFileForWriter(*file);
    copyContents(size, file->handle);
    setUnfinishedFile(nullptr, nullptr);
    if (closingThreadsRunning()) {
        handOverWrittenFile(file);
        return;
    }
    Dword systemError = 0;
    Placement placement = placeWrittenFile(*file, &systemError, keepProgressMoving);
    if (placement == Placement::CloseFailed || placement == Placement::MoveRefused) {
        reportPlacementFailure(placement, file->path.text, systemError);
    }
    noteWriterClose(*file);
}

// ---- Writing ahead of the archive's order ----
//
// Frames decoded side by side end in no fixed order, and a writer that takes the entries in
// the archive's order hands out none of a frame's files until every frame before it has
// ended: the slowest frame holds up those after it, whose files are then written after the
// decoding. Where the index names every entry, each one's place in the archive is known
// before it is decoded, so the writer first hands each missing file to the closing threads as
// soon as the frame that holds it has decoded all of it, in whatever order the frames go.
// Each frame's run of entries (those whose header starts in it) stops at a header that is
// not the index's, or at bytes that will never be decoded; the walk in the archive's order
// that follows checks every entry as before, passes over those written here while the archive
// is the index's up to them, and meets every fault where a start without this would.

// The entries whose header starts in one frame: position, the next to take, up to end.
struct FrameRun {
    std::uint32_t position;
    std::uint32_t end;
    std::uint64_t offset;  // where position's header starts in the archive
    bool stopped;
};

// Per position, nonzero once its file was handed out ahead; null when nothing was.
unsigned char* WrittenAhead = nullptr;

// A file larger than a chunk that is not all decoded yet: the writer writes it itself as its
// bytes come, between hand-outs, for the reason writeEntry gives. Its part in each frame is
// written as that frame decodes it, each at its place in the file, so that little is left to
// write once the last frame ends. One at a time; another one goes to a thread whole once all
// of it is decoded.
struct WriterFileAhead {
    WrittenFile* file;  // null when the writer writes none
    std::uint64_t start;  // where its contents start in the archive
    std::uint64_t written;
    std::uint32_t firstFrame;  // the frames that hold the contents
    std::uint32_t lastFrame;
    std::uint64_t* partsWritten;  // per frame, where its part is written up to in the archive
};
WriterFileAhead WriterAhead;

std::uint64_t frameEnd(std::uint32_t frame) {
    return frame + 1 < Index->frameCount ? Index->frames[frame + 1].archiveOffset : UINT64_MAX;
}

void takeWriterFileAhead(WrittenFile* file, std::uint64_t contentsStart) {
    openFileForWriter(*file);
    WriterAhead.file = file;
    WriterAhead.start = contentsStart;
    WriterAhead.written = 0;
    WriterAhead.firstFrame = frameHolding(Index->frames, Index->frameCount, contentsStart);
    WriterAhead.lastFrame = frameHolding(Index->frames, Index->frameCount, contentsStart + file->size - 1);
    for (std::uint32_t frame = WriterAhead.firstFrame; frame <= WriterAhead.lastFrame; ++frame) {
        std::uint64_t frameStart = Index->frames[frame].archiveOffset;
        WriterAhead.partsWritten[frame] = frameStart > contentsStart ? frameStart : contentsStart;
    }
}

enum class Ahead { Taken, NotYet, Stopped, Failed };

// The header at the entry's place, as the index has it: name, its zero unit, size, checksum.
bool headerIsIndexed(const unsigned char* header, const IndexEntry& entry) {
    std::size_t nameBytes = 2 * std::size_t{entry.nameUnits};
    return std::memcmp(header, entry.name, nameBytes) == 0 && readLittleEndian(header + nameBytes, 2) == 0 &&
           readLittleEndian(header + nameBytes + 2, kEntrySizeBytes) == entry.size &&
           readLittleEndian(header + nameBytes + 2 + kEntrySizeBytes, kEntryChecksumBytes) == entry.checksum;
}

void describeFileAhead(WrittenFile* file, std::uint32_t position, const WideChar* targetDirectory) {
    const IndexEntry& entry = Index->entries[position];
    indexEntryPath(file->path, targetDirectory, entry);
    file->position = position;
    file->checksum = entry.checksum;
    file->observations = Observations;
    file->contents = nullptr;
    file->size = entry.size;
    createParentDirectories(file->path.text);
    UnpackerWroteFiles = true;
}

// The writer's own file given up: its bytes will never all be decoded, or the start is
// ending. The walk in order meets that entry again.
void dropWriterFileAhead() {
    if (WriterAhead.file == nullptr) return;
    discardWriterFile(WriterAhead.file->handle);
    giveBackFileToWrite(WriterAhead.file);
    WriterAhead.file = nullptr;
}

// Writes what each frame has decoded of the writer's own file since the last step, in
// chunks as copyContents does; true when it wrote.
bool writeWriterFileAhead() {
    WrittenFile* file = WriterAhead.file;
    if (file == nullptr) return false;
    std::uint64_t end = WriterAhead.start + file->size;
    bool wrote = false;
    for (std::uint32_t frame = WriterAhead.firstFrame; frame <= WriterAhead.lastFrame; ++frame) {
        std::uint64_t partEnd = end < frameEnd(frame) ? end : frameEnd(frame);
        std::uint64_t from = WriterAhead.partsWritten[frame];
        std::uint64_t reached = from;
        if (from == partEnd) continue;
        if (archiveBytesState(from, partEnd, &reached) == ArchiveBytes::Never) {
            dropWriterFileAhead();
            return false;
        }
        std::uint64_t ready = reached - from;
        if (ready == 0 || (ready < kSmallestWaitedChunk && reached < partEnd)) continue;
        auto chunk = static_cast<Dword>(ready < kLargestChunk ? ready : kLargestChunk);
        Dword error = 0;
        if (!writeBytesAt(file->handle, from - WriterAhead.start, archiveBytesAt(from), chunk, &error)) {
            discardWriterFile(file->handle);
            printSystemError("Error, couldn't unpack file to target path.", error);
            exitAfterFailure();
        }
        noteUnpackedChunk(chunk, true);
        WriterAhead.partsWritten[frame] += chunk;
        WriterAhead.written += chunk;
        wrote = true;
    }
    if (WriterAhead.written == file->size) {
        setUnfinishedFile(nullptr, nullptr);
        handOverWrittenFile(file);
        WrittenAhead[file->position] = 1;
        WriterAhead.file = nullptr;
    }
    return wrote;
}

// The run's next entry: handed out whole once all of it is decoded, taken by the writer
// before that when it is large, or passed over when present.
Ahead takeEntryAhead(FrameRun& run, const WideChar* targetDirectory) {
    const IndexEntry& entry = Index->entries[run.position];
    std::uint64_t contentsStart = run.offset + entryHeaderLength(entry.nameUnits);
    ArchiveBytes header = archiveBytesState(run.offset, contentsStart);
    if (header == ArchiveBytes::NotYet) return Ahead::NotYet;
    if (header == ArchiveBytes::Never || !headerIsIndexed(archiveBytesAt(run.offset), entry)) return Ahead::Stopped;
    if (IndexVerdicts[run.position] == 0) {
        ArchiveBytes contents = archiveBytesState(contentsStart, contentsStart + entry.size);
        if (contents == ArchiveBytes::Never) return Ahead::Stopped;
        bool writerTakesIt = contents == ArchiveBytes::NotYet;
        if (writerTakesIt && (entry.size <= kLargestChunk || WriterAhead.file != nullptr)) return Ahead::NotYet;
        // While the writer writes its own file, it does not wait for a free one: it writes on.
        bool failed = false;
        WrittenFile* file = WriterAhead.file != nullptr ? takeFreeFileToWrite(&failed) : takeFileToWrite(keepProgressMoving);
        if (file == nullptr && !failed && WriterAhead.file != nullptr) return Ahead::NotYet;
        if (file == nullptr) return Ahead::Failed;  // a closing thread failed: the walk in order reports it
        describeFileAhead(file, run.position, targetDirectory);
        if (writerTakesIt) {
            takeWriterFileAhead(file, contentsStart);
        } else {
            file->contents = archiveBytesAt(contentsStart);
            handOverWrittenFile(file);
            WrittenAhead[run.position] = 1;
        }
        // As in the walk in order: a run may hand out thousands of files in a row.
        noteBytesPlacedByThreads();
    }
    ++run.position;
    run.offset = contentsStart + entry.size;
    return Ahead::Taken;
}

// Each entry to the frame its header starts in. The first entry is in place already.
void divideIntoRuns(FrameRun* runs, std::uint32_t frames) {
    std::uint64_t offset = 0;
    std::uint32_t frame = 0;
    for (std::uint32_t position = 0; position <= Index->count; ++position) {
        while (frame + 1 < frames && (position == Index->count || offset >= Index->frames[frame + 1].archiveOffset)) {
            runs[frame].end = position;
            runs[++frame] = FrameRun{position, position, offset, false};
        }
        if (position == Index->count) break;
        offset += entryHeaderLength(Index->entries[position].nameUnits) + Index->entries[position].size;
    }
    runs[frame].end = Index->count;
    runs[0].position = 1;
    runs[0].offset = entryHeaderLength(Index->entries[0].nameUnits) + Index->entries[0].size;
}

// Every run's entries as their bytes come, and the writer's own file to its end; the start
// sleeps while none has come since it last looked. Ends early when a closing thread failed.
void handOutRuns(FrameRun* runs, std::uint32_t frames, const WideChar* targetDirectory) {
    for (bool waiting = true; waiting;) {
        std::uint64_t seen = frameDecoderSteps();
        bool moved = writeWriterFileAhead();
        waiting = false;
        for (std::uint32_t i = 0; i < frames; ++i) {
            FrameRun& run = runs[i];
            Ahead taken = Ahead::NotYet;
            while (!run.stopped && run.position < run.end && (taken = takeEntryAhead(run, targetDirectory)) == Ahead::Taken) {
                moved = true;
            }
            if (taken == Ahead::Failed) {
                dropWriterFileAhead();
                return;
            }
            run.stopped = run.stopped || taken == Ahead::Stopped;
            waiting = waiting || (!run.stopped && run.position < run.end);
        }
        // A file the writer took in this round, perhaps its run's last, is written to its end.
        waiting = waiting || WriterAhead.file != nullptr;
        keepProgressMoving();
        if (waiting && !moved) sleepUntilDecoderStepAfter(seen);
    }
}

// Once the first entry is in place: the rest of the index's entries, frame by frame as their
// bytes come.
void writeAheadOfOrder(const WideChar* targetDirectory, std::uint32_t writtenSoFar) {
    // A first entry that is not the index's tells that the archive is not the one it names.
    if (Index == nullptr || !Seen.indexVouches || Index->frameCount < 2) return;
    if (!framesDecodeOutOfOrder() || !writingOnThreads()) return;
    startClosingThreadsIfDue(writtenSoFar, true);
    if (!closingThreadsRunning()) return;
    std::uint32_t frames = Index->frameCount;
    WrittenAhead = static_cast<unsigned char*>(std::calloc(Index->count, 1));
    auto* runs = static_cast<FrameRun*>(std::calloc(frames, sizeof(FrameRun)));
    WriterAhead.partsWritten = static_cast<std::uint64_t*>(std::calloc(frames, sizeof(std::uint64_t)));
    // Without the memory, the walk in order writes them all.
    if (WrittenAhead != nullptr && runs != nullptr && WriterAhead.partsWritten != nullptr) {
        divideIntoRuns(runs, frames);
        handOutRuns(runs, frames, targetDirectory);
    }
    std::free(runs);
    std::free(WriterAhead.partsWritten);
    WriterAhead.partsWritten = nullptr;
}

// Whether the walk in order passes over the entry: written ahead, and the archive the index's
// up to it, so that the entry there is the one written.
bool wasWrittenAhead(std::uint32_t position) {
    return WrittenAhead != nullptr && Seen.indexVouches && position < Index->count && WrittenAhead[position] != 0;
}

void forgetWrittenAhead() {
    std::free(WrittenAhead);
    WrittenAhead = nullptr;
}

}  // namespace

// Built once per entry at every start: the name is appended whole, then its separators made
// the system's, each unit touched once.
void joinEntryPath(WideBuffer<4096>& path, const WideChar* targetDirectory, const WideChar* name) {
    copyWide(path, targetDirectory);
    appendWideChar(path, kPathSeparator);
    WideChar* appended = path.text + wideLength(path.text);
    appendWide(path, name);
    for (WideChar* unit = appended; *unit != 0; ++unit) {
        if (*unit == WIDE('\\')) *unit = kPathSeparator;
    }
}

void useIndexVerdicts(const ArchiveIndex* index, const unsigned char* matched, FileObservations* observations) {
    Index = index;
    IndexVerdicts = matched;
    Observations = observations;
    FilesToWrite = 0;
    for (std::uint32_t i = 0; index != nullptr && i < index->count; ++i) FilesToWrite += matched[i] == 0 ? 1 : 0;
}

void unpackArchive(const WideChar* targetDirectory) {
    std::uint32_t written = 0;
    forgetWriterCloses();
    forgetSeenNames();
    forgetWrittenAhead();
    for (std::uint32_t position = 0;; ++position) {
        // Its header was read where it lies when it was written ahead: the same bytes, at the
        // same place.
        if (wasWrittenAhead(position)) {
            const IndexEntry& entry = Index->entries[position];
            takeContentsInPlace(entryHeaderLength(entry.nameUnits) + entry.size);
            continue;
        }
        readEntryName();
        if (EntryName[0] == 0) break;
        joinEntryPath(EntryPath, targetDirectory, EntryName);
        if (ApplicationPath.text[0] == 0) {
            requirePrivateTargetFolder(targetDirectory, EntryPath.text);
            copyWide(ApplicationPath, EntryPath.text);
        }

        std::uint64_t size = readPayloadNumber(kEntrySizeBytes);
        auto storedChecksum = static_cast<std::uint32_t>(readPayloadNumber(kEntryChecksumBytes));
        int verdict = indexVerdict(position, size, storedChecksum);
        requireNameFitsTree(position, wideLength(EntryName), verdict);
        // An entry the index does not name as the archive does leaves the record unwritten.
        if (verdict < 0 && Observations != nullptr) noteArchiveDiffersFromIndex(*Observations);
        bool present = verdict >= 0 ? verdict == 1 : fileIsPresent(EntryPath.text, storedChecksum, CheckBuffer);
        if (present) {
            copyContents(size, nullptr);
        } else {
            writeEntry(position, size, storedChecksum, verdict, written++);
        }
        if (position == 0) writeAheadOfOrder(targetDirectory, written);
    }
    forgetWrittenAhead();
    forgetSeenNames();
    // The application starts only once every file lies under its name.
    if (closingThreadsRunning()) finishClosingOrFail();
}
