// The operation table on Linux: our own emulation of each Windows operation, keeping the
// contract the core relies on (results, GetLastError codes, buffer-size rules).
//
// Sections: text conversion; errors; environment; paths and folders; time; files and
// mappings; processes; console control events; C runtime; the table.
#include "platform/platform.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <grp.h>
#include <poll.h>
#include <pthread.h>
#include <pwd.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
#include <sys/stat.h>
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

namespace {

// ---- Text conversion: the one place where UTF-16 meets the system's UTF-8 -------------------

using WideString = std::basic_string<WideChar>;

// False for a lone surrogate, which no UTF-8 name can hold.
bool toUtf8(const WideChar* text, std::string& out) {
    out.clear();
    for (; *text != 0; ++text) {
        std::uint32_t code = *text;
        if (code >= 0xD800 && code <= 0xDBFF) {
            if (text[1] < 0xDC00 || text[1] > 0xDFFF) return false;
            code = 0x10000 + ((code - 0xD800) << 10) + (text[1] - 0xDC00);
            ++text;
        } else if (code >= 0xDC00 && code <= 0xDFFF) {
            return false;
        }
        if (code < 0x80) {
            out += static_cast<char>(code);
        } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else if (code < 0x10000) {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (code >> 18));
            out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
        }
    }
    return true;
}

// Bytes that are not UTF-8 become U+FFFD, as a Windows program would see them.
WideString fromUtf8(const char* text) {
    WideString out;
    const auto* bytes = reinterpret_cast<const unsigned char*>(text);
    while (*bytes != 0) {
        std::uint32_t code = *bytes;
        int extra = code < 0x80 ? 0 : (code >> 5) == 0x6 ? 1 : (code >> 4) == 0xE ? 2 : (code >> 3) == 0x1E ? 3 : -1;
        if (extra > 0) code &= 0x3F >> extra;
        bool valid = extra >= 0;
        for (int i = 1; valid && i <= extra; ++i) {
            if ((bytes[i] & 0xC0) != 0x80) valid = false;
            else code = (code << 6) | (bytes[i] & 0x3F);
        }
        if (!valid || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) {
            out += WideChar(0xFFFD);
            ++bytes;
            continue;
        }
        bytes += extra + 1;
        if (code >= 0x10000) {
            code -= 0x10000;
            out += WideChar(0xD800 + (code >> 10));
            out += WideChar(0xDC00 + (code & 0x3FF));
        } else {
            out += WideChar(code);
        }
    }
    return out;
}

// Copies text and its terminator when it fits. Returns the length when it fits, otherwise
// the size needed (terminator included), writing nothing.
Dword copyOut(const WideString& text, WideChar* buffer, Dword size) {
    if (text.size() + 1 > size) return static_cast<Dword>(text.size() + 1);
    std::memcpy(buffer, text.c_str(), (text.size() + 1) * sizeof(WideChar));
    return static_cast<Dword>(text.size());
}

// ---- Errors ----------------------------------------------------------------------------------

thread_local Dword LastError = 0;

struct ErrorPair {
    Dword code;
    int errnoValue;
};
// The first pair of an errno gives its Windows code; the first of a code gives its text.
const ErrorPair kErrors[] = {
    {win::kErrorFileNotFound, ENOENT},     {win::kErrorPathNotFound, ENOTDIR},
    {win::kErrorAccessDenied, EACCES},     {win::kErrorAccessDenied, EPERM},
    {win::kErrorAccessDenied, EISDIR},     {win::kErrorInvalidHandle, EBADF},
    {win::kErrorNotEnoughMemory, ENOMEM},  {win::kErrorWriteProtect, EROFS},
    {win::kErrorSharingViolation, ETXTBSY}, {win::kErrorSharingViolation, EBUSY},
    {win::kErrorDiskFull, ENOSPC},         {win::kErrorDiskFull, EDQUOT},
    {win::kErrorInvalidParameter, EINVAL}, {win::kErrorInvalidName, EILSEQ},
    {win::kErrorAlreadyExists, EEXIST},    {win::kErrorBadExeFormat, ENOEXEC},
    {win::kErrorFilenameExcedRange, ENAMETOOLONG}, {win::kErrorIoDevice, EIO},
    {4, EMFILE},                           {223, EFBIG},
};

Dword windowsCodeOf(int errnoValue) {
    for (const ErrorPair& pair : kErrors) {
        if (pair.errnoValue == errnoValue) return pair.code;
    }
    return win::kErrorGenFailure;
}

template <class T>
T failWith(Dword code, T result) {
    LastError = code;
    return result;
}

template <class T>
T failWithErrno(T result) {
    return failWith(windowsCodeOf(errno), result);
}

Dword getLastError() { return LastError; }

Dword formatMessage(Dword flags, const void*, Dword code, Dword, char* buffer, Dword, void*) {
    const char* text = nullptr;
    for (const ErrorPair& pair : kErrors) {
        if (pair.code == code) {
            text = std::strerror(pair.errnoValue);
            break;
        }
    }
    if (text == nullptr || (flags & win::kFormatMessageAllocateBuffer) == 0) return 0;
    // The system's texts end in a line break, which callers strip.
    std::size_t length = std::strlen(text) + 2;
    char* copy = static_cast<char*>(std::malloc(length + 1));
    if (copy == nullptr) return 0;
    std::snprintf(copy, length + 1, "%s\r\n", text);
    *reinterpret_cast<char**>(buffer) = copy;
    return static_cast<Dword>(length);
}

// ---- Environment -----------------------------------------------------------------------------

Dword getEnvironmentVariable(const WideChar* name, WideChar* buffer, Dword size) {
    std::string narrowName;
    if (!toUtf8(name, narrowName)) return failWith(win::kErrorInvalidName, Dword{0});
    const char* value = getenv(narrowName.c_str());
    if (value == nullptr) return failWith(203u /* ERROR_ENVVAR_NOT_FOUND */, Dword{0});
    return copyOut(fromUtf8(value), buffer, size);
}

Bool setEnvironmentVariable(const WideChar* name, const WideChar* value) {
    std::string narrowName, narrowValue;
    if (!toUtf8(name, narrowName) || narrowName.empty() ||
        narrowName.find('=') != std::string::npos) {
        return failWith(win::kErrorInvalidParameter, kFalse);
    }
    if (value == nullptr) return unsetenv(narrowName.c_str()) == 0 ? kTrue : failWithErrno(kFalse);
    if (!toUtf8(value, narrowValue)) return failWith(win::kErrorInvalidParameter, kFalse);
    return setenv(narrowName.c_str(), narrowValue.c_str(), 1) == 0 ? kTrue : failWithErrno(kFalse);
}

// ---- Paths and folders -----------------------------------------------------------------------

Bool setDllDirectory(const WideChar*) { return kTrue; }  // no DLL search order to change
Dword getCurrentProcessId() { return static_cast<Dword>(getpid()); }

// Lexical: joined with the current directory when relative, "." and ".." resolved, repeated
// separators folded; symbolic links are not followed. A trailing separator stays.
Dword getFullPathName(const WideChar* path, Dword size, WideChar* buffer, WideChar** filePart) {
    if (path[0] == 0) return failWith(win::kErrorInvalidName, Dword{0});
    WideString input = path;
    if (input[0] != '/') {
        char* cwd = getcwd(nullptr, 0);
        if (cwd == nullptr) return failWithErrno(Dword{0});
        input = fromUtf8(cwd) + WideChar('/') + input;
        std::free(cwd);
    }
    std::vector<WideString> parts;
    std::size_t start = 0;
    while (start <= input.size()) {
        std::size_t end = input.find(WideChar('/'), start);
        if (end == WideString::npos) end = input.size();
        WideString part = input.substr(start, end - start);
        if (part == WIDE("..")) {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != WIDE(".")) {
            parts.push_back(part);
        }
        start = end + 1;
    }
    WideString result;
    for (const WideString& part : parts) result += WideChar('/') + part;
    if (result.empty() || input.back() == '/') result += WideChar('/');
    Dword length = copyOut(result, buffer, size);
    if (filePart != nullptr) *filePart = nullptr;
    return length;
}

Dword getTempPath(Dword size, WideChar* buffer) {
    const char* folder = getenv("TMPDIR");
    WideString path = fromUtf8(folder != nullptr && folder[0] != 0 ? folder : "/tmp");
    if (path.back() != '/') path += WideChar('/');
    return copyOut(path, buffer, size);
}

Dword getModuleFileName(Handle, WideChar* buffer, Dword size) {
    char target[8192];
    ssize_t length = readlink("/proc/self/exe", target, sizeof target - 1);
    if (length < 0) return failWithErrno(Dword{0});
    target[length] = 0;
    WideString path = fromUtf8(target);
    if (size == 0) return failWith(122u /* ERROR_INSUFFICIENT_BUFFER */, Dword{0});
    if (path.size() + 1 > size) {
        // Cut to fit, terminator included, as Windows does.
        std::memcpy(buffer, path.c_str(), (size - 1) * sizeof(WideChar));
        buffer[size - 1] = 0;
        return failWith(122u, size);
    }
    return copyOut(path, buffer, size);
}

std::string homeFolder() {
    const char* home = getenv("HOME");
    if (home != nullptr && home[0] != 0) return home;
    struct passwd* entry = getpwuid(getuid());
    return entry != nullptr && entry->pw_dir != nullptr ? entry->pw_dir : "";
}

std::int32_t shGetFolderPath(Handle, int folder, Handle, Dword, WideChar* path) {
    constexpr std::int32_t kEFail = static_cast<std::int32_t>(0x80004005u);
    constexpr Dword kMaxPath = 260;
    std::string result;
    if (folder == win::kCsidlProfile) {
        result = homeFolder();
    } else if (folder == win::kCsidlLocalAppData) {
        const char* cache = getenv("XDG_CACHE_HOME");
        if (cache != nullptr && cache[0] == '/') {
            result = cache;
        } else {
            result = homeFolder();
            if (!result.empty()) result += "/.cache";
        }
    }
    if (result.empty()) return kEFail;
    WideString wide = fromUtf8(result.c_str());
    if (copyOut(wide, path, kMaxPath) != wide.size()) return kEFail;
    return win::kSOk;
}

// ---- Time --------------------------------------------------------------------------------------

void getSystemTimeAsFileTime(FileTime* time) {
    constexpr std::uint64_t kSecondsFrom1601To1970 = 11644473600ull;
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t ticks = (static_cast<std::uint64_t>(now.tv_sec) + kSecondsFrom1601To1970) * 10000000ull +
                          static_cast<std::uint64_t>(now.tv_nsec) / 100;
    time->low = static_cast<Dword>(ticks);
    time->high = static_cast<Dword>(ticks >> 32);
}

Bool queryPerformanceCounter(std::int64_t* counter) {
    timespec now{};
    clock_gettime(CLOCK_MONOTONIC, &now);
    *counter = static_cast<std::int64_t>(now.tv_sec) * 1000000000 + now.tv_nsec;
    return kTrue;
}

// ---- Files and mappings --------------------------------------------------------------------------

enum class Kind { File, Mapping, Process, Thread, Semaphore };

struct Object {
    Kind kind = Kind::File;
    int fd = -1;               // File, Mapping
    std::uint64_t size = 0;    // Mapping
    pid_t pid = 0;             // Process
    int pidfd = -1;            // Process; -1 when the kernel gives none
    std::atomic<bool> terminated{false};
    unsigned terminateCode = 0;
    pthread_t thread{};        // Thread made by CreateThread
    bool joinable = false;     // until it has been waited for or let go
    Dword threadResult = 0;
    ThreadStart start = nullptr;
    void* parameter = nullptr;
    sem_t semaphore{};         // Semaphore
    std::int32_t maximum = 0;
};

Object* newObject(Kind kind, int fd) {
    auto* object = new Object;
    object->kind = kind;
    object->fd = fd;
    return object;
}

Object StandardObjects[3];

Object* objectOf(Handle handle) { return static_cast<Object*>(handle); }

Handle createFile(const WideChar* path, Dword access, Dword, void*, Dword disposition, Dword, Handle) {
    std::string narrowPath;
    if (!toUtf8(path, narrowPath)) return failWith(win::kErrorInvalidName, kInvalidHandle);
    int flags = O_CLOEXEC;
    if ((access & win::kGenericWrite) != 0) {
        flags |= (access & win::kGenericRead) != 0 ? O_RDWR : O_WRONLY;
    } else {
        flags |= O_RDONLY;
    }
    if (disposition == win::kCreateAlways) flags |= O_CREAT | O_TRUNC;
    // Created files can be run: the application and whatever it starts from its folder. No
    // one but the user may change them, whatever the umask.
    int fd = open(narrowPath.c_str(), flags, 0755);
    if (fd < 0) return failWithErrno(kInvalidHandle);
    // Windows opens no directory as a file. Opened for writing, Linux refuses one itself.
    struct stat status{};
    if ((flags & O_ACCMODE) == O_RDONLY && fstat(fd, &status) == 0 && S_ISDIR(status.st_mode)) {
        close(fd);
        return failWith(win::kErrorAccessDenied, kInvalidHandle);
    }
    return newObject(Kind::File, fd);
}

Bool writeFile(Handle file, const void* data, Dword count, Dword* written, void*) {
    const auto* bytes = static_cast<const char*>(data);
    Dword done = 0;
    while (done < count) {
        ssize_t result = write(objectOf(file)->fd, bytes + done, count - done);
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

void forgetChild(pid_t pid);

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
            forgetChild(object->pid);
            if (object->pidfd >= 0) close(object->pidfd);
            // Reap the child if it has ended; a running one is left to finish on its own.
            siginfo_t info{};
            waitid(P_PID, static_cast<id_t>(object->pid), &info, WEXITED | WNOHANG);
            break;
        }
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
// the user and no other members.
Dword principalOfGroup(gid_t gid) {
    struct passwd* user = getpwuid(getuid());
    if (user == nullptr || user->pw_name == nullptr) return kPrincipalOther;
    std::string userName = user->pw_name;
    struct group* group = getgrgid(gid);
    if (group == nullptr || group->gr_name == nullptr || userName != group->gr_name) return kPrincipalOther;
    for (char** member = group->gr_mem; member != nullptr && *member != nullptr; ++member) {
        if (userName != *member) return kPrincipalOther;
    }
    return kPrincipalUser;
}

Dword worsePrincipal(Dword left, Dword right) {
    if (left == kPrincipalOther || right == kPrincipalOther) return kPrincipalOther;
    return left == kPrincipalSystem || right == kPrincipalSystem ? kPrincipalSystem : kPrincipalUser;
}

// Write permission on a folder lets its holder add entries, and remove or rename anyone's;
// in a folder of root's with the sticky bit (as /tmp is), only add them.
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
    const Dword changes = win::kFileAddFile | win::kFileAddSubdirectory | win::kFileDeleteChild;
    bool stickyOfRoot = (status.st_mode & S_ISVTX) != 0 && status.st_uid == 0;
    const Dword granted = stickyOfRoot ? win::kFileAddFile | win::kFileAddSubdirectory : changes;
    auto grant = [&](Dword principal, Dword rights) {
        security->entries[security->entryCount++] = FolderAccessEntry{principal, rights};
    };
    if ((status.st_mode & S_IWUSR) != 0) grant(principalOfUser(status.st_uid), changes);
    if ((status.st_mode & S_IWGRP) != 0) grant(principalOfGroup(status.st_gid), granted);
    if ((status.st_mode & S_IWOTH) != 0) grant(kPrincipalOther, granted);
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
    if (link(from.c_str(), to.c_str()) != 0) return failWithErrno(kFalse);
    unlink(from.c_str());
    return kTrue;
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
std::vector<View> Views;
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

// Sequential readahead for a range that is read once from front to back (the block), which
// the image's mapping otherwise reads page by page.
Bool prefetchVirtualMemory(const void* address, std::size_t size) {
    const std::uintptr_t page = 4096;
    std::uintptr_t start = reinterpret_cast<std::uintptr_t>(address) & ~(page - 1);
    std::uintptr_t end = reinterpret_cast<std::uintptr_t>(address) + size;
    if (end <= start) return kFalse;
    return madvise(reinterpret_cast<void*>(start), end - start, MADV_SEQUENTIAL) == 0 ? kTrue : failWithErrno(kFalse);
}

Bool virtualUnlock(const void* address, std::size_t size) {
    const std::uintptr_t page = 4096;
    std::uintptr_t start = (reinterpret_cast<std::uintptr_t>(address) + page - 1) & ~(page - 1);
    std::uintptr_t end = (reinterpret_cast<std::uintptr_t>(address) + size) & ~(page - 1);
    if (end <= start) return kFalse;
    return madvise(reinterpret_cast<void*>(start), end - start, MADV_DONTNEED) == 0 ? kTrue : failWithErrno(kFalse);
}

// ---- Processes -----------------------------------------------------------------------------------

Handle getStdHandle(Dword which) {
    for (int fd = 0; fd < 3; ++fd) StandardObjects[fd].fd = fd;
    if (which == win::kStdInputHandle) return &StandardObjects[0];
    if (which == win::kStdOutputHandle) return &StandardObjects[1];
    if (which == win::kStdErrorHandle) return &StandardObjects[2];
    return failWith(win::kErrorInvalidHandle, kInvalidHandle);
}

// The arguments this process was started with, as the kernel holds them.
const std::vector<WideString>& startupArguments() {
    static std::vector<WideString> arguments = [] {
        std::vector<WideString> result;
        FILE* file = std::fopen("/proc/self/cmdline", "rb");
        if (file == nullptr) return result;
        std::string current;
        int c;
        while ((c = std::fgetc(file)) != EOF) {
            if (c == 0) {
                result.push_back(fromUtf8(current.c_str()));
                current.clear();
            } else {
                current += static_cast<char>(c);
            }
        }
        std::fclose(file);
        return result;
    }();
    return arguments;
}

// The command line Windows would hold for these arguments: each quoted by the rules that the
// splitting reverses, an empty one as "" so that it survives.
WideChar* getCommandLine() {
    static WideString line = [] {
        WideString result;
        for (const WideString& argument : startupArguments()) {
            if (!result.empty()) result += WideChar(' ');
            if (argument.empty()) result += WIDE("\"\"");
            quoteArgument(argument.c_str(), [&](WideChar unit) { result += unit; });
        }
        return result;
    }();
    return line.data();
}

WideChar** toVector(const std::vector<WideString>& arguments) {
    std::size_t units = 0;
    for (const WideString& argument : arguments) units += argument.size() + 1;
    std::size_t pointerBytes = (arguments.size() + 1) * sizeof(WideChar*);
    char* block = static_cast<char*>(std::malloc(pointerBytes + units * sizeof(WideChar)));
    if (block == nullptr) return failWith(win::kErrorNotEnoughMemory, static_cast<WideChar**>(nullptr));
    auto** vector = reinterpret_cast<WideChar**>(block);
    auto* text = reinterpret_cast<WideChar*>(block + pointerBytes);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        vector[i] = text;
        std::memcpy(text, arguments[i].c_str(), (arguments[i].size() + 1) * sizeof(WideChar));
        text += arguments[i].size() + 1;
    }
    vector[arguments.size()] = nullptr;
    return vector;
}

// The Windows rules: the program name runs to the first blank or tab, or between quotes;
// afterwards 2n backslashes and a quote give n backslashes and open or close quoting, 2n+1
// give n and a literal quote, and "" inside quotes gives a literal quote.
std::vector<WideString> splitCommandLine(const WideChar* line) {
    std::vector<WideString> arguments;
    const WideChar* p = line;
    WideString program;
    if (*p == '"') {
        for (++p; *p != 0 && *p != '"'; ++p) program += *p;
        if (*p == '"') ++p;
    } else {
        for (; *p != 0 && *p != ' ' && *p != '\t'; ++p) program += *p;
    }
    arguments.push_back(program);
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == 0) break;
        WideString argument;
        bool quoted = false;
        while (*p != 0 && (quoted || (*p != ' ' && *p != '\t'))) {
            std::size_t backslashes = 0;
            while (*p == '\\') {
                ++backslashes;
                ++p;
            }
            if (*p == '"') {
                argument.append(backslashes / 2, WideChar('\\'));
                if (backslashes % 2 == 1) {
                    argument += WideChar('"');
                    ++p;
                } else if (quoted && p[1] == '"') {
                    argument += WideChar('"');
                    p += 2;
                } else {
                    quoted = !quoted;
                    ++p;
                }
            } else {
                argument.append(backslashes, WideChar('\\'));
                if (*p != 0 && (quoted || (*p != ' ' && *p != '\t'))) argument += *p++;
            }
        }
        arguments.push_back(argument);
    }
    return arguments;
}

Dword getModuleFileName(Handle, WideChar*, Dword);

WideChar** commandLineToArgv(const WideChar* commandLine, int* count) {
    if (commandLine == nullptr) return failWith(win::kErrorInvalidParameter, static_cast<WideChar**>(nullptr));
    std::vector<WideString> arguments;
    if (commandLine[0] == 0) {
        // An empty line names the running program, as on Windows.
        WideChar path[4096];
        getModuleFileName(nullptr, path, 4096);
        arguments.push_back(path);
    } else {
        arguments = splitCommandLine(commandLine);
    }
    *count = static_cast<int>(arguments.size());
    return toVector(arguments);
}

// The child that a signal sent to the launcher alone is passed on to.
std::atomic<pid_t> RunningChild{0};

void forgetChild(pid_t pid) {
    pid_t expected = pid;
    RunningChild.compare_exchange_strong(expected, 0);
}

const int kConsoleSignals[] = {SIGINT, SIGQUIT, SIGHUP, SIGTERM};

Bool createProcess(const WideChar* application, WideChar* commandLine, void*, void*, Bool,
                   Dword, void*, const WideChar* directory, StartupInfo* startup,
                   ProcessInformation* information) {
    std::string path;
    if (!toUtf8(application, path)) return failWith(win::kErrorInvalidName, kFalse);
    if (directory != nullptr) return failWith(win::kErrorInvalidParameter, kFalse);
    std::vector<std::string> narrowArguments;
    for (const WideString& argument : splitCommandLine(commandLine)) {
        std::string narrow;
        if (!toUtf8(argument.c_str(), narrow)) return failWith(win::kErrorInvalidParameter, kFalse);
        narrowArguments.push_back(narrow);
    }
    std::vector<char*> argv;
    for (std::string& argument : narrowArguments) argv.push_back(argument.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (startup != nullptr && (startup->flags & win::kStartfUseStdHandles) != 0) {
        Handle handles[3] = {startup->standardInput, startup->standardOutput, startup->standardError};
        for (int target = 0; target < 3; ++target) {
            Object* object = objectOf(handles[target]);
            if (object != nullptr && object != kInvalidHandle && object->fd != target) {
                posix_spawn_file_actions_adddup2(&actions, object->fd, target);
            }
        }
    }
    // The child starts with the signals the launcher handles back at their defaults.
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    for (int signal : kConsoleSignals) sigaddset(&defaults, signal);
    posix_spawnattr_setsigmask(&attributes, &none);
    posix_spawnattr_setsigdefault(&attributes, &defaults);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = 0;
    int error = posix_spawn(&pid, path.c_str(), &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    if (error != 0) {
        errno = error;
        return failWithErrno(kFalse);
    }
    RunningChild.store(pid);
    Object* process = newObject(Kind::Process, -1);
    process->pid = pid;
    process->pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    information->process = process;
    information->thread = newObject(Kind::Thread, -1);
    information->processId = static_cast<Dword>(pid);
    information->threadId = static_cast<Dword>(pid);
    return kTrue;
}

// True once the process has ended; it is not reaped, so that every waiter can see it.
bool hasEnded(const Object* process, siginfo_t* info) {
    siginfo_t local{};
    siginfo_t* target = info != nullptr ? info : &local;
    target->si_pid = 0;
    if (waitid(P_PID, static_cast<id_t>(process->pid), target, WEXITED | WNOHANG | WNOWAIT) != 0) {
        return false;
    }
    return target->si_pid != 0;
}

void* runThread(void* object) {
    auto* thread = static_cast<Object*>(object);
    thread->threadResult = thread->start(thread->parameter);
    return nullptr;
}

Handle createThread(void*, std::size_t stackSize, ThreadStart start, void* parameter, Dword, Dword* threadId) {
    Object* thread = newObject(Kind::Thread, -1);
    thread->start = start;
    thread->parameter = parameter;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    if (stackSize != 0) pthread_attr_setstacksize(&attributes, stackSize);
    int error = pthread_create(&thread->thread, &attributes, runThread, thread);
    pthread_attr_destroy(&attributes);
    if (error != 0) {
        delete thread;
        errno = error;
        return failWithErrno(Handle{nullptr});
    }
    thread->joinable = true;
    if (threadId != nullptr) *threadId = static_cast<Dword>(thread->thread);
    return thread;
}

Handle createSemaphore(void*, std::int32_t initial, std::int32_t maximum, const WideChar* name) {
    if (name != nullptr || initial < 0 || maximum <= 0 || initial > maximum) {
        return failWith(win::kErrorInvalidParameter, Handle{nullptr});
    }
    Object* semaphore = newObject(Kind::Semaphore, -1);
    semaphore->maximum = maximum;
    if (sem_init(&semaphore->semaphore, 0, static_cast<unsigned>(initial)) != 0) {
        delete semaphore;
        return failWithErrno(Handle{nullptr});
    }
    return semaphore;
}

// Windows refuses a release past the maximum; sem_t knows no maximum, so it is checked here
// (good enough for a semaphore that one thread releases at a time).
Bool releaseSemaphore(Handle handle, std::int32_t count, std::int32_t* previous) {
    Object* semaphore = objectOf(handle);
    if (semaphore == nullptr || semaphore->kind != Kind::Semaphore || count <= 0) {
        return failWith(win::kErrorInvalidParameter, kFalse);
    }
    int value = 0;
    sem_getvalue(&semaphore->semaphore, &value);
    if (value + count > semaphore->maximum) return failWith(298u /* ERROR_TOO_MANY_POSTS */, kFalse);
    if (previous != nullptr) *previous = value;
    for (std::int32_t i = 0; i < count; ++i) sem_post(&semaphore->semaphore);
    return kTrue;
}

Dword waitForSemaphore(Object* semaphore, Dword milliseconds) {
    if (milliseconds == win::kInfinite) {
        while (sem_wait(&semaphore->semaphore) != 0) {
            if (errno != EINTR) return failWithErrno(win::kWaitFailed);
        }
        return win::kWaitObject0;
    }
    timespec deadline{};
    clock_gettime(CLOCK_REALTIME, &deadline);
    deadline.tv_sec += milliseconds / 1000;
    deadline.tv_nsec += static_cast<long>(milliseconds % 1000) * 1000000;
    if (deadline.tv_nsec >= 1000000000) {
        deadline.tv_sec += 1;
        deadline.tv_nsec -= 1000000000;
    }
    while (sem_timedwait(&semaphore->semaphore, &deadline) != 0) {
        if (errno == ETIMEDOUT) return win::kWaitTimeout;
        if (errno != EINTR) return failWithErrno(win::kWaitFailed);
    }
    return win::kWaitObject0;
}

Dword getActiveProcessorCount(std::uint16_t) {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    int count = CPU_COUNT(&set);
    return count > 0 ? static_cast<Dword>(count) : 1;
}

// Only waiting without a limit is needed of a thread: it is joined.
Dword waitForThread(Object* thread, Dword milliseconds) {
    if (!thread->joinable || milliseconds != win::kInfinite) return failWith(win::kErrorInvalidParameter, win::kWaitFailed);
    pthread_join(thread->thread, nullptr);
    thread->joinable = false;
    return win::kWaitObject0;
}

Dword waitForSingleObject(Handle handle, Dword milliseconds) {
    Object* process = objectOf(handle);
    if (process != nullptr && process != kInvalidHandle && process->kind == Kind::Thread) {
        return waitForThread(process, milliseconds);
    }
    if (process != nullptr && process != kInvalidHandle && process->kind == Kind::Semaphore) {
        return waitForSemaphore(process, milliseconds);
    }
    if (process == nullptr || process->kind != Kind::Process) {
        return failWith(win::kErrorInvalidHandle, win::kWaitFailed);
    }
    timespec start{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
        if (hasEnded(process, nullptr)) return win::kWaitObject0;
        timespec now{};
        clock_gettime(CLOCK_MONOTONIC, &now);
        long long elapsed = (now.tv_sec - start.tv_sec) * 1000LL + (now.tv_nsec - start.tv_nsec) / 1000000;
        if (milliseconds != win::kInfinite && elapsed >= milliseconds) return win::kWaitTimeout;
        int timeout = milliseconds == win::kInfinite ? -1 : static_cast<int>(milliseconds - elapsed);
        if (process->pidfd >= 0) {
            pollfd waiter{process->pidfd, POLLIN, 0};
            poll(&waiter, 1, timeout);
        } else {
            // No process descriptor from this kernel: look again shortly.
            timespec pause{0, 5 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
    }
}

Bool getExitCodeProcess(Handle handle, Dword* code) {
    Object* process = objectOf(handle);
    if (process == nullptr || process->kind != Kind::Process) return failWith(win::kErrorInvalidHandle, kFalse);
    siginfo_t info{};
    if (!hasEnded(process, &info)) {
        *code = win::kStillActive;
        return kTrue;
    }
    if (info.si_code == CLD_EXITED) {
        *code = static_cast<Dword>(info.si_status);
    } else if (process->terminated.load() && info.si_status == SIGKILL) {
        *code = process->terminateCode;  // the code TerminateProcess was asked to give
    } else {
        *code = 128 + static_cast<Dword>(info.si_status);
    }
    return kTrue;
}

Bool terminateProcess(Handle handle, unsigned exitCode) {
    Object* process = objectOf(handle);
    if (process == nullptr || process->kind != Kind::Process) return failWith(win::kErrorInvalidHandle, kFalse);
    process->terminateCode = exitCode;
    process->terminated.store(true);
    return kill(process->pid, SIGKILL) == 0 ? kTrue : failWithErrno(kFalse);
}

void sleepFor(Dword milliseconds) {
    timespec pause{static_cast<time_t>(milliseconds / 1000), static_cast<long>(milliseconds % 1000) * 1000000};
    while (nanosleep(&pause, &pause) != 0 && errno == EINTR) {
    }
}

// ---- Console control events ----------------------------------------------------------------------
// SIGINT, SIGQUIT, SIGHUP and SIGTERM are blocked in every thread and taken by one thread
// of their own, which calls the handler as Windows would on its own thread. Afterwards the
// launcher ends as the signal's default action would; until then, an exit on the main thread
// waits, so that the outcome does not depend on which thread is faster.

ConsoleControlHandler Handler;
pthread_mutex_t ExitGate = PTHREAD_MUTEX_INITIALIZER;

Dword consoleEventOf(int signal) {
    switch (signal) {
        case SIGINT: return win::kCtrlCEvent;
        case SIGQUIT: return win::kCtrlBreakEvent;
        case SIGHUP: return win::kCtrlCloseEvent;
        default: return win::kCtrlShutdownEvent;
    }
}

void waitAtExitGate() {
    pthread_mutex_lock(&ExitGate);
    pthread_mutex_unlock(&ExitGate);
}

void* takeConsoleSignals(void*) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : kConsoleSignals) sigaddset(&signals, signal);
    for (;;) {
        siginfo_t info{};
        int signal = sigwaitinfo(&signals, &info);
        if (signal < 0) continue;
        pthread_mutex_lock(&ExitGate);
        // What the terminal sent went to the whole process group, the child included; what
        // another process sent to the launcher alone is passed on.
        pid_t child = RunningChild.load();
        if (info.si_code != SI_KERNEL && child > 0) kill(child, signal);
        Handler(consoleEventOf(signal));
        struct sigaction defaultAction{};
        defaultAction.sa_handler = SIG_DFL;
        sigaction(signal, &defaultAction, nullptr);
        sigset_t only;
        sigemptyset(&only);
        sigaddset(&only, signal);
        pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
        raise(signal);
        _exit(128 + signal);  // a signal whose default action is to ignore it
    }
}

Bool setConsoleCtrlHandler(ConsoleControlHandler handler, Bool add) {
    if (!add || handler == nullptr) return failWith(win::kErrorInvalidParameter, kFalse);
    if (Handler != nullptr) {
        Handler = handler;
        return kTrue;
    }
    Handler = handler;
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : kConsoleSignals) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    pthread_t thread;
    if (pthread_create(&thread, nullptr, takeConsoleSignals, nullptr) != 0) {
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        Handler = nullptr;
        return failWith(win::kErrorNotEnoughMemory, kFalse);
    }
    pthread_detach(thread);
    std::atexit(waitAtExitGate);
    return kTrue;
}

// ---- C runtime -----------------------------------------------------------------------------------

WideChar** wideArgv() {
    static WideChar** vector = toVector(startupArguments());
    return vector;
}

// The C locale: ASCII only.
std::size_t narrowToWide(WideChar* destination, const char* source, std::size_t count) {
    std::size_t written = 0;
    for (; written < count && source[written] != 0; ++written) {
        auto byte = static_cast<unsigned char>(source[written]);
        if (byte >= 0x80) return static_cast<std::size_t>(-1);
        destination[written] = byte;
    }
    if (written < count) destination[written] = 0;
    return written;
}

WideChar foldCase(WideChar unit) {
    if (unit >= 0xD800 && unit <= 0xDFFF) return unit;
    return static_cast<WideChar>(std::towlower(static_cast<wint_t>(unit)));
}

int compareIgnoringCase(const WideChar* left, const WideChar* right) {
    for (;; ++left, ++right) {
        WideChar a = foldCase(*left), b = foldCase(*right);
        if (a != b) return a < b ? -1 : 1;
        if (a == 0) return 0;
    }
}

WideChar* duplicate(const WideChar* text) {
    std::size_t length = 0;
    while (text[length] != 0) ++length;
    auto* copy = static_cast<WideChar*>(std::malloc((length + 1) * sizeof(WideChar)));
    if (copy != nullptr) std::memcpy(copy, text, (length + 1) * sizeof(WideChar));
    return copy;
}

int isDigit(WideChar unit) { return unit >= '0' && unit <= '9'; }

void printWideToStderr(const char* format, const WideChar* text) {
    std::string narrowFormat = format;
    std::size_t at = narrowFormat.find("%ls");
    if (at != std::string::npos) narrowFormat.replace(at, 3, "%s");
    std::string narrowText;
    toUtf8(text, narrowText);
    std::fprintf(stderr, narrowFormat.c_str(), narrowText.c_str());
}

}  // namespace

// In image.cpp.
const unsigned char* findImageSection(const char* name, std::uint64_t* length);

// ---- The table -----------------------------------------------------------------------------------

PlatformOperations os = {
    getEnvironmentVariable, setEnvironmentVariable, getLastError, formatMessage,
    setDllDirectory, getCurrentProcessId, getFullPathName, setConsoleCtrlHandler, getTempPath,
    getModuleFileName, shGetFolderPath, getSystemTimeAsFileTime, queryPerformanceCounter,
    createFile, writeFile, closeHandle, createDirectory, getPrivateFolderSecurity, getFolderSecurity, moveFileEx, deleteFile, getFileSize, createFileMapping,
    mapViewOfFile, unmapViewOfFile, virtualAlloc, virtualFree, prefetchVirtualMemory, virtualUnlock, getStdHandle, getCommandLine, commandLineToArgv,
    createProcess, waitForSingleObject, createThread, createSemaphore, releaseSemaphore, getActiveProcessorCount, getExitCodeProcess, terminateProcess, sleepFor, wideArgv,
    narrowToWide, compareIgnoringCase, duplicate, isDigit, printWideToStderr,
    findImageSection,
};
