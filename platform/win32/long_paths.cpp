// Paths past MAX_PATH on a Windows without the long-path setting (the default): every absolute
// path that the core hands to a file or folder operation reaches the system in the `\\?\`
// form, which no limit but 32,767 units holds. The form skips the system's normalization, so
// the path is first made full and normal with GetFullPathNameW ("/" to "\", "." and ".."
// resolved, trailing dots and blanks of a name dropped), exactly as the system would have
// done: "C:\a\b" becomes "\\?\C:\a\b", "\\server\share\a" becomes "\\?\UNC\server\share\a".
// A path already in the form (or the device form "\\.\") passes as it is, and so does a
// relative one, which the system limits whatever is done.
//
// The operations of the table that take a path are these wrappers; each hands the converted
// path to the entry below it (windows::BelowLongPaths), which forwards to the system. The
// strict layer of the tests is put over those entries, where it sees what the system sees.
//
// The program a child is started from is the exception: it keeps the usual form up to 259
// units, so that the child sees its own path as it always did, and takes the `\\?\` form past
// that. CreateProcessW with the program named (lpApplicationName) takes the form: the program
// is opened through the same conversion as any file (RtlDosPathNameToNtPathName_U); only the
// module name taken from the command line (lpApplicationName null) is limited to MAX_PATH.
// Windows 10 and later start it so (other runtimes rely on it: Rust's Command, Bazel); Wine
// finds neither this form nor the 8.3 name past MAX_PATH, and the core then says why
// (launcher/child_process.cpp).
// The child's current folder is the launcher's own, which the system already holds within
// MAX_PATH on such a machine.
#include "platform/win32/windows_layer.h"

#include <windows.h>

#include <cwchar>
#include <string>

namespace windows {

// Only the entries that take paths: the others stay null, and nothing calls them here.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
PlatformOperations BelowLongPaths = {
    .CreateFileW = createFile,
    .CreateDirectoryW = createDirectory,
    .getFolderSecurity = getFolderSecurity,
    .MoveFileExW = moveFileEx,
    .replaceByRename = replaceByRename,
    .DeleteFileW = deleteFile,
    .CreateProcessW = createProcess,
    .holdFile = holdFile,
    .FindFirstFileW = findFirstFile,
    .RemoveDirectoryW = removeDirectory,
    .readWholeFile = readWholeFile,
    .listFolderMetadata = listFolderMetadata,
    .getFileMetadata = getFileMetadata,
};
#pragma GCC diagnostic pop

namespace {

bool isSeparator(wchar_t unit) { return unit == L'\\' || unit == L'/'; }

// "\\?\..." or "\\.\...": already in a form the system takes as it stands.
bool hasSystemPrefix(const wchar_t* path) {
    return isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == L'?' || path[2] == L'.') &&
           isSeparator(path[3]);
}

// "C:\..." or "\\server\share...": a path from a root, which the form can hold.
bool isAbsolute(const wchar_t* path) {
    if (isSeparator(path[0])) return isSeparator(path[1]);
    return path[0] != 0 && path[1] == L':' && isSeparator(path[2]);
}

}  // namespace

SystemPath::SystemPath(const WideChar* path) : text_(path) {
    if (path == nullptr || hasSystemPrefix(path) || !isAbsolute(path)) return;
    DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);  // terminator included
    if (needed == 0) return;  // the system will say what is wrong with it
    std::wstring full(needed, L'\0');
    DWORD length = GetFullPathNameW(path, needed, &full[0], nullptr);
    if (length == 0 || length >= needed) return;
    full.resize(length);
    if (full.size() >= 2 && full[0] == L'\\' && full[1] == L'\\') {
        converted_ = L"\\\\?\\UNC\\" + full.substr(2);
    } else {
        converted_ = L"\\\\?\\" + full;
    }
    text_ = converted_.c_str();
}

Handle createFileLong(const WideChar* path, Dword access, Dword shareMode, void* security, Dword disposition,
                      Dword flagsAndAttributes, Handle templateFile) {
    return BelowLongPaths.CreateFileW(SystemPath(path).text(), access, shareMode, security, disposition,
                                      flagsAndAttributes, templateFile);
}
Bool createDirectoryLong(const WideChar* path, void* security) {
    return BelowLongPaths.CreateDirectoryW(SystemPath(path).text(), security);
}
Bool getFolderSecurityLong(const WideChar* path, FolderSecurity* security) {
    return BelowLongPaths.getFolderSecurity(SystemPath(path).text(), security);
}
Bool moveFileExLong(const WideChar* existing, const WideChar* replacement, Dword flags) {
    return BelowLongPaths.MoveFileExW(SystemPath(existing).text(), SystemPath(replacement).text(), flags);
}
Bool replaceByRenameLong(const WideChar* existing, const WideChar* replacement) {
    return BelowLongPaths.replaceByRename(SystemPath(existing).text(), SystemPath(replacement).text());
}
Bool deleteFileLong(const WideChar* path) { return BelowLongPaths.DeleteFileW(SystemPath(path).text()); }
Bool createProcessLong(const WideChar* application, WideChar* commandLine, void* processAttributes,
                       void* threadAttributes, Bool inheritHandles, Dword creationFlags, void* environment,
                       const WideChar* directory, StartupInfo* startup, ProcessInformation* information) {
    bool fits = application == nullptr || std::wcslen(application) < MAX_PATH;
    SystemPath program(fits ? nullptr : application);
    return BelowLongPaths.CreateProcessW(fits ? application : program.text(), commandLine, processAttributes,
                                         threadAttributes, inheritHandles, creationFlags, environment,
                                         directory == nullptr ? nullptr : SystemPath(directory).text(), startup,
                                         information);
}
Handle holdFileLong(const WideChar* path, Dword hold) { return BelowLongPaths.holdFile(SystemPath(path).text(), hold); }
Handle findFirstFileLong(const WideChar* pattern, FindData* data) {
    return BelowLongPaths.FindFirstFileW(SystemPath(pattern).text(), data);
}
Bool removeDirectoryLong(const WideChar* path) { return BelowLongPaths.RemoveDirectoryW(SystemPath(path).text()); }
Bool readWholeFileLong(const WideChar* path, unsigned char* buffer, std::size_t capacity, FilePartConsumer consume,
                       void* context) {
    return BelowLongPaths.readWholeFile(SystemPath(path).text(), buffer, capacity, consume, context);
}
Bool listFolderMetadataLong(const WideChar* folder, FolderEntryConsumer consume, void* context) {
    return BelowLongPaths.listFolderMetadata(SystemPath(folder).text(), consume, context);
}
Bool getFileMetadataLong(const WideChar* path, FileMetadata* metadata) {
    return BelowLongPaths.getFileMetadata(SystemPath(path).text(), metadata);
}

}  // namespace windows
