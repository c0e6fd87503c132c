// Files, folders, mappings and memory on Windows, forwarded to the real calls. Folder security
// is in folder_security.cpp.
#include "platform/win32/run_time_calls.h"
#include "platform/win32/windows_layer.h"

#include <windows.h>

#include <cstdio>
#include <cstddef>
#include <cstdlib>
#include <cstring>
#include <cwctype>
#include <string>

namespace windows {

Handle createFile(const WideChar* path, Dword access, Dword shareMode, void* security,
                  Dword disposition, Dword flagsAndAttributes, Handle templateFile) {
    return CreateFileW(path, access, shareMode, static_cast<LPSECURITY_ATTRIBUTES>(security),
                       disposition, flagsAndAttributes, templateFile);
}
static_assert(sizeof(WriteOffset) == sizeof(OVERLAPPED) && offsetof(WriteOffset, offset) == offsetof(OVERLAPPED, Offset) &&
                  offsetof(WriteOffset, offsetHigh) == offsetof(OVERLAPPED, OffsetHigh) &&
                  offsetof(WriteOffset, event) == offsetof(OVERLAPPED, hEvent),
              "a WriteOffset is an OVERLAPPED");
Bool writeFile(Handle file, const void* data, Dword count, Dword* written, void* overlapped) {
    DWORD done = 0;
    BOOL ok = WriteFile(file, data, count, &done, static_cast<LPOVERLAPPED>(overlapped));
    *written = done;
    return ok;
}
Bool closeHandle(Handle object) { return CloseHandle(object); }
Bool createDirectory(const WideChar* path, void* security) {
    return CreateDirectoryW(path, static_cast<LPSECURITY_ATTRIBUTES>(security));
}

Bool moveFileEx(const WideChar* existing, const WideChar* replacement, Dword flags) {
    return MoveFileExW(existing, replacement, flags);
}

// FILE_RENAME_INFO as the FileRenameInfoEx class reads it: flags where ReplaceIfExists stood.
// Declared here because the headers give the flags only to builds for Windows 10 and later.
struct RenameRequest {
    DWORD flags;
    HANDLE rootDirectory;
    DWORD fileNameLength;
    WCHAR fileName[1];
};
constexpr FILE_INFO_BY_HANDLE_CLASS kFileRenameInfoEx = static_cast<FILE_INFO_BY_HANDLE_CLASS>(22);
constexpr DWORD kRenameReplaceIfExists = 0x1;
constexpr DWORD kRenamePosixSemantics = 0x2;

// A rename of POSIX semantics leaves the replaced file to those who hold it and gives the
// name to the new one at once. Windows before 10 1709 and file systems other than NTFS refuse
// the class or the flags, and a plain move through the table then serves; so does a failure to
// open the file.
Bool replaceByRename(const WideChar* existing, const WideChar* replacement) {
    HANDLE file = CreateFileW(existing, DELETE | SYNCHRONIZE, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                              nullptr, OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (file != INVALID_HANDLE_VALUE) {
        std::size_t units = wcslen(replacement);
        std::size_t size = offsetof(RenameRequest, fileName) + (units + 1) * sizeof(WCHAR);
        auto* request = static_cast<RenameRequest*>(std::calloc(1, size));
        BOOL renamed = FALSE;
        if (request != nullptr) {
            request->flags = kRenameReplaceIfExists | kRenamePosixSemantics;
            request->fileNameLength = static_cast<DWORD>(units * sizeof(WCHAR));
            std::memcpy(request->fileName, replacement, (units + 1) * sizeof(WCHAR));
            renamed = SetFileInformationByHandle(file, kFileRenameInfoEx, request, static_cast<DWORD>(size));
            std::free(request);
        }
        CloseHandle(file);
        if (renamed) return kTrue;
    }
    return os.MoveFileExW(existing, replacement, win::kMovefileReplaceExisting);
}
Bool deleteFile(const WideChar* path) { return DeleteFileW(path); }
Dword getFileSize(Handle file, Dword* high) {
    DWORD highPart = 0;
    DWORD low = GetFileSize(file, high != nullptr ? &highPart : nullptr);
    if (high != nullptr) *high = highPart;
    return low;
}
Handle createFileMapping(Handle file, void* security, Dword protect, Dword sizeHigh,
                         Dword sizeLow, const WideChar* name) {
    return CreateFileMappingW(file, static_cast<LPSECURITY_ATTRIBUTES>(security), protect,
                              sizeHigh, sizeLow, name);
}
const void* mapViewOfFile(Handle mapping, Dword access, Dword offsetHigh, Dword offsetLow,
                          std::size_t bytes) {
    return MapViewOfFile(mapping, access, offsetHigh, offsetLow, bytes);
}
Bool unmapViewOfFile(const void* view) { return UnmapViewOfFile(view); }
void* virtualAlloc(void* address, std::size_t size, Dword type, Dword protect) {
    return VirtualAlloc(address, size, type, protect);
}
Bool virtualFree(void* address, std::size_t size, Dword type) { return VirtualFree(address, size, type); }
// Looked up at run time: the call came with Windows 8, and an import would keep the launcher
// from starting on Windows 7.
Bool prefetchVirtualMemory(const void* address, std::size_t size) {
    using Prefetch = BOOL(WINAPI*)(HANDLE, ULONG_PTR, WIN32_MEMORY_RANGE_ENTRY*, ULONG);
    static const auto prefetch = systemCall<Prefetch>(L"kernel32.dll", "PrefetchVirtualMemory");
    if (prefetch == nullptr) return kFalse;
    WIN32_MEMORY_RANGE_ENTRY range{const_cast<void*>(address), size};
    return prefetch(GetCurrentProcess(), 1, &range, 0);
}
// Unlocking pages that are not locked fails, and takes them out of the working set.
Bool virtualUnlock(const void* address, std::size_t size) { return VirtualUnlock(const_cast<void*>(address), size); }

// Windows has no call that commits a page without the process touching it: the decoder zeroes
// each page as it first writes there.
Bool populateForWriting(void*, std::size_t) {
    SetLastError(ERROR_NOT_SUPPORTED);
    return kFalse;
}

// ---- Reading a file whole, cheaply ----------------------------------------------------------------

// Sequential reads into the caller's buffer: one handle, no mapping object and no view to
// set up and tear down per file, and the cache manager told to read ahead.
Bool readWholeFile(const WideChar* path, unsigned char* buffer, std::size_t capacity, FilePartConsumer consume,
                   void* context) {
    HANDLE file = CreateFileW(path, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | FILE_FLAG_SEQUENTIAL_SCAN, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kFalse;
    DWORD request = capacity < 0x40000000u ? static_cast<DWORD>(capacity) : 0x40000000u;
    for (;;) {
        DWORD done = 0;
        if (!ReadFile(file, buffer, request, &done, nullptr)) {
            DWORD error = GetLastError();
            CloseHandle(file);
            SetLastError(error);
            return kFalse;
        }
        if (done == 0) break;
        consume(context, buffer, done);
    }
    CloseHandle(file);
    return kTrue;
}

// ---- The file system that holds a path ---------------------------------------------------------

// A folder whose chain was examined has its file system known already (asking costs round
// trips to the mount manager on Wine). Else an open folder answers for the volume it lies on,
// wherever that is mounted; a path that cannot be opened yet is answered for by its volume's
// root, which GetVolumePathNameW finds (GetVolumeInformationW answers only for a root) by
// opening every folder above it.
Bool getVolumeInformation(const WideChar* path, WideChar* volumeName, Dword volumeNameSize, Dword* serialNumber,
                          Dword* maximumComponentLength, Dword* fileSystemFlags, WideChar* fileSystemName,
                          Dword fileSystemNameSize) {
    bool onlyTheName = volumeName == nullptr && serialNumber == nullptr && maximumComponentLength == nullptr &&
                       fileSystemFlags == nullptr && fileSystemName != nullptr;
    if (onlyTheName && describedFileSystemOf(path, fileSystemName, fileSystemNameSize)) return kTrue;
    DWORD serial = 0;
    DWORD longestComponent = 0;
    DWORD flags = 0;
    HANDLE folder = CreateFileW(path, 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                                OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
    bool answered = false;
    if (folder != INVALID_HANDLE_VALUE) {
        answered = GetVolumeInformationByHandleW(folder, volumeName, volumeNameSize, &serial, &longestComponent,
                                                 &flags, fileSystemName, fileSystemNameSize) != 0;
        CloseHandle(folder);
    }
    if (!answered) {
        WCHAR root[MAX_PATH + 1];
        if (!GetVolumePathNameW(path, root, MAX_PATH + 1)) return kFalse;
        if (!GetVolumeInformationW(root, volumeName, volumeNameSize, &serial, &longestComponent, &flags,
                                   fileSystemName, fileSystemNameSize)) {
            return kFalse;
        }
    }
    if (serialNumber != nullptr) *serialNumber = serial;
    if (maximumComponentLength != nullptr) *maximumComponentLength = longestComponent;
    if (fileSystemFlags != nullptr) *fileSystemFlags = flags;
    return kTrue;
}

}  // namespace windows
