// Build folders on Windows: holds are the sharing a file is opened with, and nothing is
// opened through a reparse point.
#include <windows.h>

#include <cstring>

#include "platform/win32/windows_layer.h"

namespace windows {

namespace {

void copyFindData(const WIN32_FIND_DATAW& found, FindData* data) {
    data->attributes = found.dwFileAttributes;
    static_assert(sizeof data->name == sizeof found.cFileName, "names of the same size");
    std::memcpy(data->name, found.cFileName, sizeof data->name);
}

}  // namespace

// A shared hold lets others read and hold the file too, and no one delete it or open it
// alone; an exclusive hold lets no one else open it at all.
Handle holdFile(const WideChar* path, Dword hold) {
    DWORD access = hold == kHoldExclusiveThenDelete ? GENERIC_READ | DELETE : GENERIC_READ;
    DWORD share = hold == kHoldShared ? FILE_SHARE_READ : 0;
    DWORD flags = FILE_FLAG_OPEN_REPARSE_POINT | (hold == kHoldExclusiveThenDelete ? FILE_FLAG_DELETE_ON_CLOSE : 0);
    HANDLE file = CreateFileW(path, access, share, nullptr, OPEN_EXISTING, flags, nullptr);
    if (file == INVALID_HANDLE_VALUE) return kInvalidHandle;
    BY_HANDLE_FILE_INFORMATION information;
    if (!GetFileInformationByHandle(file, &information) ||
        (information.dwFileAttributes & (FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DIRECTORY)) != 0) {
        // Not a file to delete after all.
        if (hold == kHoldExclusiveThenDelete) {
            FILE_DISPOSITION_INFO keep{FALSE};
            SetFileInformationByHandle(file, FileDispositionInfo, &keep, sizeof keep);
        }
        CloseHandle(file);
        SetLastError(ERROR_ACCESS_DENIED);
        return kInvalidHandle;
    }
    return file;
}

Handle findFirstFile(const WideChar* pattern, FindData* data) {
    WIN32_FIND_DATAW found;
    HANDLE find = FindFirstFileW(pattern, &found);
    if (find == INVALID_HANDLE_VALUE) return kInvalidHandle;
    copyFindData(found, data);
    return find;
}

Bool findNextFile(Handle find, FindData* data) {
    WIN32_FIND_DATAW found;
    if (!FindNextFileW(find, &found)) return kFalse;
    copyFindData(found, data);
    return kTrue;
}

Bool findClose(Handle find) { return FindClose(find); }

Bool removeDirectory(const WideChar* path) { return RemoveDirectoryW(path); }

void beginBackgroundWork() { SetThreadPriority(GetCurrentThread(), THREAD_MODE_BACKGROUND_BEGIN); }

// A process that exists but may not be opened still runs; an id that names none is refused as
// a wrong parameter.
Bool processIsRunning(Dword processId) {
    HANDLE process = OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, processId);
    if (process == nullptr) return GetLastError() != ERROR_INVALID_PARAMETER;
    DWORD code = 0;
    BOOL running = GetExitCodeProcess(process, &code) && code == STILL_ACTIVE;
    CloseHandle(process);
    return running;
}

}  // namespace windows
