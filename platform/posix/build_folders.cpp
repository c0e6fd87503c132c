// Build folders on Linux: holds are flock locks on a descriptor, folders are read through a
// descriptor opened without following a link, and entries are examined without following one.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "platform/posix/posix_layer.h"

namespace posix {

namespace {

bool sameFile(const struct stat& left, const struct stat& right) {
    return left.st_dev == right.st_dev && left.st_ino == right.st_ino;
}

// O_NONBLOCK: a fifo put where a file is expected must not stop the start.
int openRegularFile(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return -1;
    struct stat status{};
    if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode)) {
        close(fd);
        errno = EACCES;
        return -1;
    }
    return fd;
}

// Whether the name still leads to the file held: a remover may have renamed its folder, or a
// file of the same name replaced it, while the lock was waited for.
bool pathStillNames(int fd, const std::string& path) {
    struct stat held{}, named{};
    return fstat(fd, &held) == 0 && lstat(path.c_str(), &named) == 0 && sameFile(held, named);
}

struct FolderReading {
    DIR* directory;
};

bool fillFindData(FolderReading* reading, FindData* data) {
    errno = 0;
    struct dirent* entry = readdir(reading->directory);
    if (entry == nullptr) return errno == 0 ? failWith(win::kErrorNoMoreFiles, false) : failWithErrno(false);
    WideString name = fromUtf8(entry->d_name);
    if (name.size() >= sizeof data->name / sizeof data->name[0]) name.resize(0);
    std::memcpy(data->name, name.c_str(), (name.size() + 1) * sizeof(WideChar));
    data->attributes = 0;
    struct stat status{};
    if (fstatat(dirfd(reading->directory), entry->d_name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
        if (S_ISLNK(status.st_mode)) data->attributes = win::kFileAttributeReparsePoint;
        if (S_ISDIR(status.st_mode)) data->attributes = win::kFileAttributeDirectory;
    }
    if (data->attributes == 0) data->attributes = win::kFileAttributeNormal;
    return true;
}

}  // namespace

Handle holdFile(const WideChar* path, Dword hold) {
    std::string narrowPath;
    if (!toUtf8(path, narrowPath)) return failWith(win::kErrorInvalidName, kInvalidHandle);
    for (int attempt = 0; attempt < 100; ++attempt) {
        int fd = openRegularFile(narrowPath);
        if (fd < 0) return failWithErrno(kInvalidHandle);
        int operation = hold == kHoldShared ? LOCK_SH : LOCK_EX | LOCK_NB;
        int result;
        do {
            result = flock(fd, operation);
        } while (result != 0 && errno == EINTR);
        if (result != 0) {
            int error = errno;
            close(fd);
            return failWith(error == EWOULDBLOCK ? win::kErrorSharingViolation : windowsCodeOf(error), kInvalidHandle);
        }
        if (!pathStillNames(fd, narrowPath)) {
            close(fd);
            continue;
        }
        if (hold == kHoldExclusiveThenDelete && unlink(narrowPath.c_str()) != 0) {
            int error = errno;
            close(fd);
            return failWith(windowsCodeOf(error), kInvalidHandle);
        }
        return newObject(Kind::File, fd);
    }
    return failWith(win::kErrorSharingViolation, kInvalidHandle);
}

Handle findFirstFile(const WideChar* pattern, FindData* data) {
    std::string folder;
    if (!toUtf8(pattern, folder)) return failWith(win::kErrorInvalidName, kInvalidHandle);
    if (folder.size() < 2 || folder.compare(folder.size() - 2, 2, "/*") != 0) {
        return failWith(win::kErrorInvalidParameter, kInvalidHandle);
    }
    folder.resize(folder.size() - 2);
    int fd = open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return failWithErrno(kInvalidHandle);
    DIR* directory = fdopendir(fd);
    if (directory == nullptr) {
        int error = errno;
        close(fd);
        return failWith(windowsCodeOf(error), kInvalidHandle);
    }
    auto* reading = new FolderReading{directory};
    if (!fillFindData(reading, data)) {
        Dword error = LastError;
        closedir(directory);
        delete reading;
        return failWith(error == win::kErrorNoMoreFiles ? win::kErrorFileNotFound : error, kInvalidHandle);
    }
    return reading;
}

Bool findNextFile(Handle find, FindData* data) {
    return fillFindData(static_cast<FolderReading*>(find), data) ? kTrue : kFalse;
}

Bool findClose(Handle find) {
    auto* reading = static_cast<FolderReading*>(find);
    closedir(reading->directory);
    delete reading;
    return kTrue;
}

// rmdir removes no link; Windows's RemoveDirectoryW removes a link to a folder itself.
Bool removeDirectory(const WideChar* path) {
    std::string narrowPath;
    if (!toUtf8(path, narrowPath)) return failWith(win::kErrorInvalidName, kFalse);
    struct stat status{};
    if (lstat(narrowPath.c_str(), &status) == 0 && S_ISLNK(status.st_mode)) {
        return unlink(narrowPath.c_str()) == 0 ? kTrue : failWithErrno(kFalse);
    }
    return rmdir(narrowPath.c_str()) == 0 ? kTrue : failWithErrno(kFalse);
}

// Linux keeps a niceness per thread; the idle class yields the disk to every other reader.
void beginBackgroundWork() {
    setpriority(PRIO_PROCESS, static_cast<id_t>(syscall(SYS_gettid)), 19);
    constexpr int kIoprioClassIdle = 3, kIoprioWhoProcess = 1, kIoprioClassShift = 13;
    syscall(SYS_ioprio_set, kIoprioWhoProcess, 0, kIoprioClassIdle << kIoprioClassShift);
}

// EPERM: it runs, under another user.
Bool processIsRunning(Dword processId) {
    if (processId == 0 || processId > 0x7FFFFFFFu) return kFalse;
    return kill(static_cast<pid_t>(processId), 0) == 0 || errno == EPERM ? kTrue : kFalse;
}

}  // namespace posix
