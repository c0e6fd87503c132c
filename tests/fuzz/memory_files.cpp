// Files as strings in a map, folders in a set, handles as pointers to small objects. The
// error codes are those that Windows gives for the same situations.
#include "tests/fuzz/memory_files.h"

#include <cstring>
#include <map>
#include <memory>
#include <set>

#include "tests/fuzz/designed_end.h"

namespace {

using Contents = std::shared_ptr<std::string>;

std::map<WideString, Contents> Files;
std::set<WideString> Folders;
std::size_t DiskBytes = 0;
std::size_t DiskUsed = 0;
Dword LastError = 0;
const unsigned char* ReleasableStart = nullptr;
std::size_t ReleasableLength = 0;
char PrivateSecurity;
WideString WriteRoot;

// An open file (path) or a mapping (contents).
struct Object {
    WideString path;
    Contents mapped;
};
std::set<Object*> Objects;
PlatformOperations Real;

template <class Result>
Result failWith(Dword error, Result result) {
    LastError = error;
    return result;
}

WideString parentOf(const WideString& path) {
    std::size_t cut = path.rfind(WIDE('/'));
    if (cut == WideString::npos) return WideString();
    return cut == 0 ? WideString(1, WIDE('/')) : path.substr(0, cut);
}

bool folderExists(const WideString& path) { return Folders.count(path) != 0; }

Handle newObject(Object* object) {
    Objects.insert(object);
    return object;
}

Object* objectOf(Handle handle) {
    auto* object = static_cast<Object*>(handle);
    return Objects.count(object) != 0 ? object : nullptr;
}

// Below the root when the path goes on from it with components that each name something
// (no empty one, no "." or ".."): any system takes such a path to lie where it says.
bool liesBelowWriteRoot(const WideString& path, bool rootItself) {
    if (path.compare(0, WriteRoot.size(), WriteRoot) != 0) return false;
    if (path.size() == WriteRoot.size()) return rootItself;
    if (path[WriteRoot.size()] != WIDE('/')) return false;
    std::size_t start = WriteRoot.size() + 1;
    for (;;) {
        std::size_t end = path.find(WIDE('/'), start);
        WideString component = path.substr(start, end == WideString::npos ? WideString::npos : end - start);
        if (component.empty() || component == WIDE(".") || component == WIDE("..")) return false;
        if (end == WideString::npos) return true;
        start = end + 1;
    }
}

void requireBelowWriteRoot(const WideString& path, bool rootItself) {
    if (!WriteRoot.empty() && !liesBelowWriteRoot(path, rootItself)) {
        std::string shown;
        for (WideChar unit : path) shown += unit >= 0x20 && unit < 0x7F ? static_cast<char>(unit) : '?';
        fuzzFault(("a write outside the target folder: " + shown).c_str());
    }
}

Handle createFile(const WideChar* path, Dword, Dword, void*, Dword disposition, Dword, Handle) {
    WideString name = path;
    if (folderExists(name)) return failWith(win::kErrorAccessDenied, kInvalidHandle);
    if (disposition == win::kOpenExisting) {
        if (Files.count(name) == 0) return failWith(win::kErrorFileNotFound, kInvalidHandle);
    } else {
        if (!folderExists(parentOf(name))) return failWith(win::kErrorPathNotFound, kInvalidHandle);
        requireBelowWriteRoot(name, false);
        auto& contents = Files[name];
        if (contents) DiskUsed -= contents->size();
        contents = std::make_shared<std::string>();
    }
    return newObject(new Object{name, nullptr});
}

Bool writeFile(Handle file, const void* data, Dword count, Dword* written, void*) {
    Object* object = objectOf(file);
    *written = 0;
    if (object == nullptr || object->mapped || Files.count(object->path) == 0) {
        return failWith(win::kErrorInvalidHandle, kFalse);
    }
    if (count > DiskBytes - DiskUsed) return failWith(win::kErrorDiskFull, kFalse);
    Files[object->path]->append(static_cast<const char*>(data), count);
    DiskUsed += count;
    *written = count;
    return kTrue;
}

Bool closeHandle(Handle handle) {
    Object* object = objectOf(handle);
    if (object == nullptr) return Real.CloseHandle(handle);
    Objects.erase(object);
    delete object;
    return kTrue;
}

Bool createDirectory(const WideChar* path, void*) {
    WideString name = path;
    if (folderExists(name) || Files.count(name) != 0) return failWith(win::kErrorAlreadyExists, kFalse);
    if (!folderExists(parentOf(name))) return failWith(win::kErrorPathNotFound, kFalse);
    requireBelowWriteRoot(name, true);
    Folders.insert(name);
    return kTrue;
}

void* getPrivateFolderSecurity() { return &PrivateSecurity; }

Bool getFolderSecurity(const WideChar* path, FolderSecurity* security) {
    WideString name = path;
    if (!folderExists(name) && Files.count(name) == 0) return failWith(win::kErrorFileNotFound, kFalse);
    *security = FolderSecurity{};
    security->owner = kPrincipalUser;
    return kTrue;
}

Bool moveFile(const WideChar* existing, const WideChar* replacement, Dword flags) {
    WideString from = existing, to = replacement;
    if (Files.count(from) == 0) return failWith(win::kErrorFileNotFound, kFalse);
    if (folderExists(to)) return failWith(win::kErrorAccessDenied, kFalse);
    if (!folderExists(parentOf(to))) return failWith(win::kErrorPathNotFound, kFalse);
    requireBelowWriteRoot(to, false);
    if (from == to) return kTrue;
    auto replaced = Files.find(to);
    if (replaced != Files.end() && (flags & win::kMovefileReplaceExisting) == 0) {
        return failWith(win::kErrorAlreadyExists, kFalse);
    }
    if (replaced != Files.end()) {
        DiskUsed -= replaced->second->size();
        Files.erase(replaced);
    }
    Files[to] = Files[from];
    Files.erase(from);
    return kTrue;
}

Bool deleteFile(const WideChar* path) {
    auto file = Files.find(path);
    if (file == Files.end()) return failWith(win::kErrorFileNotFound, kFalse);
    DiskUsed -= file->second->size();
    Files.erase(file);
    return kTrue;
}

Dword getFileSize(Handle file, Dword* high) {
    Object* object = objectOf(file);
    if (object == nullptr || Files.count(object->path) == 0) return failWith(win::kErrorInvalidHandle, win::kInvalidFileSize);
    std::uint64_t size = Files[object->path]->size();
    if (high != nullptr) *high = static_cast<Dword>(size >> 32);
    LastError = 0;
    return static_cast<Dword>(size);
}

Handle createFileMapping(Handle file, void*, Dword, Dword, Dword, const WideChar*) {
    Object* object = objectOf(file);
    if (object == nullptr || Files.count(object->path) == 0) return failWith(win::kErrorInvalidHandle, Handle{nullptr});
    Contents contents = Files[object->path];
    if (contents->empty()) return failWith(win::kErrorFileInvalid, Handle{nullptr});
    // A snapshot: the view keeps what the file held when it was mapped.
    return newObject(new Object{WideString(), std::make_shared<std::string>(*contents)});
}

const void* mapViewOfFile(Handle mapping, Dword, Dword offsetHigh, Dword offsetLow, std::size_t bytes) {
    Object* object = objectOf(mapping);
    if (object == nullptr || !object->mapped) return failWith(win::kErrorInvalidHandle, nullptr);
    std::uint64_t offset = (std::uint64_t{offsetHigh} << 32) | offsetLow;
    std::uint64_t size = object->mapped->size();
    if (offset > size || bytes > size - offset) return failWith(win::kErrorAccessDenied, nullptr);
    return object->mapped->data() + offset;
}

Bool unmapViewOfFile(const void*) { return kTrue; }

// Through the buffer in parts, as the real operation hands them over.
Bool readWholeFile(const WideChar* path, unsigned char* buffer, std::size_t capacity, FilePartConsumer consume,
                   void* context) {
    WideString name = path;
    if (folderExists(name)) return failWith(win::kErrorAccessDenied, kFalse);
    auto file = Files.find(name);
    if (file == Files.end()) return failWith(win::kErrorFileNotFound, kFalse);
    Contents contents = file->second;
    for (std::size_t at = 0; at < contents->size(); at += capacity) {
        std::size_t part = contents->size() - at < capacity ? contents->size() - at : capacity;
        std::memcpy(buffer, contents->data() + at, part);
        consume(context, buffer, part);
    }
    return kTrue;
}

Bool virtualUnlock(const void* address, std::size_t size) {
    const auto* start = static_cast<const unsigned char*>(address);
    if (start < ReleasableStart || size > ReleasableLength ||
        start + size > ReleasableStart + ReleasableLength) {
        fuzzFault("VirtualUnlock outside the block being decoded");
    }
    return kTrue;
}

Bool prefetchVirtualMemory(const void*, std::size_t) { return kTrue; }
Dword getLastError() { return LastError; }
Dword getCurrentProcessId() { return 4242; }
void sleep(Dword) {}
void printWideToStderr(const char*, const WideChar*) {}
Dword formatMessage(Dword, const void*, Dword, Dword, char*, Dword, void*) { return 0; }

std::int32_t getFolderPath(Handle, int, Handle, Dword, WideChar* path) {
    const WideChar home[] = WIDE("/fuzz/home");
    std::memcpy(path, home, sizeof home);
    return win::kSOk;
}

void installTable() {
    static bool installed = false;
    if (installed) return;
    installed = true;
    Real = os;
    os.CreateFileW = createFile;
    os.WriteFile = writeFile;
    os.CloseHandle = closeHandle;
    os.CreateDirectoryW = createDirectory;
    os.getPrivateFolderSecurity = getPrivateFolderSecurity;
    os.getFolderSecurity = getFolderSecurity;
    os.MoveFileExW = moveFile;
    os.DeleteFileW = deleteFile;
    os.GetFileSize = getFileSize;
    os.CreateFileMappingW = createFileMapping;
    os.MapViewOfFile = mapViewOfFile;
    os.UnmapViewOfFile = unmapViewOfFile;
    os.readWholeFile = readWholeFile;
    os.VirtualUnlock = virtualUnlock;
    os.PrefetchVirtualMemory = prefetchVirtualMemory;
    os.GetLastError = getLastError;
    os.GetCurrentProcessId = getCurrentProcessId;
    os.Sleep = sleep;
    os.printWideToStderr = printWideToStderr;
    os.FormatMessageA = formatMessage;
    os.SHGetFolderPathW = getFolderPath;
}

}  // namespace

void resetMemoryFiles(std::size_t diskBytes) {
    installTable();
    for (Object* object : Objects) delete object;
    Objects.clear();
    Files.clear();
    Folders = {WIDE("/"), WIDE("/fuzz"), WIDE("/fuzz/home")};
    DiskBytes = diskBytes;
    DiskUsed = 0;
    LastError = 0;
    ReleasableStart = nullptr;
    ReleasableLength = 0;
}

void releaseMemoryFiles() {
    for (Object* object : Objects) delete object;
    Objects.clear();
    Files.clear();
    Folders.clear();
}

void addMemoryFolder(const WideString& path) { Folders.insert(path); }

void confineWritesBelow(const WideString& root) { WriteRoot = root; }

bool memoryFileExists(const WideString& path) { return Files.count(path) != 0; }

int partialFileCount() {
    const WideChar suffix[] = WIDE(".partial");
    const std::size_t suffixLength = sizeof suffix / sizeof suffix[0] - 1;
    int count = 0;
    for (const auto& file : Files) {
        const WideString& name = file.first;
        if (name.size() >= suffixLength && name.compare(name.size() - suffixLength, suffixLength, suffix) == 0) {
            ++count;
        }
    }
    return count;
}

void allowReleaseOf(const void* start, std::size_t length) {
    ReleasableStart = static_cast<const unsigned char*>(start);
    ReleasableLength = length;
}

WideString unitsOf(const unsigned char* bytes, std::size_t length) {
    WideString units;
    for (std::size_t i = 0; i + 1 < length; i += 2) units += static_cast<WideChar>(bytes[i] | (bytes[i + 1] << 8));
    return units;
}
