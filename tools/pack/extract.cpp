// --verify and --extract: a launcher's container and block, or a block alone, read with the
// packer's own readers. What a start would refuse is refused here too, before anything is written.
#include "tools/pack/extract.h"

#ifdef _WIN32
#include <windows.h>
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <system_error>
#include <vector>

#include "format/archive_index.h"
#include "format/archive_name.h"
#include "format/block.h"
#include "format/own_files.h"
#include "support/folder_safety.h"
#include "tools/pack/archive.h"
#include "tools/pack/build_identity.h"
#include "tools/pack/image_writer.h"
#include "tools/pack/launcher_image.h"

namespace fs = std::filesystem;

namespace pack {
namespace {

void complain(const fs::path& file, const std::string& reason) {
    std::fprintf(stderr, "zorvel-pack: %s: %s\n", displayPath(file).c_str(), reason.c_str());
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// The file as --verify and --extract read it: the block, inside a launcher's container or the
// whole file.
struct ReadBack {
    std::string bytes;
    bool isLauncher = false;
    LauncherData launcher;  // for a launcher; its parts point into its container
    std::string block;
};

// False after a message when the file cannot be read, or is a launcher without a sound container.
bool readBack(const fs::path& path, ReadBack& file) {
    if (!readWholeFile(path, file.bytes)) return false;
    file.isLauncher = isLauncherImage(file.bytes);
    if (!file.isLauncher) {
        file.block.swap(file.bytes);
        return true;
    }
    if (!readLauncherContainer(path, file.bytes, file.launcher)) return false;
    file.block.assign(reinterpret_cast<const char*>(file.launcher.parts.block),
                      static_cast<std::size_t>(file.launcher.parts.blockLength));
    return true;
}

// A Windows launcher is a PE image: its names are compared as Windows compares them.
bool forWindows(const ReadBack& file) { return file.isLauncher && file.bytes.compare(0, 2, "MZ") == 0; }

struct ArchiveFacts {
    std::size_t files = 0;
    std::uint64_t bytes = 0;
    std::string index;  // the index the packer writes for this archive
    bool readWhole = false;  // up to its end marker: an index can be held against it
};

// The block's magic, trailer, frame and padding, every entry's name and CRC-32, and the names
// together (compared as Windows does when `caseless`): each problem named on standard error.
// False when there is any.
bool checkArchive(const fs::path& path, const std::string& block, const char* doing, bool caseless,
                  ArchiveFacts& facts) {
    if (const char* problem = blockFrameProblem(block)) {
        complain(path, std::string("damaged block: ") + problem);
        return false;
    }
    bool sound = true;
    auto problem = [&](const std::string& what) {
        complain(path, what);
        sound = false;
    };
    struct Indexed {
        std::u16string name;
        std::uint64_t size;
        std::uint32_t stored;
    };
    std::vector<Indexed> entries;
    auto frameSpace = static_cast<std::size_t>(blockFrameSpace(block.size()));
    ArchiveEnd end;
    {
        ProgressLine progress(doing, frameSpace);
        ArchiveVisitor visitor;
        visitor.framePosition = [&](std::uint64_t at) { progress.show(at); };
        visitor.entryEnds = [&](const BlockEntry& entry) {
            if (const char* rule = archiveNameProblem(entry.name.data(), entry.name.size())) {
                problem("archive name \"" + shownArchiveName(entry.name) + "\" " + rule);
            }
            if (!entry.checksumMatches) problem("the CRC-32 of " + shownArchiveName(entry.name) + " does not match its contents");
            entries.push_back({entry.name, entry.size, entry.stored});
            facts.bytes += entry.size;
            return true;
        };
        end = readArchive(block.data(), blockBeforeTrailer(block), visitor);
    }
    facts.files = entries.size();
    facts.readWhole = end.damage.empty();
    std::vector<std::u16string> names;
    for (const Indexed& entry : entries) names.push_back(entry.name);
    std::size_t offender = 0;
    if (const char* rule = archiveTreeProblemOf(names, caseless, offender)) {
        problem("archive name \"" + shownArchiveName(names[offender]) + "\" " + rule);
    }
    if (!end.damage.empty()) {
        problem("damaged frame: " + end.damage);
    } else if (!end.frameEndsThere) {
        problem("damaged frame: the frame does not end with the archive's end marker");
    } else {
        if (const char* padding = blockPaddingProblem(reinterpret_cast<const unsigned char*>(block.data()),
                                                      block.size(), end.frameLength)) {
            problem(std::string("damaged block: ") + padding);
        }
        if (entries.empty()) problem("damaged block: the archive holds no file, not even the one a start runs");
    }
    startIndex(facts.index, entries.size());
    for (const Indexed& entry : entries) addToIndex(facts.index, entry.name, entry.size, entry.stored);
    // An archive in several frames gets their table, when they make one.
    bool table = end.framesMakeTable && end.frames.size() >= 2 && end.frames.size() <= kMostIndexFrames;
    finishIndex(facts.index, table ? end.frames.data() : nullptr, table ? static_cast<std::uint32_t>(end.frames.size()) : 0);
    return sound;
}

// The index beside the block, when the launcher has one (a block placed as it stands has none).
bool checkIndex(const fs::path& path, const AttachedParts& parts, const ArchiveFacts& facts) {
    if (parts.index == nullptr) return true;
    std::string index(reinterpret_cast<const char*>(parts.index), static_cast<std::size_t>(parts.indexLength));
    std::size_t body = index.size() >= 4 ? index.size() - 4 : 0;
    if (index.size() < 4 || indexChecksum(parts.index, body) != getNumber(index, body, 4)) {
        complain(path, "damaged index: its own CRC-32 does not match it");
        return false;
    }
    if (facts.readWhole && index != facts.index) {
        complain(path, "damaged index: it does not describe the archive in the block");
        return false;
    }
    return true;
}

bool checkBuildDigest(const fs::path& path, const AttachedParts& parts, const std::string& block) {
    if (parts.buildDigest == nullptr) return true;
    std::string recorded(reinterpret_cast<const char*>(parts.buildDigest), kBuildDigestSize);
    if (digestOfBlock(block) == recorded) return true;
    complain(path, "damaged build digest: it is not the digest of the block (" + toHex(recorded) + " recorded, " +
                       toHex(digestOfBlock(block)) + " found)");
    return false;
}

// ---- Writing the files ----
//
// The folders below --to are entered one step at a time from the folder above, held open on
// Linux (openat and its kin), so that a symbolic link put in the way while the files are written
// is refused rather than followed. Windows has no such calls for a plain program: there each
// step is looked at just before it is taken, and every reparse point counts as a link.

enum class Found { Nothing, Folder, Link, Other, Unknown };

// What lies at path, without following a link there.
Found whatLiesAt(const fs::path& path) {
#ifdef _WIN32
    DWORD attributes = GetFileAttributesW(path.c_str());
    if (attributes == INVALID_FILE_ATTRIBUTES) {
        DWORD error = GetLastError();
        return error == ERROR_FILE_NOT_FOUND || error == ERROR_PATH_NOT_FOUND ? Found::Nothing : Found::Unknown;
    }
    if ((attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) return Found::Link;
    return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0 ? Found::Folder : Found::Other;
#else
    struct stat status;
    if (lstat(path.c_str(), &status) != 0) return errno == ENOENT ? Found::Nothing : Found::Unknown;
    if (S_ISLNK(status.st_mode)) return Found::Link;
    return S_ISDIR(status.st_mode) ? Found::Folder : Found::Other;
#endif
}

std::string lastSystemError() {
#ifdef _WIN32
    return std::system_category().message(static_cast<int>(GetLastError()));
#else
    return std::strerror(errno);
#endif
}

// Why fwrite or fclose failed: the C library's reason, or a plain one for a write that the
// system took only in part without an error (Wine's answer on a full disk).
std::string writeFailure() {
    return errno != 0 ? std::strerror(errno) : "the disk took only part of it; it may be full";
}

// A folder being written into: its path for messages and, on Linux, an open descriptor that
// the next steps start from (-1 when not open, or not owned by this Folder).
struct Folder {
    fs::path path;
    int descriptor = -1;
    bool owned = false;
};

void closeFolder(Folder& folder) {
#ifndef _WIN32
    if (folder.owned && folder.descriptor >= 0) close(folder.descriptor);
#endif
    folder.descriptor = -1;
    folder.owned = false;
}

// The folder at path itself, never a link there. Empty, or the reason it failed.
std::string openFolder(const fs::path& path, Folder& folder) {
    folder.path = path;
#ifdef _WIN32
    return whatLiesAt(path) == Found::Folder ? "" : "is no longer the empty folder it was";
#else
    folder.descriptor = open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    folder.owned = folder.descriptor >= 0;
    return folder.owned ? "" : lastSystemError();
#endif
}

// What lies at name inside the folder, without following a link there.
Found whatLiesIn(const Folder& folder, const fs::path& name) {
#ifdef _WIN32
    return whatLiesAt(folder.path / name);
#else
    struct stat status;
    if (fstatat(folder.descriptor, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
        return errno == ENOENT ? Found::Nothing : Found::Unknown;
    }
    if (S_ISLNK(status.st_mode)) return Found::Link;
    return S_ISDIR(status.st_mode) ? Found::Folder : Found::Other;
#endif
}

// Why a folder cannot be gone through when something else lies where it goes.
std::string refusedFolder(Found found) {
    if (found == Found::Link) return "is a symbolic link where a folder goes; it is not followed";
    if (found == Found::Other) return "lies where a folder goes, and is not one";
    return "cannot be looked at: " + lastSystemError();
}

// The folder `name` inside parent, made when missing with the mode a launcher gives its folders.
// A link or anything but a folder there refuses. Empty, or the reason it failed.
std::string enterFolder(const Folder& parent, const fs::path& name, Folder& child) {
    child.path = parent.path / name;
#ifdef _WIN32
    Found found = whatLiesAt(child.path);
    if (found == Found::Folder) return "";
    if (found != Found::Nothing) return refusedFolder(found);
    return CreateDirectoryW(child.path.c_str(), nullptr) ? "" : "cannot be created: " + lastSystemError();
#else
    if (mkdirat(parent.descriptor, name.c_str(), 0755) != 0 && errno != EEXIST) {
        return "cannot be created: " + lastSystemError();
    }
    child.descriptor = openat(parent.descriptor, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    child.owned = child.descriptor >= 0;
    if (child.owned) return "";
    std::string reason = "cannot be opened: " + lastSystemError();
    Found found = whatLiesIn(parent, name);
    return found == Found::Folder || found == Found::Nothing ? reason : refusedFolder(found);
#endif
}

// A file that did not exist, opened for writing; never one reached through a link. A
// launcher's files are executable on Linux, and these get the same mode.
std::FILE* createFileIn(const Folder& folder, const fs::path& name) {
#ifdef _WIN32
    int descriptor = _wopen((folder.path / name).c_str(), _O_CREAT | _O_EXCL | _O_WRONLY | _O_BINARY,
                            _S_IREAD | _S_IWRITE);
    return descriptor < 0 ? nullptr : _fdopen(descriptor, "wb");
#else
    int descriptor = openat(folder.descriptor, name.c_str(), O_CREAT | O_EXCL | O_WRONLY | O_NOFOLLOW | O_CLOEXEC, 0755);
    return descriptor < 0 ? nullptr : fdopen(descriptor, "wb");
#endif
}

// Moves `from` over `to` inside the folder: a link at `to` is replaced, not followed.
bool renameIn(const Folder& folder, const fs::path& from, const fs::path& to) {
#ifdef _WIN32
    return MoveFileExW((folder.path / from).c_str(), (folder.path / to).c_str(), MOVEFILE_REPLACE_EXISTING);
#else
    return renameat(folder.descriptor, from.c_str(), folder.descriptor, to.c_str()) == 0;
#endif
}

void removeIn(const Folder& folder, const fs::path& name) {
#ifdef _WIN32
    DeleteFileW((folder.path / name).c_str());
#else
    unlinkat(folder.descriptor, name.c_str(), 0);
#endif
}

// Why a start would not trust the folder: the line it gives ("The folder '...' can be changed
// by other users."), or empty when the folder and every folder above it are the user's and the
// system's alone, or the folder is missing. The extracted files are run as a start's are, and
// whoever else can change the folder could replace one of them.
std::string distrustedFolder(const fs::path& folder) {
    std::error_code error;
    fs::path absolute = fs::absolute(folder, error);
    if (error) return "cannot be looked at: " + error.message();
#ifdef _WIN32
    std::u16string path(reinterpret_cast<const char16_t*>(absolute.c_str()));
#else
    std::u16string path;
    if (!utf8ToUtf16(absolute.string(), path)) return "cannot be looked at: its name is not UTF-8";
#endif
    const WideChar* wide = reinterpret_cast<const WideChar*>(path.c_str());
    FolderChainVerdict verdict = examineFolderChain(wide);
    if (verdict.chain != FolderChain::Shared) return "";
    return utf16ToUtf8(reinterpret_cast<const char16_t*>(folderRefusalLine(wide, verdict)));
}

// The folder to write into: made when missing, otherwise an empty folder that is not a link;
// either way one that a start would trust, looked at before it is made and after.
bool prepareFolder(const fs::path& folder) {
    auto refuse = [&](const std::string& reason) {
        complain(folder, reason);
        return false;
    };
    std::string distrust = distrustedFolder(folder);
    if (!distrust.empty()) return refuse(distrust);
    switch (whatLiesAt(folder)) {
        case Found::Nothing: {
            std::error_code error;
            fs::create_directories(folder, error);
            if (error) return refuse("cannot be created: " + error.message());
            distrust = distrustedFolder(folder);
            return distrust.empty() || refuse(distrust);
        }
        case Found::Link:
            return refuse("is a symbolic link; give the folder it leads to, or a new folder");
        case Found::Other:
            return refuse("is not a folder");
        case Found::Unknown:
            return refuse("cannot be looked at: " + lastSystemError());
        case Found::Folder:
            break;
    }
    std::error_code error;
    bool empty = fs::is_empty(folder, error);
    if (error) return refuse("cannot be read: " + error.message());
    if (!empty) return refuse("is not empty: the files are extracted only into a new or empty folder");
    return true;
}

// Puts one entry at a time in place below the folder: written under a temporary name beside
// its final one, then renamed, so that a failure never leaves part of a file under its name.
class FileWriter {
public:
    explicit FileWriter(const Folder& root) : root_(root) {
        char name[kTemporaryNameCapacity];
        temporaryName(name, TemporaryKind::Extracted, static_cast<std::uint32_t>(currentProcessId()));
        temporaryName_ = pathFromUtf8(name);
    }
    ~FileWriter() {
        discard();
        closeFolder(parent_);
    }

    bool start(const BlockEntry& entry) {
        closeFolder(parent_);
        parent_ = Folder{root_.path, root_.descriptor, false};
        std::size_t from = 0;
        for (std::size_t separator; (separator = entry.name.find(u'\\', from)) != std::u16string::npos;
             from = separator + 1) {
            Folder child;
            std::string reason = enterFolder(parent_, componentOf(entry.name, from, separator), child);
            closeFolder(parent_);
            parent_ = child;
            if (!reason.empty()) return fail(child.path, reason);
        }
        finalName_ = componentOf(entry.name, from, entry.name.size());
        if (whatLiesIn(parent_, finalName_) == Found::Folder) return fail(finalPath(), "a folder lies where this file goes");
        file_ = createFileIn(parent_, temporaryName_);
        if (file_ == nullptr) return fail(finalPath(), "cannot be written: " + lastSystemError());
        temporaryLies_ = true;
        return true;
    }

    bool write(const unsigned char* bytes, std::size_t count) {
        errno = 0;
        if (std::fwrite(bytes, 1, count, file_) == count) return true;
        return fail(finalPath(), "cannot be written: " + writeFailure());
    }

    bool finish() {
        std::FILE* file = file_;
        file_ = nullptr;
        errno = 0;
        if (std::fclose(file) != 0) return fail(finalPath(), "cannot be written: " + writeFailure());
        if (!renameIn(parent_, temporaryName_, finalName_)) {
            return fail(finalPath(), "cannot be put in place: " + lastSystemError());
        }
        temporaryLies_ = false;
        ++placed_;
        return true;
    }

    std::size_t placed() const { return placed_; }

private:
    static unsigned long currentProcessId() {
#ifdef _WIN32
        return GetCurrentProcessId();
#else
        return static_cast<unsigned long>(getpid());
#endif
    }

    static fs::path componentOf(const std::u16string& name, std::size_t from, std::size_t to) {
        return pathFromUtf8(utf16ToUtf8(name.substr(from, to - from)));
    }

    fs::path finalPath() const { return parent_.path / finalName_; }

    bool fail(const fs::path& path, const std::string& reason) {
        complain(path, reason);
        discard();
        return false;
    }

    // The temporary of the entry being written, when there is one, goes: also after its close
    // or its move failed, so that a retry finds no file of its own left in the folder.
    void discard() {
        if (file_ != nullptr) std::fclose(file_);
        file_ = nullptr;
        if (temporaryLies_) removeIn(parent_, temporaryName_);
        temporaryLies_ = false;
    }

    const Folder& root_;
    Folder parent_;
    fs::path temporaryName_;
    fs::path finalName_;
    std::FILE* file_ = nullptr;
    bool temporaryLies_ = false;  // from its creation until it is moved under its name
    std::size_t placed_ = 0;
};

bool writeFiles(const std::string& block, const fs::path& folder, const ArchiveFacts& facts) {
    Folder root;
    std::string reason = openFolder(folder, root);
    if (!reason.empty()) {
        complain(folder, "cannot be opened: " + reason);
        return false;
    }
    bool whole = false;
    {
        FileWriter writer(root);
        ProgressLine progress("extracting", facts.bytes);
        std::uint64_t written = 0;
        ArchiveVisitor visitor;
        visitor.entryStarts = [&](const BlockEntry& entry) { return writer.start(entry); };
        visitor.contents = [&](const unsigned char* bytes, std::size_t count) {
            written += count;
            progress.show(written);
            return writer.write(bytes, count);
        };
        visitor.entryEnds = [&](const BlockEntry&) { return writer.finish(); };
        ArchiveEnd end = readArchive(block.data(), blockBeforeTrailer(block), visitor);
        // Checked whole a moment ago: only memory gone bad could find damage now.
        if (!end.damage.empty()) complain(folder, "the block could not be read a second time: " + end.damage);
        whole = !end.stopped && end.damage.empty();
        if (!whole) {
            complain(folder, "extraction stopped after " + std::to_string(writer.placed()) + " of " +
                                 std::to_string(facts.files) + " files");
        }
    }  // the writer's temporary goes before the folder is closed
    closeFolder(root);
    return whole;
}

}  // namespace

int verifyFile(const std::string& name) {
    auto start = std::chrono::steady_clock::now();
    fs::path path = pathFromUtf8(name);
    ReadBack file;
    if (!readBack(path, file)) return 1;
    ArchiveFacts facts;
    bool sound = checkArchive(path, file.block, "verifying", forWindows(file), facts);
    if (file.isLauncher) {
        sound = checkIndex(path, file.launcher.parts, facts) && sound;
        sound = checkBuildDigest(path, file.launcher.parts, file.block) && sound;
    }
    if (!sound) return 1;
    std::string checked = "frame";
    if (file.isLauncher) {
        checked = "container, frame";
        checked += file.launcher.parts.index != nullptr ? ", index" : " (no index: a block placed as it stands)";
        checked += file.launcher.parts.buildDigest != nullptr ? ", build digest" : " (no build digest)";
    }
    std::printf("verified %s: %s and the CRC-32 of %zu files (%s) are sound, %.2f s\n", name.c_str(), checked.c_str(),
                facts.files, formatBytes(facts.bytes).c_str(), secondsSince(start));
    return 0;
}

int extractFile(const std::string& name, const std::string& folderName) {
    auto start = std::chrono::steady_clock::now();
    fs::path path = pathFromUtf8(name);
    fs::path folder = pathFromUtf8(folderName);
    ReadBack file;
    if (!readBack(path, file)) return 1;
    ArchiveFacts facts;
    // The files land on this system's file system, and the names are held to its rule too.
#ifdef _WIN32
    const bool caseless = true;
#else
    const bool caseless = forWindows(file);
#endif
    if (!checkArchive(path, file.block, "checking", caseless, facts)) {
        complain(path, "nothing was extracted");
        return 1;
    }
    if (!prepareFolder(folder) || !writeFiles(file.block, folder, facts)) return 1;
    std::printf("extracted %zu files (%s) in %.2f s -> %s\n", facts.files, formatBytes(facts.bytes).c_str(),
                secondsSince(start), folderName.c_str());
    return 0;
}

}  // namespace pack
