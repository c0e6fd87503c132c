// Files, folders, mappings and memory on Linux, with the Windows contracts the core relies on.
//
// Sections: files and mappings (with folder security and views).
#include "platform/posix/posix_layer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/vfs.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>
#include <vector>

#include "platform/command_line_quoting.h"

extern char** environ;

namespace posix {

// ---- Files and mappings --------------------------------------------------------------------------


Object* newObject(Kind kind, int fd) {
    auto* object = new Object;
    object->kind = kind;
    object->fd = fd;
    return object;
}

Object StandardObjects[3];

Object* objectOf(Handle handle) { return static_cast<Object*>(handle); }

Handle createFile(const WideChar* path, Dword access, Dword shareMode, void*, Dword disposition, Dword, Handle) {
    std::string narrowPath;
    if (!toUtf8(path, narrowPath)) return failWith(win::kErrorInvalidName, kInvalidHandle);
    int flags = O_CLOEXEC;
    if ((access & win::kGenericWrite) != 0) {
        flags |= (access & win::kGenericRead) != 0 ? O_RDWR : O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    bool heldWhileWritten = disposition == win::kCreateAlways && (shareMode & win::kFileShareRead) == 0;
    if (disposition == win::kCreateAlways) flags |= O_CREAT;
    if (disposition == win::kCreateNew) flags |= O_CREAT | O_EXCL;
    // Emptied only once it is held: a file that someone holds is refused whole, as Windows
    // refuses to open a file in use, and loses nothing.
    if (disposition == win::kCreateAlways && !heldWhileWritten) flags |= O_TRUNC;
    // Created files can be run: the application and whatever it starts from its folder. No
    // one but the user may change them, whatever the umask.
    int fd = open(narrowPath.c_str(), flags, 0755);
    // Windows names a file that is there already as such; a folder made is "already exists".
    if (fd < 0 && errno == EEXIST && disposition == win::kCreateNew) return failWith(win::kErrorFileExists, kInvalidHandle);
    if (fd < 0) return failWithErrno(kInvalidHandle);
    // Windows opens no directory as a file. Opened for writing, Linux refuses one itself.
    struct stat status{};
    if ((flags & O_ACCMODE) == O_RDONLY && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        close(fd);
        return failWith(win::kErrorAccessDenied, kInvalidHandle);
    }
    // A file created that Windows would let no one read while it is written is held as such
    // here: holdFile's exclusive hold is refused for as long as its writer lives.
    if (heldWhileWritten) {
        int result;
        do {
            result = flock(fd, LOCK_EX | LOCK_NB);
        } while (result != 0 && errno == EINTR);
        // As O_TRUNC would: a device or a pipe has nothing to empty. A file just made is
        // empty already, and truncating it anyway costs a start a journal write per file.
        if (result == 0 && fstat(fd, &status) == 0 && S_ISREG(status.st_mode) && status.st_size > 0) {
            result = ftruncate(fd, 0);
        }
        if (result != 0) {
            int error = errno;
            close(fd);
            return failWith(error == EWOULDBLOCK ? win::kErrorSharingViolation : windowsCodeOf(error), kInvalidHandle);
        }
    }
    return newObject(Kind::File, fd);
}

Bool writeFile(Handle file, const void* data, Dword count, Dword* written, void* overlapped) {
    const auto* bytes = static_cast<const char*>(data);
    const auto* at = static_cast<const WriteOffset*>(overlapped);
    auto offset = at != nullptr ? static_cast<off_t>(std::uint64_t{at->offsetHigh} << 32 | at->offset) : 0;
    Dword done = 0;
    while (done < count) {
        int fd = objectOf(file)->fd;
        ssize_t result = at != nullptr ? pwrite(fd, bytes + done, count - done, offset + done) : write(fd, bytes + done, count - done);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) {
            if (written != nullptr) *written = done;
            return result < 0 ? failWithErrno(kFalse) : failWith(win::kErrorDiskFull, kFalse);
        }
        done += static_cast<Dword>(result);
    }
    if (written != nullptr) *written = done;
    return kTrue;
}

Bool closeHandle(Handle handle) {
    Object* object = objectOf(handle);
    if (object == nullptr || object == kInvalidHandle) return failWith(win::kErrorInvalidHandle, kFalse);
    if (object >= StandardObjects && object < StandardObjects + 3) return kTrue;
    switch (object->kind) {
        case Kind::File:
        case Kind::Mapping:
            close(object->fd);
            break;
        case Kind::Process: {
            if (startedPid(object) == 0) break;  // suspended: the start is dropped with its handles
            forgetChild(object->pid);
            if (object->pidfd >= 0) close(object->pidfd);
            // Reap the child if it has ended; a running one is left to finish on its own.
            siginfo_t info{};
            if (waitid(P_PID, static_cast<id_t>(object->pid), &info, WEXITED | WNOHANG) == 0 && info.si_pid != 0 &&
                object->start != nullptr) {
                object->start->reaped = true;
            }
            break;
        }
        case Kind::Job:
            closeJob(object);
            break;
        case Kind::Thread:
            if (object->joinable) pthread_detach(object->thread);
            break;
        case Kind::Semaphore:
            sem_destroy(&object->semaphore);
            break;
    }
    delete object;
    return kTrue;
}

// Every folder is made private: no write permission for group or others, whatever the umask.
Bool createDirectory(const WideChar* path, void*) {
    std::string narrowPath;
    if (!toUtf8(path, narrowPath)) return failWith(win::kErrorInvalidName, kFalse);
    return mkdir(narrowPath.c_str(), 0755) == 0 ? kTrue : failWithErrno(kFalse);
}

// The mode createDirectory gives already is the private one.
void* getPrivateFolderSecurity() {
    static char marker;
    return &marker;
}

Dword principalOfUser(uid_t uid) {
    if (uid == getuid()) return kPrincipalUser;
    return uid == 0 ? kPrincipalSystem : kPrincipalOther;
}

// A group counts as the user alone when it is the user's private group: the same name as
// the user and no other members. When the account files do not say so, it counts as others'.
Dword principalOfGroup(gid_t gid) {
    std::string userName;
    if (!findUserName(getuid(), userName)) return kPrincipalOther;
    return isPrivateGroupOf(gid, userName) ? kPrincipalUser : kPrincipalOther;
}

Dword worsePrincipal(Dword left, Dword right) {
    if (left == kPrincipalOther || right == kPrincipalOther) return kPrincipalOther;
    return left == kPrincipalSystem || right == kPrincipalSystem ? kPrincipalSystem : kPrincipalUser;
}

namespace {
// The device number in decimal: the same for every path on one file system.
void describeVolume(dev_t device, FolderSecurity* security) {
    char digits[24];
    int length = std::snprintf(digits, sizeof digits, "%llu", static_cast<unsigned long long>(device));
    for (int i = 0; i < length; ++i) security->volume[i] = static_cast<WideChar>(digits[i]);
}
}  // namespace

// Write permission on a folder lets its holder add entries, and remove or rename anyone's;
// in a folder of root's with the sticky bit (as /tmp is), only add them. Every file system
// trusted here keeps owners and modes, and a root is renamed or removed by no one: neither
// hasNoSecurity nor isVolumeRoot is ever given.
Bool getFolderSecurity(const WideChar* path, FolderSecurity* security) {
    std::string narrowPath;
    if (!toUtf8(path, narrowPath)) return failWith(win::kErrorInvalidName, kFalse);
    struct stat link{};
    if (lstat(narrowPath.c_str(), &link) != 0) return failWithErrno(kFalse);
    *security = FolderSecurity{};
    struct stat status = link;
    security->isLink = S_ISLNK(link.st_mode) ? kTrue : kFalse;
    if (security->isLink && stat(narrowPath.c_str(), &status) != 0) return failWithErrno(kFalse);
    security->owner = worsePrincipal(principalOfUser(link.st_uid), principalOfUser(status.st_uid));
    describeVolume(status.st_dev, security);
    const Dword changes = win::kFileAddFile | win::kFileAddSubdirectory | win::kFileDeleteChild;
    bool stickyOfRoot = (status.st_mode & S_ISVTX) != 0 && status.st_uid == 0;
    const Dword granted = stickyOfRoot ? win::kFileAddFile | win::kFileAddSubdirectory : changes;
    auto grant = [&](Dword principal, Dword rights) {
        security->entries[security->entryCount++] = FolderAccessEntry{principal, rights};
    };
    if ((status.st_mode & S_IWUSR) != 0) grant(principalOfUser(status.st_uid), changes);
    // When everyone may write, whose the group is changes nothing, and looking it up costs a
    // read of the user and group databases (/tmp is such a folder).
    if ((status.st_mode & S_IWOTH) != 0) {
        grant(kPrincipalOther, granted);
    } else if ((status.st_mode & S_IWGRP) != 0) {
        grant(principalOfGroup(status.st_gid), granted);
    }
    return kTrue;
}

// rename() replaces in one step whatever the flags say; without the flag Windows refuses an
// existing target, which link() and unlink() reproduce.
Bool moveFileEx(const WideChar* existing, const WideChar* replacement, Dword flags) {
    std::string from, to;
    if (!toUtf8(existing, from) || !toUtf8(replacement, to)) return failWith(win::kErrorInvalidName, kFalse);
    if ((flags & win::kMovefileReplaceExisting) != 0) {
        return rename(from.c_str(), to.c_str()) == 0 ? kTrue : failWithErrno(kFalse);
    }
    if (SystemCalls.renameWithoutReplacing(from.c_str(), to.c_str()) == 0) return kTrue;
    // Kernels before 3.15, some file systems and some system-call filters know no renameat2
    // (EPERM from a filter); a hard link never replaces anything either, for files.
    if (errno != EINVAL && errno != ENOSYS && errno != EPERM) return failWithErrno(kFalse);
    if (link(from.c_str(), to.c_str()) != 0) return failWithErrno(kFalse);
    unlink(from.c_str());
    return kTrue;
}

// rename() always replaces in the POSIX way: whoever holds the old file keeps it. Through the
// table, so that a layer that stands in for the move stands in for this too.
Bool replaceByRename(const WideChar* existing, const WideChar* replacement) {
    return os.MoveFileExW(existing, replacement, win::kMovefileReplaceExisting);
}

Bool deleteFile(const WideChar* path) {
    std::string narrowPath;
    if (!toUtf8(path, narrowPath)) return failWith(win::kErrorInvalidName, kFalse);
    // Windows deletes no directory as a file.
    struct stat status{};
    if (lstat(narrowPath.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        return failWith(win::kErrorAccessDenied, kFalse);
    }
    return unlink(narrowPath.c_str()) == 0 ? kTrue : failWithErrno(kFalse);
}

Dword getFileSize(Handle file, Dword* high) {
    struct stat status{};
    if (fstat(objectOf(file)->fd, &status) != 0) return failWithErrno(win::kInvalidFileSize);
    auto size = static_cast<std::uint64_t>(status.st_size);
    if (high != nullptr) *high = static_cast<Dword>(size >> 32);
    LastError = 0;  // a low half of all ones is then a real length
    return static_cast<Dword>(size);
}

Handle createFileMapping(Handle file, void*, Dword, Dword, Dword, const WideChar*) {
    struct stat status{};
    if (fstat(objectOf(file)->fd, &status) != 0) return failWithErrno(Handle{nullptr});
    if (status.st_size == 0) return failWith(win::kErrorFileInvalid, Handle{nullptr});
    int fd = fcntl(objectOf(file)->fd, F_DUPFD_CLOEXEC, 0);
    if (fd < 0) return failWithErrno(Handle{nullptr});
    Object* mapping = newObject(Kind::Mapping, fd);
    mapping->size = static_cast<std::uint64_t>(status.st_size);
    return mapping;
}

// A view of a file is a copy read with pread into memory of the launcher's own. A shared
// mapping would follow the file: when another process empties or shortens it meanwhile, a
// read past its new end is SIGBUS. Windows refuses to shorten a mapped file, so a view there
// never changes length under its reader; the copy keeps that promise here. It is also faster
// than a mapping for the many small files of a start, and costs no unmap.
struct View {
    const void* address;
    std::size_t length;
    std::size_t copyCapacity;  // a copy's buffer, kept for the next view; 0 for a mapping
};
// Never destroyed: a start that ends with exit() while the decoder thread still allocates
// or releases memory must not find the list gone.
std::vector<View>& Views = *new std::vector<View>();
pthread_mutex_t ViewsLock = PTHREAD_MUTEX_INITIALIZER;

void rememberView(const View& view) {
    pthread_mutex_lock(&ViewsLock);
    Views.push_back(view);
    pthread_mutex_unlock(&ViewsLock);
}

// The view's record, taken out of the list; false when there is none at that address.
bool forgetView(const void* address, View& view) {
    pthread_mutex_lock(&ViewsLock);
    bool found = false;
    for (std::size_t i = 0; i < Views.size() && !found; ++i) {
        if (Views[i].address == address) {
            view = Views[i];
            Views.erase(Views.begin() + static_cast<long>(i));
            found = true;
        }
    }
    pthread_mutex_unlock(&ViewsLock);
    return found;
}

// One buffer serves every view of a file in turn, so that checking many files allocates once.
thread_local char* SpareCopy = nullptr;
thread_local std::size_t SpareCopyCapacity = 0;

char* takeCopyBuffer(std::size_t length, std::size_t& capacity) {
    if (SpareCopy != nullptr && SpareCopyCapacity >= length) {
        char* buffer = SpareCopy;
        capacity = SpareCopyCapacity;
        SpareCopy = nullptr;
        return buffer;
    }
    capacity = length;
    return static_cast<char*>(std::malloc(length));
}

// The larger buffer is kept, up to a size the launcher's own views never pass.
constexpr std::size_t kLargestSpareCopy = 4u << 20;

void giveBackCopyBuffer(char* buffer, std::size_t capacity) {
    if (capacity > kLargestSpareCopy || (SpareCopy != nullptr && SpareCopyCapacity >= capacity)) {
        std::free(buffer);
        return;
    }
    std::free(SpareCopy);
    SpareCopy = buffer;
    SpareCopyCapacity = capacity;
}

const void* mapViewOfFile(Handle mapping, Dword, Dword offsetHigh, Dword offsetLow, std::size_t bytes) {
    Object* object = objectOf(mapping);
    std::uint64_t offset = (static_cast<std::uint64_t>(offsetHigh) << 32) | offsetLow;
    if (offset >= object->size) return failWith(win::kErrorInvalidParameter, static_cast<const void*>(nullptr));
    std::size_t length = bytes != 0 ? bytes : static_cast<std::size_t>(object->size - offset);
    std::size_t capacity = 0;
    char* buffer = takeCopyBuffer(length, capacity);
    if (buffer == nullptr) return failWith(win::kErrorNotEnoughMemory, static_cast<const void*>(nullptr));
    for (std::size_t done = 0; done < length;) {
        ssize_t result = pread(object->fd, buffer + done, length - done, static_cast<off_t>(offset + done));
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) {
            // Shortened since the mapping was made: Windows would not have let that happen,
            // so the view cannot be had.
            Dword code = result < 0 ? windowsCodeOf(errno) : win::kErrorFileInvalid;
            giveBackCopyBuffer(buffer, capacity);
            return failWith(code, static_cast<const void*>(nullptr));
        }
        done += static_cast<std::size_t>(result);
    }
    rememberView({buffer, length, capacity});
    return buffer;
}

Bool unmapViewOfFile(const void* address) {
    View view{};
    if (!forgetView(address, view)) return failWith(win::kErrorInvalidParameter, kFalse);
    if (view.copyCapacity != 0) {
        giveBackCopyBuffer(static_cast<char*>(const_cast<void*>(address)), view.copyCapacity);
    } else {
        munmap(const_cast<void*>(address), view.length);
    }
    return kTrue;
}

// Anonymous memory, like the views remembered with its length for the release.
void* virtualAlloc(void*, std::size_t size, Dword, Dword) {
    void* address = mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (address == MAP_FAILED) return failWithErrno(static_cast<void*>(nullptr));
    // Large buffers written from end to end (the decoder's window) do best on huge pages:
    // far fewer faults and TLB misses.
    if (size >= (2u << 20)) madvise(address, size, MADV_HUGEPAGE);
    rememberView({address, size, 0});
    return address;
}

Bool virtualFree(void* address, std::size_t, Dword) { return unmapViewOfFile(address); }

// The system's page: 4 KiB on x86-64, 4, 16 or 64 KiB on arm64, as its kernel was built. madvise
// takes only ranges that start on one.
std::uintptr_t pageSize() {
    static const std::uintptr_t page = static_cast<std::uintptr_t>(sysconf(_SC_PAGESIZE));
    return page;
}

// Sequential readahead for a range that is read once from front to back (the block), which
// the image's mapping otherwise reads page by page.
Bool prefetchVirtualMemory(const void* address, std::size_t size) {
    const std::uintptr_t page = pageSize();
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(address) & ~(page - 1);
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(address) + size;
    if (end <= start) return kFalse;
    return madvise(reinterpret_cast<void*>(start), end - start, MADV_SEQUENTIAL) == 0 ? kTrue : failWithErrno(kFalse);
}

Bool virtualUnlock(const void* address, std::size_t size) {
    const std::uintptr_t page = pageSize();
    std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(address) + page - 1) & ~(page - 1);
    std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(address) + size) & ~(page - 1);
    if (end <= start) return kFalse;
    return madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0 ? kTrue : failWithErrno(kFalse);
}

Bool populateForWriting(void* address, std::size_t size) {
    constexpr int kPopulateWrite = 23;  // MADV_POPULATE_WRITE, which older headers lack
    return madvise(address, size, kPopulateWrite) == 0 ? kTrue : failWithErrno(kFalse);
}

// ---- Reading a file whole, cheaply ----------------------------------------------------------------

// The fewest calls a check can make: open, reads until one gives nothing, close. A folder
// opens, and its first read fails with EISDIR, which is Windows' access denied.
Bool readWholeFile(const WideChar* path, unsigned char* buffer, std::size_t capacity, FilePartConsumer consume,
                   void* context) {
    std::string narrowPath;
    if (!toUtf8(path, narrowPath)) return failWith(win::kErrorInvalidName, kFalse);
    int fd = open(narrowPath.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return failWithErrno(kFalse);
    for (;;) {
        ssize_t result = read(fd, buffer, capacity);
        if (result < 0 && errno == EINTR) continue;
        if (result <= 0) {
            Bool ended = result == 0 ? kTrue : failWithErrno(kFalse);
            close(fd);
            return ended;
        }
        consume(context, buffer, static_cast<std::size_t>(result));
    }
}

// ---- Metadata without opening -----------------------------------------------------------------

namespace {

FileMetadata metadataOf(const struct stat& status) {
    FileMetadata metadata{};
    metadata.size = static_cast<std::uint64_t>(status.st_size);
    metadata.lastWrite = static_cast<std::uint64_t>(status.st_mtim.tv_sec) * 1000000000ull +
                         static_cast<std::uint64_t>(status.st_mtim.tv_nsec);
    metadata.change = static_cast<std::uint64_t>(status.st_ctim.tv_sec) * 1000000000ull +
                      static_cast<std::uint64_t>(status.st_ctim.tv_nsec);
    metadata.identity = static_cast<std::uint64_t>(status.st_ino);
    metadata.volume = static_cast<std::uint64_t>(status.st_dev);
    if (S_ISDIR(status.st_mode)) metadata.attributes |= win::kFileAttributeDirectory;
    if (S_ISLNK(status.st_mode)) metadata.attributes |= win::kFileAttributeReparsePoint;
    return metadata;
}

}  // namespace

// One fstatat per entry of one opened folder: the folder's path is resolved once.
Bool listFolderMetadata(const WideChar* folder, FolderEntryConsumer consume, void* context) {
    std::string narrowPath;
    if (!toUtf8(folder, narrowPath)) return failWith(win::kErrorInvalidName, kFalse);
    int fd = open(narrowPath.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return failWithErrno(kFalse);
    DIR* directory = fdopendir(fd);
    if (directory == nullptr) {
        Bool failed = failWithErrno(kFalse);
        close(fd);
        return failed;
    }
    while (dirent* entry = readdir(directory)) {
        const char* name = entry->d_name;
        if (name[0] == '.' && (name[1] == 0 || (name[1] == '.' && name[2] == 0))) continue;
        struct stat status{};
        // An entry removed since the folder was read is simply not there.
        if (fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) continue;
        if (!consume(context, fromUtf8(name).c_str(), metadataOf(status))) break;
    }
    closedir(directory);
    return kTrue;
}

// statx is left alone: a seccomp filter may refuse it where fstatat passes.
Bool getFileMetadata(const WideChar* path, FileMetadata* metadata) {
    std::string narrowPath;
    if (!toUtf8(path, narrowPath)) return failWith(win::kErrorInvalidName, kFalse);
    struct stat status{};
    if (fstatat(AT_FDCWD, narrowPath.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return failWithErrno(kFalse);
    *metadata = metadataOf(status);
    return kTrue;
}

// ---- The file system that holds a path ---------------------------------------------------------

namespace {

// The types a build folder is likely to meet, as <linux/magic.h> numbers them. ext2, ext3 and
// ext4 share one number.
struct FileSystemType {
    std::uint64_t magic;
    const char* name;
};
constexpr FileSystemType kFileSystemTypes[] = {
    {0xEF53, "ext4"},          {0x58465342, "xfs"},    {0x9123683E, "btrfs"}, {0x01021994, "tmpfs"},
    {0x794C7630, "overlay"},   {0x4D44, "vfat"},       {0x2011BAB0, "exfat"}, {0x5346544E, "ntfs"},
    {0x65735546, "fuse"},      {0x6969, "nfs"},        {0xFF534D42, "cifs"},  {0x2FC12FC1, "zfs"},
    {0xF2F52010, "f2fs"},      {0x858458F6, "ramfs"},  {0x73717368, "squashfs"}, {0x9FA0, "proc"},
};

}  // namespace

// statfs rather than statvfs: only statfs names the type.
Bool getVolumeInformation(const WideChar* path, WideChar*, Dword, Dword*, Dword*, Dword*, WideChar* fileSystemName,
                          Dword fileSystemNameSize) {
    std::string narrowPath;
    if (!toUtf8(path, narrowPath)) return failWith(win::kErrorInvalidName, kFalse);
    struct statfs facts {};
    if (statfs(narrowPath.c_str(), &facts) != 0) return failWithErrno(kFalse);
    const char* name = "";
    for (const FileSystemType& type : kFileSystemTypes) {
        if (static_cast<std::uint64_t>(static_cast<std::uint32_t>(facts.f_type)) == type.magic) name = type.name;
    }
    if (fileSystemName == nullptr) return kTrue;
    WideString wideName = fromUtf8(name);
    if (copyOut(wideName, fileSystemName, fileSystemNameSize) > fileSystemNameSize - 1 || fileSystemNameSize == 0) {
        return failWith(122u /* ERROR_INSUFFICIENT_BUFFER */, kFalse);
    }
    return kTrue;
}

}  // namespace posix
