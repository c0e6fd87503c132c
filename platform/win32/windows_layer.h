// What the files of the Windows layer share: the operations each file defines for the table
// in platform_win32.cpp.
#pragma once

#include <string>

#include "platform/platform.h"

namespace windows {

// files.cpp
Handle createFile(const WideChar* path, Dword access, Dword shareMode, void* security, Dword disposition,
                  Dword flagsAndAttributes, Handle templateFile);
Bool writeFile(Handle file, const void* data, Dword count, Dword* written, void* overlapped);
Bool closeHandle(Handle object);
Bool createDirectory(const WideChar* path, void* security);
Bool moveFileEx(const WideChar* existing, const WideChar* replacement, Dword flags);
Bool replaceByRename(const WideChar* existing, const WideChar* replacement);
Bool deleteFile(const WideChar* path);
Dword getFileSize(Handle file, Dword* high);
Handle createFileMapping(Handle file, void* security, Dword protect, Dword sizeHigh, Dword sizeLow, const WideChar* name);
const void* mapViewOfFile(Handle mapping, Dword access, Dword offsetHigh, Dword offsetLow, std::size_t bytes);
Bool unmapViewOfFile(const void* view);
void* virtualAlloc(void* address, std::size_t size, Dword type, Dword protect);
Bool virtualFree(void* address, std::size_t size, Dword type);
Bool prefetchVirtualMemory(const void* address, std::size_t size);
Bool virtualUnlock(const void* address, std::size_t size);
Bool populateForWriting(void* address, std::size_t size);
Bool readWholeFile(const WideChar* path, unsigned char* buffer, std::size_t capacity, FilePartConsumer consume,
                   void* context);
Bool getVolumeInformation(const WideChar* path, WideChar* volumeName, Dword volumeNameSize, Dword* serialNumber,
                          Dword* maximumComponentLength, Dword* fileSystemFlags, WideChar* fileSystemName,
                          Dword fileSystemNameSize);

// folder_listing.cpp
Bool listFolderMetadata(const WideChar* folder, FolderEntryConsumer consume, void* context);
Bool getFileMetadata(const WideChar* path, FileMetadata* metadata);

// folder_security.cpp
void* getPrivateFolderSecurity();
Bool getFolderSecurity(const WideChar* path, FolderSecurity* security);
// The name of the file system that the plain folder at path lies on, where the folder or its
// parent was described here before (its folder chain, examined at every start); false when
// neither was, or path is no folder or is a link.
bool describedFileSystemOf(const WideChar* path, WideChar* name, Dword capacity);
// Adds the grants of an access list (an ACL; null grants everyone everything) that apply to the
// folder itself.
void addAccessListGrants(const void* accessList, FolderSecurity* security);

// processes.cpp
Handle getStdHandle(Dword which);
WideChar* getCommandLine();
WideChar** commandLineToArgv(const WideChar* commandLine, int* count);
Bool createProcess(const WideChar* application, WideChar* commandLine, void* processAttributes, void* threadAttributes,
                   Bool inheritHandles, Dword creationFlags, void* environment, const WideChar* directory,
                   StartupInfo* startup, ProcessInformation* information);
Dword waitForSingleObject(Handle object, Dword milliseconds);
Bool getExitCodeProcess(Handle process, Dword* code);
Bool terminateProcess(Handle process, unsigned exitCode);
void getStartupInfo(StartupInfo* startup);
Bool allowSetForegroundWindow(Dword processId);
Bool isRefusedForItsPlace(const WideChar* program, Dword error);

// threads.cpp
Handle createThread(void* security, std::size_t stackSize, ThreadStart start, void* parameter, Dword flags,
                    Dword* threadId);
Handle createSemaphore(void* security, std::int32_t initial, std::int32_t maximum, const WideChar* name);
Bool releaseSemaphore(Handle semaphore, std::int32_t count, std::int32_t* previous);
Dword getActiveProcessorCount(std::uint16_t group);
void sleep(Dword milliseconds);

// console_events.cpp
Bool setConsoleCtrlHandler(ConsoleControlHandler handler, Bool add);

// progress_window.cpp
Bool getConsoleMode(Handle console, Dword* mode);
Bool isWindowedImage();
Handle openProgressWindow(const WideChar* title, const WideChar* text, Bool showsPosition);
void setProgressWindowPosition(Handle window, Dword permille);
void closeProgressWindow(Handle window);

// jobs.cpp: the child's lifetime
Handle createJobObject(void* security, const WideChar* name);
Bool setInformationJobObject(Handle job, Dword limitFlags);
Bool assignProcessToJobObject(Handle job, Handle process);
Dword resumeThread(Handle thread);
Bool setProcessShutdownParameters(Dword level, Dword flags);

// build_folders.cpp
Handle holdFile(const WideChar* path, Dword hold);
Handle findFirstFile(const WideChar* pattern, FindData* data);
Bool findNextFile(Handle find, FindData* data);
Bool findClose(Handle find);
Bool removeDirectory(const WideChar* path);
void beginBackgroundWork();
Bool processIsRunning(Dword processId);

// long_paths.cpp: the path a file or folder call hands to the system, in the `\\?\` form when
// it is absolute (made full and normal with GetFullPathNameW first), as it is otherwise.
class SystemPath {
public:
    explicit SystemPath(const WideChar* path);
    SystemPath(const SystemPath&) = delete;
    SystemPath& operator=(const SystemPath&) = delete;
    const WideChar* text() const { return text_; }

private:
    std::wstring converted_;
    const WideChar* text_;
};
// The entries that the operations taking paths hand their converted paths to: the system's
// calls above, unless a test layer (tests/strict_windows) was put over them.
extern PlatformOperations BelowLongPaths;
// The table's entries for the operations that take paths.
Handle createFileLong(const WideChar* path, Dword access, Dword shareMode, void* security, Dword disposition,
                      Dword flagsAndAttributes, Handle templateFile);
Bool createDirectoryLong(const WideChar* path, void* security);
Bool getFolderSecurityLong(const WideChar* path, FolderSecurity* security);
Bool moveFileExLong(const WideChar* existing, const WideChar* replacement, Dword flags);
Bool replaceByRenameLong(const WideChar* existing, const WideChar* replacement);
Bool deleteFileLong(const WideChar* path);
Bool createProcessLong(const WideChar* application, WideChar* commandLine, void* processAttributes,
                       void* threadAttributes, Bool inheritHandles, Dword creationFlags, void* environment,
                       const WideChar* directory, StartupInfo* startup, ProcessInformation* information);
Handle holdFileLong(const WideChar* path, Dword hold);
Handle findFirstFileLong(const WideChar* pattern, FindData* data);
Bool removeDirectoryLong(const WideChar* path);
Bool readWholeFileLong(const WideChar* path, unsigned char* buffer, std::size_t capacity, FilePartConsumer consume,
                       void* context);
Bool listFolderMetadataLong(const WideChar* folder, FolderEntryConsumer consume, void* context);
Bool getFileMetadataLong(const WideChar* path, FileMetadata* metadata);

}  // namespace windows
