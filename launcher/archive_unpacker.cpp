// The archive unpacker. The stream cannot skip, so the contents of a file that is already
// present are still read, in the same chunks, and dropped.
//
// A file is written under a temporary name in its own folder and then moved over its final
// name in one step. Starts of the same application may overlap, and an earlier start's
// application may already be running from the folder: none of them may ever see a file
// emptied or half written.
#include "launcher/archive_unpacker.h"

#include <cstdio>
#include <cstdlib>

#include "launcher/archive_index.h"
#include "launcher/little_endian.h"
#include "launcher/payload_stream.h"
#include "launcher/progress.h"
#include "launcher/verified_record.h"
#include "support/archive_name.h"
#include "support/directory_creation.h"
#include "support/failure_output.h"
#include "support/file_checksum.h"
#include "support/folder_safety.h"

WideBuffer<4096> ApplicationPath;
bool UnpackerWroteFiles = false;

namespace {

constexpr std::size_t kLargestChunk = std::size_t{4} << 20;
constexpr std::size_t kSmallestWaitedChunk = 256 * 1024;

WideChar EntryName[kEntryNameCapacity];
WideBuffer<4096> EntryPath;
// The temporary beside EntryPath; a few units more, so that any EntryPath has one.
WideBuffer<4096 + 32> PartialPath;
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

// "<folder>/.zorvel-<process id>.partial": unique to this process, which writes one file at a
// time, and plain to recognise as ours if the start is killed while writing it.
void buildPartialPath(const WideChar* path) {
    copyWide(PartialPath, path);
    std::size_t cut = wideLength(PartialPath.text);
    while (cut > 0 && PartialPath.text[cut - 1] != kPathSeparator) --cut;
    PartialPath.text[cut] = 0;
    static char name[48];
    if (name[0] == 0) {
        std::snprintf(name, sizeof name, ".zorvel-%lu.partial", static_cast<unsigned long>(os.GetCurrentProcessId()));
    }
    appendNarrow(PartialPath, name);
}

Handle openPartialFile(const WideChar* path) {
    createParentDirectories(path);
    buildPartialPath(path);
    // Delete sharing: a temporary whose handle could not be closed can still be removed.
    Handle file = os.CreateFileW(PartialPath.text, win::kGenericWrite, win::kFileShareWrite | win::kFileShareDelete,
                                 nullptr, win::kCreateAlways, 0, nullptr);
    if (file == kInvalidHandle) exitWithOpenFailure(path);
    UnpackerWroteFiles = true;
    setUnfinishedFile(file, PartialPath.text);
    return file;
}

// Closed first: Windows deletes no file that is still open without delete sharing.
void discardPartialFile(Handle file) {
    setUnfinishedFile(nullptr, nullptr);
    os.CloseHandle(file);
    os.DeleteFileW(PartialPath.text);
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

// Wine reports a write that a full disk took only part of as done, with the count it took.
// The rest is written again; a write that takes nothing is a full disk.
bool writeChunk(Handle file, const unsigned char* chunk, Dword count, Dword* error) {
    while (count > 0) {
        Dword written = 0;
        if (!os.WriteFile(file, chunk, count, &written, nullptr)) {
            *error = os.GetLastError();
            return false;
        }
        if (written == 0 || written > count) {
            *error = win::kErrorDiskFull;
            return false;
        }
        chunk += written;
        count -= written;
    }
    return true;
}

// Chunks are written from where the decoder left them, each as large as the decoder has got
// ahead (up to a bound): a large file goes out in few calls, and while the decoder is behind
// the writer waits for a sizeable chunk rather than writing each slice as it comes.
void copyContents(std::uint64_t size, Handle file) {
    while (size > 0) {
        std::size_t most = size < kLargestChunk ? static_cast<std::size_t>(size) : kLargestChunk;
        std::size_t taken = 0;
        const unsigned char* chunk = takePayloadPart(kSmallestWaitedChunk, most, &taken);
        auto k = static_cast<Dword>(taken);
        Dword error = 0;
        if (file != nullptr && !writeChunk(file, chunk, k, &error)) {
            discardPartialFile(file);
            printSystemError("Error, couldn't unpack file to target path.", error);
            exitAfterFailure();
        }
        size -= k;
        noteUnpackedChunk(k, file != nullptr);
    }
}

// Windows keeps a file in use from being replaced: a running program or a library it loaded,
// for as long as it runs; a scanner for a moment (another start's check shares deletion and
// holds up nothing). Another start may also put the same contents there meanwhile. So the
// move is tried again for a short while, and only a file that is still wrong then is a failure.
constexpr int kMoveAttempts = 40;
constexpr Dword kMovePauseMilliseconds = 50;

// A file that cannot be closed may not be whole on disk, and stays open for writing, which
// keeps the application from reading it: it is not put in place.
//
// Another start may have put the same file in place while this one wrote it, and that
// start's application may be reading it: replacing it would refuse the file to any opener
// that does not share delete access (most programs, on Windows) for the moment of the move.
// So the first move replaces nothing; only a file found at the final name is looked at, and
// only a wrong one is replaced. A first start, alone in its folder, makes the one move.
//
// True when this start's file is the one in place; false when another start's was found right.
bool moveIntoPlace(Handle file, const WideChar* path, std::uint32_t storedChecksum) {
    setUnfinishedFile(nullptr, PartialPath.text);
    if (!os.CloseHandle(file)) {
        printSystemError("Error, couldn't unpack file to target path.", os.GetLastError());
        exitAfterFailure();
    }
    if (os.MoveFileExW(PartialPath.text, path, 0)) {
        setUnfinishedFile(nullptr, nullptr);
        return true;
    }
    bool placedByAnotherStart = fileIsPresent(path, storedChecksum, CheckBuffer);
    for (int attempt = 1; !placedByAnotherStart; ++attempt) {
        if (os.MoveFileExW(PartialPath.text, path, win::kMovefileReplaceExisting)) {
            setUnfinishedFile(nullptr, nullptr);
            return true;
        }
        if (fileIsPresent(path, storedChecksum, CheckBuffer)) break;
        // An empty folder in the file's place holds nothing to lose and goes; one that holds
        // anything stays, and the file is reported as not written.
        if (attempt == 1 && os.RemoveDirectoryW(path)) continue;
        if (attempt == kMoveAttempts) {
            setUnfinishedFile(nullptr, nullptr);
            os.DeleteFileW(PartialPath.text);
            exitWithOpenFailure(path);
        }
        os.Sleep(kMovePauseMilliseconds);
    }
    setUnfinishedFile(nullptr, nullptr);
    os.DeleteFileW(PartialPath.text);
    return false;
}

// What the record will hold for the entry just handled. A file this start put in place is
// seen as it lies now; one it did not write was judged by the index's check, which saw it
// then; one found right after another start's move was read before it was seen, so a change
// between the two could pass unseen: it is left for the next start to read. An entry the
// index does not name as the archive does leaves the record unwritten.
void observeEntry(int verdict, std::uint32_t position, bool placedHere) {
    if (Observations == nullptr) return;
    if (verdict < 0) {
        Observations->incomplete = true;
    } else if (placedHere) {
        observeFile(*Observations, position, EntryPath.text);
    } else if (verdict == 0) {
        Observations->known[position] = 0;
    }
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

// A missing file is never present, even for an empty entry (checksum 0): otherwise an
// application's empty files (a package's __init__.py) would never be created.
bool fileIsPresent(const WideChar* path, std::uint32_t storedChecksum, unsigned char* checkBuffer) {
    std::uint32_t crc = 0;
    return checksumExistingFile(path, checkBuffer, kCheckBufferSize, &crc) && crc == storedChecksum;
}

void useIndexVerdicts(const ArchiveIndex* index, const unsigned char* matched, FileObservations* observations) {
    Index = index;
    IndexVerdicts = matched;
    Observations = observations;
}

void unpackArchive(const WideChar* targetDirectory) {
    for (std::uint32_t position = 0;; ++position) {
        readEntryName();
        if (EntryName[0] == 0) return;
        joinEntryPath(EntryPath, targetDirectory, EntryName);
        if (ApplicationPath.text[0] == 0) {
            requirePrivateTargetFolder(targetDirectory, EntryPath.text);
            copyWide(ApplicationPath, EntryPath.text);
        }

        std::uint64_t size = readPayloadNumber(8);
        auto storedChecksum = static_cast<std::uint32_t>(readPayloadNumber(4));
        Handle file = nullptr;
        int verdict = indexVerdict(position, size, storedChecksum);
        bool present = verdict >= 0 ? verdict == 1 : fileIsPresent(EntryPath.text, storedChecksum, CheckBuffer);
        if (!present) file = openPartialFile(EntryPath.text);
        copyContents(size, file);
        bool placedHere = file != nullptr && moveIntoPlace(file, EntryPath.text, storedChecksum);
        observeEntry(verdict, position, placedHere);
    }
}
