// What a folder's listing says about its entries, on Windows: every entry's size, times and file
// id from the folder's directory index, which the file system reads without opening any entry.
// Opening a file is what costs on Windows (every filter on the volume sees the open, a scanner
// may read the file); one listing of a folder answers for all of its entries at once.
//
// One entry alone is asked for with the same listing, narrowed to its name: the record and
// the comparison then read the same source, and the file is not opened either.
//
// What the index holds is a copy that NTFS brings up to date when a handle to the file is
// closed: a file being written shows its old size and times until its writer closes it, and a
// file written through another of its hard links keeps them in this folder's index.
#include <windows.h>
#include <winternl.h>

#include <cstring>
#include <cwchar>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "platform/win32/known_volumes.h"
#include "platform/win32/run_time_calls.h"
#include "platform/win32/windows_layer.h"

namespace windows {

namespace {

// Entries are read in parts of this size; a folder of many entries takes several.
constexpr std::size_t kListingPartBytes = 64 * 1024;

// Where a listing's entries are read, and the name of the entry at hand is copied with its
// terminator (the listing gives names without one). No name is longer than the part it came in.
struct ListingBuffers {
    alignas(8) unsigned char entries[kListingPartBytes];
    WideChar name[kListingPartBytes / sizeof(WideChar) + 1];
};

std::unique_ptr<ListingBuffers> makeListingBuffers() {
    std::unique_ptr<ListingBuffers> buffers(new (std::nothrow) ListingBuffers);
    if (!buffers) SetLastError(ERROR_NOT_ENOUGH_MEMORY);
    return buffers;
}

std::uint64_t unsignedOf(const LARGE_INTEGER& value) { return static_cast<std::uint64_t>(value.QuadPart); }

FileMetadata metadataOf(const FILE_ID_BOTH_DIR_INFO& entry, std::uint64_t volume) {
    return FileMetadata{unsignedOf(entry.EndOfFile),   unsignedOf(entry.LastWriteTime), unsignedOf(entry.ChangeTime),
                        unsignedOf(entry.FileId),      volume,                          entry.FileAttributes};
}

const WideChar* copyName(const FILE_ID_BOTH_DIR_INFO& entry, ListingBuffers& buffers) {
    std::size_t units = entry.FileNameLength / sizeof(WideChar);
    std::memcpy(buffers.name, entry.FileName, units * sizeof(WideChar));
    buffers.name[units] = 0;
    return buffers.name;
}

bool isDotOrDotDot(const WideChar* name) {
    return name[0] == L'.' && (name[1] == 0 || (name[1] == L'.' && name[2] == 0));
}

// The volume's serial number, which with the file id names a file on this machine: from the
// file id information (Windows 8 on), else from the volume information (Windows 7, some
// network file systems), the same for every folder of that volume either way.
bool queryVolume(HANDLE folder, std::uint64_t* volume) {
    FILE_ID_INFO identity;
    if (GetFileInformationByHandleEx(folder, FileIdInfo, &identity, sizeof identity)) {
        *volume = identity.VolumeSerialNumber;
        return true;
    }
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(folder, &information)) return false;
    *volume = information.dwVolumeSerialNumber;
    return true;
}

// The serial numbers of the volumes met (known_volumes.h), and the plain folders each listing
// shows, which lie on the listed folder's volume. A folder replaced by a link meanwhile would
// give the old volume: the listing still tells each file by its file id.
KnownVolumes<std::uint64_t> ListedVolumes;

// Folders are listed side by side; one that finds neither itself nor its parent known waits
// for any question already asked, whose answer may be its parent's.
std::mutex VolumeQuestion;

// For an open folder that is no link or junction.
bool volumeOfPlainFolder(const std::wstring& path, HANDLE folder, std::uint64_t* volume) {
    if (knownVolumeOf(ListedVolumes, path, volume)) return true;
    std::lock_guard<std::mutex> asking(VolumeQuestion);
    if (knownVolumeOf(ListedVolumes, path, volume)) return true;
    if (!queryVolume(folder, volume)) return false;
    rememberVolume(ListedVolumes, path, *volume);
    return true;
}

bool attributesOf(HANDLE file, DWORD* attributes) {
    FILE_BASIC_INFO basic;
    if (!GetFileInformationByHandleEx(file, FileBasicInfo, &basic, sizeof basic)) return false;
    *attributes = basic.FileAttributes;
    return true;
}

bool isFolder(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_DIRECTORY) != 0; }
bool isLink(DWORD attributes) { return (attributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0; }

HANDLE openForListing(const WideChar* folder, DWORD reparseFlag) {
    return CreateFileW(folder, FILE_LIST_DIRECTORY, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                       OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS | reparseFlag, nullptr);
}

// Hands each entry of one part of the listing on; false when the consumer asked to stop.
bool handOnEntries(const WideChar* folder, ListingBuffers& buffers, std::uint64_t volume, FolderEntryConsumer consume,
                   void* context) {
    for (std::size_t at = 0;;) {
        const auto& entry = *reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffers.entries + at);
        const WideChar* name = copyName(entry, buffers);
        if (isFolder(entry.FileAttributes) && !isLink(entry.FileAttributes) && !isDotOrDotDot(name)) {
            rememberVolume(ListedVolumes, volumeKeyOf(folder) + L"\\" + name, volume);
        }
        if (!isDotOrDotDot(name) && !consume(context, name, metadataOf(entry, volume))) return false;
        if (entry.NextEntryOffset == 0) return true;
        at += entry.NextEntryOffset;
    }
}

bool closeWith(HANDLE handle, bool result) {
    DWORD error = GetLastError();
    CloseHandle(handle);
    SetLastError(error);
    return result;
}

// ---- One entry: the listing narrowed to a name ----------------------------------------------
// Only the system's own call takes a name to narrow to; it is in ntdll, which every process has
// loaded, and is looked up rather than imported so that the launcher's imports stay as they are.

constexpr ULONG kFileIdBothDirectoryInformation = 37;
constexpr NTSTATUS kStatusNoSuchFile = static_cast<NTSTATUS>(0xC000000Fu);
constexpr NTSTATUS kStatusNoMoreFiles = static_cast<NTSTATUS>(0x80000006u);

using QueryDirectoryFile = NTSTATUS(NTAPI*)(HANDLE file, HANDLE event, void* apcRoutine, void* apcContext,
                                             IO_STATUS_BLOCK* status, void* information, ULONG length,
                                             ULONG informationClass, BOOLEAN returnSingleEntry,
                                             UNICODE_STRING* fileName, BOOLEAN restartScan);
using StatusToError = ULONG(NTAPI*)(NTSTATUS status);

// Characters that no name holds and that the system would take as a pattern.
bool isPlainName(const WideChar* name, std::size_t units) {
    if (units == 0 || units > 32767) return false;
    for (std::size_t i = 0; i < units; ++i) {
        if (std::wcschr(L"*?<>\"", name[i]) != nullptr) return false;
    }
    return true;
}

// The entry of that name in the open folder, into the buffers' entries.
bool queryOneEntry(HANDLE folder, const WideChar* name, std::size_t units, ListingBuffers& buffers) {
    static const auto query = systemCall<QueryDirectoryFile>(L"ntdll.dll", "NtQueryDirectoryFile");
    static const auto errorOf = systemCall<StatusToError>(L"ntdll.dll", "RtlNtStatusToDosError");
    if (query == nullptr || errorOf == nullptr) {
        SetLastError(ERROR_CALL_NOT_IMPLEMENTED);
        return false;
    }
    UNICODE_STRING pattern;
    pattern.Buffer = const_cast<WideChar*>(name);
    pattern.Length = pattern.MaximumLength = static_cast<USHORT>(units * sizeof(WideChar));
    IO_STATUS_BLOCK status{};
    NTSTATUS result = query(folder, nullptr, nullptr, nullptr, &status, buffers.entries, sizeof buffers.entries,
                            kFileIdBothDirectoryInformation, TRUE, &pattern, TRUE);
    if (result == kStatusNoSuchFile || result == kStatusNoMoreFiles || (result >= 0 && status.Information == 0)) {
        SetLastError(ERROR_FILE_NOT_FOUND);
        return false;
    }
    if (result < 0) {
        SetLastError(errorOf(result));
        return false;
    }
    return true;
}

}  // namespace

// The folder itself is not followed where it is a link or junction: its entries would be
// another folder's. Listing stops, without failing, when the consumer asks.
Bool listFolderMetadata(const WideChar* folder, FolderEntryConsumer consume, void* context) {
    std::unique_ptr<ListingBuffers> buffers = makeListingBuffers();
    if (!buffers) return kFalse;
    HANDLE listed = openForListing(folder, FILE_FLAG_OPEN_REPARSE_POINT);
    if (listed == INVALID_HANDLE_VALUE) return kFalse;
    DWORD attributes = 0;
    if (!attributesOf(listed, &attributes)) return closeWith(listed, false);
    if (!isFolder(attributes) || isLink(attributes)) {
        SetLastError(ERROR_DIRECTORY);
        return closeWith(listed, false);
    }
    std::uint64_t volume = 0;
    if (!volumeOfPlainFolder(folder, listed, &volume)) return closeWith(listed, false);
    for (FILE_INFO_BY_HANDLE_CLASS part = FileIdBothDirectoryRestartInfo;; part = FileIdBothDirectoryInfo) {
        if (!GetFileInformationByHandleEx(listed, part, buffers->entries, sizeof buffers->entries)) {
            // A folder without entries at all (a volume's root has no "." or "..") answers
            // the first request as a name that matched nothing.
            DWORD error = GetLastError();
            bool ended = error == ERROR_NO_MORE_FILES || (error == ERROR_FILE_NOT_FOUND && part == FileIdBothDirectoryRestartInfo);
            return closeWith(listed, ended);
        }
        if (!handOnEntries(folder, *buffers, volume, consume, context)) return closeWith(listed, true);
    }
}

// The path's folder is opened as any path would be, links included; the entry itself is
// described as the folder lists it, a link as the link.
Bool getFileMetadata(const WideChar* path, FileMetadata* metadata) {
    std::size_t length = std::wcslen(path);
    std::size_t separator = length;
    while (separator > 0 && path[separator - 1] != L'\\' && path[separator - 1] != L'/') --separator;
    const WideChar* name = path + separator;
    std::size_t nameUnits = length - separator;
    if (!isPlainName(name, nameUnits)) {
        SetLastError(ERROR_INVALID_NAME);
        return kFalse;
    }
    // "C:\name" and "\name" keep their separator: "C:" alone is the drive's current folder.
    std::wstring folder = separator == 0 ? std::wstring(L".") : std::wstring(path, separator - 1);
    if (separator == 1 || (separator >= 2 && path[separator - 2] == L':')) folder = std::wstring(path, separator);
    std::unique_ptr<ListingBuffers> buffers = makeListingBuffers();
    if (!buffers) return kFalse;
    HANDLE listed = openForListing(folder.c_str(), FILE_FLAG_OPEN_REPARSE_POINT);
    DWORD attributes = 0;
    std::uint64_t volume = 0;
    bool described = listed != INVALID_HANDLE_VALUE && attributesOf(listed, &attributes);
    if (described && isFolder(attributes) && isLink(attributes)) {
        // Followed after all, and its volume asked for: it may be another's.
        CloseHandle(listed);
        listed = openForListing(folder.c_str(), 0);
        described = listed != INVALID_HANDLE_VALUE && attributesOf(listed, &attributes) &&
                    (!isFolder(attributes) || queryVolume(listed, &volume));
    } else if (described && isFolder(attributes)) {
        described = volumeOfPlainFolder(folder, listed, &volume);
    }
    if (listed == INVALID_HANDLE_VALUE) {
        // Windows names the missing folder of a path's file as the path not found.
        if (GetLastError() == ERROR_FILE_NOT_FOUND) SetLastError(ERROR_PATH_NOT_FOUND);
        return kFalse;
    }
    if (!described) return closeWith(listed, false);
    if (!isFolder(attributes)) {
        SetLastError(ERROR_PATH_NOT_FOUND);
        return closeWith(listed, false);
    }
    if (!queryOneEntry(listed, name, nameUnits, *buffers)) return closeWith(listed, false);
    *metadata = metadataOf(*reinterpret_cast<const FILE_ID_BOTH_DIR_INFO*>(buffers->entries), volume);
    return closeWith(listed, true);
}

}  // namespace windows
