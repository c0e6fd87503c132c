// The strict layer's rules; see strict_windows.h.
#include "tests/strict_windows/strict_windows.h"

#include <windows.h>

#include <cstdio>
#include <io.h>
#include <string>

namespace {

bool environmentSays(const wchar_t* name, const wchar_t* value) {
    wchar_t found[16];
    DWORD length = GetEnvironmentVariableW(name, found, 16);
    return length > 0 && length < 16 && std::wcscmp(found, value) == 0;
}

std::string utf8(const WideChar* text) {
    std::string bytes;
    int length = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    if (length <= 1) return bytes;
    bytes.resize(static_cast<std::size_t>(length));
    WideCharToMultiByte(CP_UTF8, 0, text, -1, &bytes[0], length, nullptr, nullptr);
    bytes.pop_back();
    return bytes;
}

// ---- Paths of MAX_PATH and more ------------------------------------------------------------
// Windows turns a path of the usual form into the system's own form in a buffer of MAX_PATH
// units and refuses one that does not fit: a file call with ERROR_PATH_NOT_FOUND, a new folder
// with ERROR_FILENAME_EXCED_RANGE. GetFullPathNameW is not among them: it only works on the
// text, and takes paths of any length.
namespace long_paths {
PlatformOperations Below;

bool refused(const WideChar* path, std::size_t limit, Dword error) {
    if (!pathPassesLimit(path, limit)) return false;
    SetLastError(error);
    return true;
}
bool refused(const WideChar* path) { return refused(path, kStrictMaxPath, win::kErrorPathNotFound); }

Handle createFile(const WideChar* path, Dword access, Dword shareMode, void* security, Dword disposition,
                  Dword flagsAndAttributes, Handle templateFile) {
    if (refused(path)) return kInvalidHandle;
    return Below.CreateFileW(path, access, shareMode, security, disposition, flagsAndAttributes, templateFile);
}
Bool createDirectory(const WideChar* path, void* security) {
    if (refused(path, kStrictMaxDirectoryPath, win::kErrorFilenameExcedRange)) return kFalse;
    return Below.CreateDirectoryW(path, security);
}
Bool getFolderSecurity(const WideChar* path, FolderSecurity* security) {
    if (refused(path)) return kFalse;
    return Below.getFolderSecurity(path, security);
}
Bool moveFileEx(const WideChar* existing, const WideChar* replacement, Dword flags) {
    if (refused(existing) || refused(replacement)) return kFalse;
    return Below.MoveFileExW(existing, replacement, flags);
}
Bool replaceByRename(const WideChar* existing, const WideChar* replacement) {
    if (refused(existing) || refused(replacement)) return kFalse;
    return Below.replaceByRename(existing, replacement);
}
Bool deleteFile(const WideChar* path) {
    if (refused(path)) return kFalse;
    return Below.DeleteFileW(path);
}
Handle holdFile(const WideChar* path, Dword hold) {
    if (refused(path)) return kInvalidHandle;
    return Below.holdFile(path, hold);
}
Handle findFirstFile(const WideChar* pattern, FindData* data) {
    if (refused(pattern)) return kInvalidHandle;
    return Below.FindFirstFileW(pattern, data);
}
Bool removeDirectory(const WideChar* path) {
    if (refused(path)) return kFalse;
    return Below.RemoveDirectoryW(path);
}
Bool readWholeFile(const WideChar* path, unsigned char* buffer, std::size_t capacity, FilePartConsumer consume,
                   void* context) {
    if (refused(path)) return kFalse;
    return Below.readWholeFile(path, buffer, capacity, consume, context);
}

Bool listFolderMetadata(const WideChar* folder, FolderEntryConsumer consume, void* context) {
    if (refused(folder)) return kFalse;
    return Below.listFolderMetadata(folder, consume, context);
}
Bool getFileMetadata(const WideChar* path, FileMetadata* metadata) {
    if (refused(path)) return kFalse;
    return Below.getFileMetadata(path, metadata);
}
// The program of a new process: opened as any file is, through the same conversion.
Bool createProcess(const WideChar* application, WideChar* commandLine, void* processAttributes, void* threadAttributes,
                   Bool inheritHandles, Dword creationFlags, void* environment, const WideChar* directory,
                   StartupInfo* startup, ProcessInformation* information) {
    if (refused(application)) return kFalse;
    return Below.CreateProcessW(application, commandLine, processAttributes, threadAttributes, inheritHandles,
                                creationFlags, environment, directory, startup, information);
}

void install(PlatformOperations& table) {
    Below = table;
    table.CreateFileW = createFile;
    table.CreateDirectoryW = createDirectory;
    table.getFolderSecurity = getFolderSecurity;
    table.MoveFileExW = moveFileEx;
    table.replaceByRename = replaceByRename;
    table.DeleteFileW = deleteFile;
    table.holdFile = holdFile;
    table.FindFirstFileW = findFirstFile;
    table.RemoveDirectoryW = removeDirectory;
    table.readWholeFile = readWholeFile;
    table.listFolderMetadata = listFolderMetadata;
    table.getFileMetadata = getFileMetadata;
    table.CreateProcessW = createProcess;
}
}  // namespace long_paths

// ---- Message texts in a language that is not installed --------------------------------------
// A Windows without that language's resources fails the lookup with
// ERROR_RESOURCE_LANG_NOT_FOUND; Wine answers in English whatever is asked. Only the
// language-neutral lookup, which any installation answers, gets through.
namespace message_languages {
PlatformOperations Below;
constexpr Dword kErrorResourceLangNotFound = 15100;

Dword formatMessage(Dword flags, const void* source, Dword code, Dword language, char* buffer, Dword size,
                    void* arguments) {
    if (language != 0) {
        SetLastError(kErrorResourceLangNotFound);
        return 0;
    }
    return Below.FormatMessageA(flags, source, code, language, buffer, size, arguments);
}

void install(PlatformOperations& table) {
    Below = table;
    table.FormatMessageA = formatMessage;
}
}  // namespace message_languages

// ---- Message boxes ------------------------------------------------------------------------------
// Not a leniency of Wine's: a box waits for a click that no scenario gives, so it is written to
// the file that ZORVEL_STRICT_MESSAGE_BOXES names (recordMessageBox) and answered at once.
namespace message_boxes {
void install(PlatformOperations& table) { table.MessageBoxW = recordMessageBox; }
}  // namespace message_boxes

struct StrictRule {
    const char* name;
    void (*install)(PlatformOperations& table);
    bool belowPathConversion;  // over the entries that the system's paths reach
};

const StrictRule kRules[] = {
    {"paths of MAX_PATH units and more", long_paths::install, true},
    {"message texts in a language that is not installed", message_languages::install, false},
    {"message boxes recorded, not shown", message_boxes::install, false},
};

}  // namespace

void installStrictWindows(PlatformOperations& table, PlatformOperations& system) {
    for (const StrictRule& rule : kRules) rule.install(rule.belowPathConversion ? system : table);
}

bool pathPassesLimit(const WideChar* path, std::size_t limit) {
    if (path == nullptr || std::wcsncmp(path, L"\\\\?\\", 4) == 0) return false;
    DWORD needed = GetFullPathNameW(path, 0, nullptr, nullptr);  // terminator included
    return needed == 0 ? std::wcslen(path) + 1 > limit : needed > limit;
}

int recordMessageBox(Handle, const WideChar* text, const WideChar* caption, Dword) {
    wchar_t record[1024];
    DWORD length = GetEnvironmentVariableW(L"ZORVEL_STRICT_MESSAGE_BOXES", record, 1024);
    if (length > 0 && length < 1024) {
        if (FILE* file = _wfopen(record, L"ab")) {
            std::string line = utf8(caption != nullptr ? caption : L"") + "\t" + utf8(text != nullptr ? text : L"") + "\n";
            std::fwrite(line.data(), 1, line.size(), file);
            std::fclose(file);
        }
    }
    return IDOK;
}

bool startedWithoutStandardHandles() { return environmentSays(L"ZORVEL_STRICT_NO_STANDARD_HANDLES", L"1"); }

void dropStandardHandles() {
    std::fflush(stdout);
    std::fflush(stderr);
    for (int stream = 0; stream < 3; ++stream) _close(stream);
    SetStdHandle(STD_INPUT_HANDLE, nullptr);
    SetStdHandle(STD_OUTPUT_HANDLE, nullptr);
    SetStdHandle(STD_ERROR_HANDLE, nullptr);
}
