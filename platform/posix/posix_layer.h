// What the files of the Linux layer share: text conversion, Windows error codes, the objects
// behind handles, and the operations each file defines for the table in platform_posix.cpp.
#pragma once

#include <pthread.h>
#include <semaphore.h>
#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cerrno>
#include <memory>
#include <string>
#include <vector>

#include "platform/platform.h"

namespace posix {

using WideString = std::basic_string<WideChar>;

// ---- Text and errors (platform_posix.cpp) ---------------------------------------------------

// False for a lone surrogate, which no UTF-8 name can hold.
bool toUtf8(const WideChar* text, std::string& out);
// Bytes that are not UTF-8 become U+FFFD, as a Windows program would see them.
WideString fromUtf8(const char* text);
// Copies text and its terminator when it fits: the length; otherwise the size needed.
Dword copyOut(const WideString& text, WideChar* buffer, Dword size);

extern thread_local Dword LastError;
Dword windowsCodeOf(int errnoValue);

template <class T>
T failWith(Dword code, T result) {
    LastError = code;
    return result;
}

template <class T>
T failWithErrno(T result) {
    return failWith(windowsCodeOf(errno), result);
}

Dword getModuleFileName(Handle module, WideChar* buffer, Dword size);

// ---- Handles (files.cpp) --------------------------------------------------------------------

enum class Kind { File, Mapping, Process, Thread, Semaphore, Job };

struct ChildStart;
struct JobState;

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
    sem_t semaphore{};         // Semaphore
    std::int32_t maximum = 0;
    // Process, and the Thread that CreateProcessW gives with it: the start they share, which
    // a suspended start makes only when the thread is resumed (jobs.cpp).
    std::shared_ptr<ChildStart> start;
    std::shared_ptr<JobState> job;  // Job
};

extern Object StandardObjects[3];
Object* newObject(Kind kind, int fd);
Object* objectOf(Handle handle);

// ---- Processes (processes.cpp) ---------------------------------------------------------------

// The child that a signal sent to the launcher alone is passed on to.
extern std::atomic<pid_t> RunningChild;
void forgetChild(pid_t pid);
// True from the moment a child has been made: signals no longer end the launcher.
extern std::atomic<bool> ChildHasRun;
// True while a child is made and its pid not yet in RunningChild.
extern std::atomic<bool> ChildBeingMade;
// The signal that ended the last child whose exit code was read; 0 when it exited, or when the
// layer ended it (TerminateProcess).
extern std::atomic<int> ChildEndingSignal;
// The arguments this process was started with (argumentVector lays them out as Windows does).
const std::vector<WideString>& startupArguments();

// ---- The operations, by file ------------------------------------------------------------------

// files.cpp
Handle createFile(const WideChar* path, Dword access, Dword shareMode, void* security, Dword disposition,
                  Dword flagsAndAttributes, Handle templateFile);
Bool writeFile(Handle file, const void* data, Dword count, Dword* written, void* overlapped);
Bool closeHandle(Handle handle);
Bool createDirectory(const WideChar* path, void* security);
void* getPrivateFolderSecurity();
Bool getFolderSecurity(const WideChar* path, FolderSecurity* security);
Bool moveFileEx(const WideChar* existing, const WideChar* replacement, Dword flags);
Bool replaceByRename(const WideChar* existing, const WideChar* replacement);
Bool deleteFile(const WideChar* path);
Dword getFileSize(Handle file, Dword* high);
Handle createFileMapping(Handle file, void* security, Dword protect, Dword sizeHigh, Dword sizeLow, const WideChar* name);
const void* mapViewOfFile(Handle mapping, Dword access, Dword offsetHigh, Dword offsetLow, std::size_t bytes);
Bool unmapViewOfFile(const void* address);
void* virtualAlloc(void* address, std::size_t size, Dword type, Dword protect);
Bool virtualFree(void* address, std::size_t size, Dword type);
Bool prefetchVirtualMemory(const void* address, std::size_t size);
Bool virtualUnlock(const void* address, std::size_t size);
Bool populateForWriting(void* address, std::size_t size);
Bool readWholeFile(const WideChar* path, unsigned char* buffer, std::size_t capacity, FilePartConsumer consume,
                   void* context);
Bool listFolderMetadata(const WideChar* folder, FolderEntryConsumer consume, void* context);
Bool getFileMetadata(const WideChar* path, FileMetadata* metadata);
Bool getVolumeInformation(const WideChar* path, WideChar* volumeName, Dword volumeNameSize, Dword* serialNumber,
                          Dword* maximumComponentLength, Dword* fileSystemFlags, WideChar* fileSystemName,
                          Dword fileSystemNameSize);

// processes.cpp
Handle getStdHandle(Dword which);
WideChar* getCommandLine();
WideChar** commandLineToArgv(const WideChar* commandLine, int* count);
Bool createProcess(const WideChar* application, WideChar* commandLine, void* processAttributes, void* threadAttributes,
                   Bool inheritHandles, Dword creationFlags, void* environment, const WideChar* directory,
                   StartupInfo* startup, ProcessInformation* information);
Dword waitForSingleObject(Handle handle, Dword milliseconds);
Bool getExitCodeProcess(Handle process, Dword* code);
Bool terminateProcess(Handle process, unsigned exitCode);

// threads.cpp
Handle createThread(void* security, std::size_t stackSize, ThreadStart start, void* parameter, Dword flags,
                    Dword* threadId);
Handle createSemaphore(void* security, std::int32_t initial, std::int32_t maximum, const WideChar* name);
Bool releaseSemaphore(Handle semaphore, std::int32_t count, std::int32_t* previous);
Dword getActiveProcessorCount(std::uint16_t group);
void sleepFor(Dword milliseconds);
// WaitForSingleObject of a thread (joined: only without a limit) and of a semaphore.
Dword waitForThread(Object* thread, Dword milliseconds);
Dword waitForSemaphore(Object* semaphore, Dword milliseconds);

// console_events.cpp
Bool setConsoleCtrlHandler(ConsoleControlHandler handler, Bool add);
inline constexpr int kSignalLimit = NSIG;
// The signals that the launcher takes (blocked in every thread but the one that answers them):
// those passed on to the child, and SIGCHLD.
void takenSignals(sigset_t* set);
// Called with the exit code the launcher is about to leave with: when it is the code of a child
// that a signal ended, the launcher ends by that same signal, without a core file of its own.
// Returns otherwise.
void leaveAsTheChildLeft(int exitCode);

// ---- Users and groups without the name service (user_database.cpp) ---------------------------

// The account files read; a test points them at its own.
extern const char* PasswordFile;
extern const char* GroupFile;
// The name of the first account with this id; false when the files give none.
bool findUserName(uid_t uid, std::string& name);
// The home folder of the first account with this id; empty when the files give none.
std::string findHomeFolder(uid_t uid);
// True when the group with this id is the user's own: named as the user, with no other member.
bool isPrivateGroupOf(gid_t gid, const std::string& userName);

// ---- System calls that an old kernel or a seccomp filter may refuse (processes.cpp) ---------
// Called through this table, so that a test can have each refused as a filter would (EPERM,
// where an old kernel says ENOSYS) and watch the fallback. Both fail like the real call:
// processDescriptor and renameWithoutReplacing return -1 with errno set, startThread returns
// the error number.
struct RefusableCalls {
    int (*processDescriptor)(pid_t pid);
    int (*startThread)(pthread_t* thread, const pthread_attr_t* attributes, void* (*start)(void*), void* parameter);
    int (*renameWithoutReplacing)(const char* from, const char* to);
};
extern RefusableCalls SystemCalls;

// progress_window.cpp
Bool getConsoleMode(Handle console, Dword* mode);
Bool isWindowedImage();
Handle openProgressWindow(const WideChar* title, const WideChar* text, Bool showsPosition);
void setProgressWindowPosition(Handle window, Dword permille);
void closeProgressWindow(Handle window);

// ---- The child's lifetime (jobs.cpp) ----------------------------------------------------------
// A child is made with clone (the system call, never clone3, which some seccomp filters refuse
// with EPERM) sharing the launcher's memory until it runs its program, as vfork does. A start
// made suspended is only prepared: the child is made when its thread is resumed, and is given
// the parent-death signal (SIGKILL) when it was placed in a job that kills on close.

struct ChildStart {
    std::string path;
    std::vector<std::string> arguments;
    int standardFds[3] = {-1, -1, -1};  // what becomes the child's 0, 1 and 2; -1 leaves it
    std::shared_ptr<JobState> job;      // the job it was placed in before it ran
    pid_t pid = 0;                      // 0 until made
    int pidfd = -1;
    bool endedBeforeStart = false;      // terminated while suspended
    unsigned terminateCode = 0;
    bool reaped = false;
};

struct JobState {
    Dword limitFlags = 0;
    std::vector<std::shared_ptr<ChildStart>> members;
};

// processes.cpp. Makes the child now; false with errno when it cannot be made or its program
// cannot run. The calling thread is the child's parent: the parent-death signal comes when
// that thread ends.
bool spawnChild(ChildStart& start);
// A process object's start, once made: its pid (0 while suspended) and descriptor adopted.
pid_t startedPid(Object* process);
// jobs.cpp. Kill on close: what a job's last handle takes with it.
void closeJob(Object* job);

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

}  // namespace posix
