// Removing a build safely: a candidate is held alone (no start runs it), its marker read
// under that hold, then renamed to a trash name in one step, so that no start ever finds
// half a build under its real name; only then is the trash deleted, entry by entry, never
// following a link. Whatever fails along the way is left for the next remover.
#include "launcher/old_builds.h"

#include <cstdio>
#include <cstring>

#include "format/attached_container.h"
#include "format/build_folder_rule.h"
#include "launcher/file_placement.h"
#include "support/build_settings.h"
#include "support/folder_safety.h"
#include "support/spec_expansion.h"

namespace {

constexpr std::size_t kPathCapacity = 4096;
// Deeper trees are left to a later remover rather than risking the thread's stack.
constexpr int kMaxTreeDepth = 256;
constexpr std::uint64_t kMaxMarkerBytes = 65536;
// A remover holds a marker alone only for a moment; a start waits that out.
constexpr int kClaimAttempts = 40;
constexpr Dword kClaimPauseMilliseconds = 25;

WideBuffer<8192> OwnMarker;
// The marker's text up to its build line: what another folder's marker must begin with to be
// this application's.
std::size_t OwnMarkerIdentityUnits = 0;

void appendMarkerLine(WideBuffer<8192>& marker, const char* label, const WideChar* text) {
    appendNarrow(marker, label);
    appendWide(marker, text);
    appendNarrow(marker, "\n");
}

bool fitsBeside(const WideChar* folder, const WideChar* name) {
    return wideLength(folder) + 1 + wideLength(name) + 1 < kPathCapacity;
}

void joinPath(WideBuffer<kPathCapacity>& path, const WideChar* folder, const WideChar* name) {
    copyWide(path, folder);
    appendWideChar(path, kPathSeparator);
    appendWide(path, name);
}

// False when the folder's path leaves no room for the marker's name: such a folder goes
// without one, and no start of another build removes it.
bool markerPathOf(WideBuffer<kPathCapacity>& path, const WideChar* folder) {
    if (wideLength(folder) + 1 + std::strlen(kBuildMarkerName) >= kPathCapacity) return false;
    copyWide(path, folder);
    appendWideChar(path, kPathSeparator);
    appendNarrow(path, kBuildMarkerName);
    return true;
}

bool isDotEntry(const WideChar* name) {
    return name[0] == WIDE('.') && (name[1] == 0 || (name[1] == WIDE('.') && name[2] == 0));
}

bool startsWith(const WideChar* text, const char* prefix) {
    for (; *prefix != 0; ++prefix, ++text) {
        if (*text != static_cast<WideChar>(*prefix)) return false;
    }
    return true;
}

bool sameName(const WideChar* left, const WideChar* right) {
    return kHasDriveDesignators ? os.wcsicmp(left, right) == 0 : wideEqual(left, right);
}

// A folder as the target must be: a real folder that only the user and the system can change.
bool folderIsOwnPrivate(const WideChar* path) {
    FolderSecurity security{};
    return os.getFolderSecurity(path, &security) && !security.isLink && folderIsPrivate(security, true);
}

MarkerVerdict judgeHeldMarker(Handle marker) {
    Dword high = 0;
    Dword low = os.GetFileSize(marker, &high);
    if (low == win::kInvalidFileSize || high != 0 || low == 0 || low > kMaxMarkerBytes) return MarkerVerdict::NotOurs;
    Handle mapping = os.CreateFileMappingW(marker, nullptr, win::kPageReadonly, 0, 0, nullptr);
    if (mapping == nullptr) return MarkerVerdict::NotOurs;
    const void* view = os.MapViewOfFile(mapping, win::kFileMapRead, 0, 0, 0);
    MarkerVerdict verdict = MarkerVerdict::NotOurs;
    if (view != nullptr) {
        verdict = judgeMarker(static_cast<const unsigned char*>(view), low);
        os.UnmapViewOfFile(view);
    }
    os.CloseHandle(mapping);
    return verdict;
}

unsigned long TrashCounter = 0;

// Deletes the trash folder; held is the hold on its marker (or kInvalidHandle), released
// before the marker itself goes.
void deleteTrash(const WideChar* trash, Handle held) {
    deleteFolderTree(trash, held != kInvalidHandle ? kBuildMarkerName : nullptr);
    if (held != kInvalidHandle) {
        os.CloseHandle(held);
        WideBuffer<kPathCapacity> marker;
        if (markerPathOf(marker, trash)) os.DeleteFileW(marker.text);
    }
    os.RemoveDirectoryW(trash);
}

void removeCandidate(const WideChar* buildsFolder, const WideChar* candidate) {
    WideBuffer<kPathCapacity> marker;
    if (!folderIsOwnPrivate(candidate) || !markerPathOf(marker, candidate)) return;
    // Refused while any start of that build runs; no marker, not a build of ours.
    Handle held = os.holdFile(marker.text, kHoldExclusive);
    if (held == kInvalidHandle) return;
    if (judgeHeldMarker(held) != MarkerVerdict::OtherBuild) {
        os.CloseHandle(held);
        return;
    }
    char name[64];
    std::snprintf(name, sizeof name, "%s%lu-%lu", kTrashPrefix, static_cast<unsigned long>(os.GetCurrentProcessId()),
                  ++TrashCounter);
    WideBuffer<kPathCapacity> trash;
    copyWide(trash, buildsFolder);
    appendWideChar(trash, kPathSeparator);
    appendNarrow(trash, name);
    if (!kHoldSurvivesFolderRename) {
        os.CloseHandle(held);
        held = kInvalidHandle;
    }
    // A file in use keeps Windows from renaming the folder: the build stays whole.
    if (!os.MoveFileExW(candidate, trash.text, 0)) {
        if (held != kInvalidHandle) os.CloseHandle(held);
        return;
    }
    if (held == kInvalidHandle && markerPathOf(marker, trash.text)) {
        held = os.holdFile(marker.text, kHoldExclusive);
        if (held == kInvalidHandle && os.GetLastError() == win::kErrorSharingViolation) return;
    }
    deleteTrash(trash.text, held);
}

// A trash folder left by a remover that was stopped; one whose marker is held is being
// removed right now.
void removeLeftoverTrash(const WideChar* trash) {
    WideBuffer<kPathCapacity> marker;
    if (!folderIsOwnPrivate(trash) || !markerPathOf(marker, trash)) return;
    Handle held = os.holdFile(marker.text, kHoldExclusive);
    if (held == kInvalidHandle && os.GetLastError() == win::kErrorSharingViolation) return;
    deleteTrash(trash, held);
}

WideBuffer<kPathCapacity> TreePath;

// Starts listing the folder named by TreePath, with its first entry; `length` is where
// TreePath is cut back to after each entry. kInvalidHandle when it cannot be listed or lies
// too deep.
Handle listTreeFolder(int depth, std::size_t& length, FindData& entry) {
    length = wideLength(TreePath.text);
    if (depth > kMaxTreeDepth || length + 3 >= kPathCapacity) return kInvalidHandle;
    appendWideChar(TreePath, kPathSeparator);
    appendWideChar(TreePath, WIDE('*'));
    Handle find = os.FindFirstFileW(TreePath.text, &entry);
    TreePath.text[length] = 0;
    return find;
}

void deleteTreeBelow(int depth, const char* keepName) {
    std::size_t length = 0;
    FindData entry{};
    Handle find = listTreeFolder(depth, length, entry);
    if (find == kInvalidHandle) return;
    do {
        if (isDotEntry(entry.name) || !fitsBeside(TreePath.text, entry.name)) continue;
        if (keepName != nullptr && startsWith(entry.name, keepName) && entry.name[std::strlen(keepName)] == 0) continue;
        appendWideChar(TreePath, kPathSeparator);
        appendWide(TreePath, entry.name);
        if ((entry.attributes & win::kFileAttributeReparsePoint) != 0) {
            // The link itself, never what it leads to.
            if ((entry.attributes & win::kFileAttributeDirectory) != 0) {
                os.RemoveDirectoryW(TreePath.text);
            } else {
                os.DeleteFileW(TreePath.text);
            }
        } else if ((entry.attributes & win::kFileAttributeDirectory) != 0) {
            deleteTreeBelow(depth + 1, nullptr);
            os.RemoveDirectoryW(TreePath.text);
        } else {
            os.DeleteFileW(TreePath.text);
        }
        TreePath.text[length] = 0;
    } while (os.FindNextFileW(find, &entry));
    os.FindClose(find);
}

// A writer's temporary (format/own_files.h) of the launcher's: true with the writer's id, and
// whether it names a slot (a file of the archive).
bool readPartialName(const WideChar* name, Dword& writer, bool& slotted) {
    TemporaryKind kind{};
    if (!readTemporaryName(name, kind, writer) || kind == TemporaryKind::Extracted) return false;
    slotted = kind == TemporaryKind::ArchiveFile;
    return true;
}

// A writer that still runs may be about to move its temporary into place. This start's own
// files are all in place before it tidies, so a file's temporary under this start's id was
// left by an earlier process that had the same id (Wine hands out ids from the same few again
// after its server restarts); the marker's or the record's may still be this start's.
bool writerMayStillRun(Dword writer, bool slotted) {
    if (slotted && writer == os.GetCurrentProcessId()) return false;
    return os.processIsRunning(writer);
}

void removePartialsBelow(int depth) {
    std::size_t length = 0;
    FindData entry{};
    Handle find = listTreeFolder(depth, length, entry);
    if (find == kInvalidHandle) return;
    do {
        if (isDotEntry(entry.name) || !fitsBeside(TreePath.text, entry.name)) continue;
        if ((entry.attributes & win::kFileAttributeReparsePoint) != 0) continue;
        bool folder = (entry.attributes & win::kFileAttributeDirectory) != 0;
        Dword writer = 0;
        bool slotted = false;
        // A writer lets go of its temporary for a moment before it moves it into place: one
        // whose writer still runs is left to it.
        if (!folder && (!readPartialName(entry.name, writer, slotted) || writerMayStillRun(writer, slotted))) continue;
        appendWideChar(TreePath, kPathSeparator);
        appendWide(TreePath, entry.name);
        if (folder) {
            removePartialsBelow(depth + 1);
        } else {
            // Refused while its writer lives.
            Handle held = os.holdFile(TreePath.text, kHoldExclusiveThenDelete);
            if (held != kInvalidHandle) os.CloseHandle(held);
        }
        TreePath.text[length] = 0;
    } while (os.FindNextFileW(find, &entry));
    os.FindClose(find);
}

}  // namespace

void composeBuildMarker(WideBuffer<8192>& marker) {
    marker.text[0] = 0;
    appendNarrow(marker, "Zorvel onefile build folder\n");
    appendMarkerLine(marker, "company: ", BuildCompany);
    appendMarkerLine(marker, "product: ", BuildProduct);
    WideBuffer<kPathCapacity> folders;
    copyWide(folders, BuildTargetSpec);
    folders.text[lastComponentStart(folders.text)] = 0;
    appendMarkerLine(marker, "folders: ", folders.text);
    appendNarrow(marker, "build: ");
    OwnMarkerIdentityUnits = wideLength(marker.text);
    if (BuildDigest != nullptr) {
        for (std::size_t i = 0; i < kBuildDigestSize; ++i) {
            char pair[3];
            std::snprintf(pair, sizeof pair, "%02x", static_cast<unsigned>(BuildDigest[i]));
            appendNarrow(marker, pair);
        }
    } else {
        appendNarrow(marker, "versions ");
        appendWide(marker, BuildFileVersion);
        appendNarrow(marker, " ");
        appendWide(marker, BuildProductVersion);
    }
    appendNarrow(marker, "\n");
}

MarkerVerdict judgeMarker(const unsigned char* bytes, std::size_t length) {
    if (OwnMarker.text[0] == 0) composeBuildMarker(OwnMarker);
    std::size_t ownBytes = wideLength(OwnMarker.text) * sizeof(WideChar);
    std::size_t identityBytes = OwnMarkerIdentityUnits * sizeof(WideChar);
    if (length < identityBytes || std::memcmp(bytes, OwnMarker.text, identityBytes) != 0) return MarkerVerdict::NotOurs;
    if (length == ownBytes && std::memcmp(bytes, OwnMarker.text, ownBytes) == 0) return MarkerVerdict::ThisBuild;
    return MarkerVerdict::OtherBuild;
}

void writeBuildMarker(const WideChar* targetDirectory) {
    if (OwnMarker.text[0] == 0) composeBuildMarker(OwnMarker);
    WideBuffer<kPathCapacity> marker;
    if (!markerPathOf(marker, targetDirectory)) return;
    // Quiet, as every failure of this housekeeping: a folder without a marker is never
    // removed by another build's start, so the application loses nothing and starts all the
    // same. Never over an existing marker: the starts that hold it would no longer hold the
    // folder's.
    auto bytes = static_cast<Dword>(wideLength(OwnMarker.text) * sizeof(WideChar));
    writeFileWhole(targetDirectory, marker.text, OwnMarker.text, bytes, 0);
}

bool claimBuildFolder(const WideChar* targetDirectory) {
    WideBuffer<kPathCapacity> marker;
    if (!markerPathOf(marker, targetDirectory)) return false;
    for (int attempt = 1; attempt <= kClaimAttempts; ++attempt) {
        // Never closed: the claim lasts as long as the process.
        if (os.holdFile(marker.text, kHoldShared) != kInvalidHandle) return true;
        if (os.GetLastError() != win::kErrorSharingViolation) return false;
        os.Sleep(kClaimPauseMilliseconds);
    }
    return false;
}

bool findBuildsFolder(const WideChar* targetDirectory, WideBuffer<4096>& buildsFolder) {
    if (!specNamesBuildFolder(BuildTargetSpec)) return false;
    std::size_t leaf = lastComponentStart(BuildTargetSpec);
    if (leaf < 2) return false;
    WideBuffer<kPathCapacity> parentSpec;
    copyWide(parentSpec, BuildTargetSpec);
    parentSpec.text[leaf - 1] = 0;
    WideBuffer<kPathCapacity> expanded;
    if (!expandSpec(expanded.text, parentSpec.text, expanded.capacity)) return false;
    Dword length = os.GetFullPathNameW(expanded.text, buildsFolder.capacity, buildsFolder.text, nullptr);
    if (length == 0 || length >= buildsFolder.capacity) return false;
    // The target must lie right inside it: a value in the last component may have held a
    // separator, and a parent that is a root holds more than builds.
    std::size_t targetLength = wideLength(targetDirectory);
    if (length + 1 >= targetLength || targetDirectory[length] != kPathSeparator) return false;
    if (buildsFolder.text[length - 1] == kPathSeparator) return false;
    for (std::size_t i = 0; i < length; ++i) {
        if (targetDirectory[i] != buildsFolder.text[i]) return false;
    }
    for (std::size_t i = length + 1; i < targetLength; ++i) {
        if (targetDirectory[i] == kPathSeparator) return false;
    }
    return true;
}

void removeOtherBuilds(const WideChar* buildsFolder, const WideChar* ownLeaf) {
    if (OwnMarker.text[0] == 0) composeBuildMarker(OwnMarker);
    WideBuffer<kPathCapacity> pattern;
    copyWide(pattern, buildsFolder);
    appendWideChar(pattern, kPathSeparator);
    appendWideChar(pattern, WIDE('*'));
    FindData entry{};
    Handle find = os.FindFirstFileW(pattern.text, &entry);
    if (find == kInvalidHandle) return;
    WideBuffer<kPathCapacity> candidate;
    do {
        if (isDotEntry(entry.name) || sameName(entry.name, ownLeaf) || !fitsBeside(buildsFolder, entry.name)) continue;
        if ((entry.attributes & win::kFileAttributeDirectory) == 0 ||
            (entry.attributes & win::kFileAttributeReparsePoint) != 0) {
            continue;
        }
        joinPath(candidate, buildsFolder, entry.name);
        if (startsWith(entry.name, kTrashPrefix)) {
            removeLeftoverTrash(candidate.text);
        } else {
            removeCandidate(buildsFolder, candidate.text);
        }
    } while (os.FindNextFileW(find, &entry));
    os.FindClose(find);
}

void deleteFolderTree(const WideChar* folder, const char* keepName) {
    copyWide(TreePath, folder);
    deleteTreeBelow(0, keepName);
    if (keepName == nullptr) os.RemoveDirectoryW(folder);
}

void removeDeadPartials(const WideChar* folder) {
    copyWide(TreePath, folder);
    removePartialsBelow(0);
}

void holdBuildFolder(const WideChar* targetDirectory, bool wroteFiles) {
    // A marker is written only where none is: a repair leaves nothing behind to clean up.
    // A claim that still fails is let pass. Either no marker could be written, and a folder
    // without one is never removed; or another build's start has held the marker alone
    // through every attempt and is taking the folder away, as it may take any folder no
    // start holds, and the next start unpacks it again. Refusing to start would save
    // nothing: the removal of builds is housekeeping, never a reason for the application
    // not to start.
    if (!claimBuildFolder(targetDirectory) && wroteFiles) {
        writeBuildMarker(targetDirectory);
        claimBuildFolder(targetDirectory);
    }
}
