// Processes on Linux: the command line by the Windows rules, children made with clone as vfork
// would, waits that Windows would give (threads and semaphores are waited for in threads.cpp).
#include "platform/posix/posix_layer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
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
#include "platform/command_line_split.h"

extern char** environ;

namespace posix {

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
// splitting reverses.
WideChar* getCommandLine() {
    static WideString line = [] {
        WideString result;
        for (const WideString& argument : startupArguments()) {
            if (!result.empty()) result += WideChar(' ');
            quoteArgument(argument.c_str(), [&](WideChar unit) { result += unit; });
        }
        return result;
    }();
    return line.data();
}

WideChar** commandLineToArgv(const WideChar* commandLine, int* count) {
    Dword error = 0;
    WideChar** vector = argumentVectorOf(commandLine, count, &error);
    return vector != nullptr ? vector : failWith(error, vector);
}

// A descriptor that becomes readable when the process ends (Linux 5.3 and later). Refused by
// older kernels and by some container filters: the waits then look at the process in turns.
int openProcessDescriptor(pid_t pid) { return static_cast<int>(syscall(SYS_pidfd_open, pid, 0)); }

int renameWithoutReplacing(const char* from, const char* to) {
    return renameat2(AT_FDCWD, from, AT_FDCWD, to, RENAME_NOREPLACE);
}

RefusableCalls SystemCalls = {openProcessDescriptor, pthread_create, renameWithoutReplacing};

// The child that a signal sent to the launcher alone is passed on to.
std::atomic<pid_t> RunningChild{0};

std::atomic<bool> ChildHasRun{false};
std::atomic<bool> ChildBeingMade{false};
std::atomic<int> ChildEndingSignal{0};

void forgetChild(pid_t pid) {
    pid_t expected = pid;
    RunningChild.compare_exchange_strong(expected, 0);
}

// What the child runs between clone and its program. It shares the launcher's memory (the
// launcher's thread waits meanwhile, as after vfork), so it makes system calls only, on a
// stack of its own, and leaves nothing behind but the error it writes when its program
// cannot run. Not instrumented: a sanitizer's bookkeeping of this stack would outlive it.
struct CloneRequest {
    const char* path;
    char* const* argv;
    char* const* envp;
    const int* standardFds;
    bool diesWithLauncher;
    pid_t launcher;
    int error;
};

// The kernel's own sigaction record, as rt_sigaction takes it.
struct KernelSignalAction {
    void* handler;
    unsigned long flags;
    void* restorer;
    unsigned long mask;
};

__attribute__((no_sanitize("address", "undefined"))) int runChild(void* argument) {
    auto* request = static_cast<CloneRequest*>(argument);
    if (request->diesWithLauncher) {
        if (syscall(SYS_prctl, PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0) != 0) {
            request->error = errno;
            syscall(SYS_exit, 127);
        }
        // The launcher may have ended before the signal was asked for: nobody would send it.
        if (static_cast<pid_t>(syscall(SYS_getppid)) != request->launcher) syscall(SYS_exit, 127);
    }
    // dup3, which every architecture has (arm64 has no dup2); it refuses only a source that is
    // its target, which is never asked for.
    for (int target = 0; target < 3; ++target) {
        int source = request->standardFds[target];
        if (source >= 0 && source != target && syscall(SYS_dup3, source, target, 0) < 0) {
            request->error = errno;
            syscall(SYS_exit, 127);
        }
    }
    // Signals the launcher handles start at their defaults in the child; those it blocks are
    // let through. One the launcher was started ignoring stays ignored, as it would be without
    // the launcher.
    for (int signal = 1; signal < kSignalLimit; ++signal) {
        if (signal == SIGKILL || signal == SIGSTOP) continue;
        KernelSignalAction current{};
        if (syscall(SYS_rt_sigaction, signal, nullptr, &current, sizeof current.mask) != 0) continue;
        if (current.handler != reinterpret_cast<void*>(SIG_DFL) && current.handler != reinterpret_cast<void*>(SIG_IGN)) {
            KernelSignalAction byDefault{};
            syscall(SYS_rt_sigaction, signal, &byDefault, nullptr, sizeof byDefault.mask);
        }
    }
    unsigned long none = 0;
    syscall(SYS_rt_sigprocmask, SIG_SETMASK, &none, nullptr, sizeof none);
    syscall(SYS_execve, request->path, request->argv, request->envp);
    request->error = errno;
    syscall(SYS_exit, 127);
    return 127;
}

constexpr std::size_t kChildStackBytes = 64 * 1024;

bool spawnChild(ChildStart& start) {
    std::vector<char*> argv;
    for (std::string& argument : start.arguments) argv.push_back(argument.data());
    argv.push_back(nullptr);
    CloneRequest request{start.path.c_str(), argv.data(), environ, start.standardFds,
                         start.job != nullptr && (start.job->limitFlags & win::kJobObjectLimitKillOnJobClose) != 0,
                         getpid(), 0};
    void* stack = mmap(nullptr, kChildStackBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_STACK, -1, 0);
    if (stack == MAP_FAILED) return false;
    // No handler of the launcher's may run in the child before it has set them back.
    // Nor may the signals be answered on this thread before the child's pid is known: until
    // then a reaper could not tell the child from an orphan.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    ChildBeingMade.store(true);
    pid_t pid = clone(runChild, static_cast<char*>(stack) + kChildStackBytes, CLONE_VM | CLONE_VFORK | SIGCHLD, &request);
    int cloneError = errno;
    munmap(stack, kChildStackBytes);
    bool made = pid >= 0 && request.error == 0;
    if (pid >= 0 && !made) waitpid(pid, nullptr, 0);
    if (made) {
        start.pid = pid;
        start.pidfd = SystemCalls.processDescriptor(pid);
        RunningChild.store(pid);
        ChildHasRun.store(true);
    }
    ChildBeingMade.store(false);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (!made) errno = pid < 0 ? cloneError : request.error;
    return made;
}

pid_t startedPid(Object* process) {
    if (process->pid == 0 && process->start != nullptr && process->start->pid != 0) {
        process->pid = process->start->pid;
        process->pidfd = process->start->pidfd;
        process->start->pidfd = -1;
    }
    return process->pid;
}

// A suspended start (kCreateSuspended) is checked and prepared here and made by ResumeThread;
// until then its process id is 0, since Linux gives one only to a process that exists.
Bool createProcess(const WideChar* application, WideChar* commandLine, void*, void*, Bool,
                   Dword creationFlags, void*, const WideChar* directory, StartupInfo* startup,
                   ProcessInformation* information) {
    auto start = std::make_shared<ChildStart>();
    if (!toUtf8(application, start->path)) return failWith(win::kErrorInvalidName, kFalse);
    if (directory != nullptr) return failWith(win::kErrorInvalidParameter, kFalse);
    for (const WideString& argument : splitCommandLine(commandLine)) {
        std::string narrow;
        if (!toUtf8(argument.c_str(), narrow)) return failWith(win::kErrorInvalidParameter, kFalse);
        start->arguments.push_back(narrow);
    }
    if (startup != nullptr && (startup->flags & win::kStartfUseStdHandles) != 0) {
        Handle handles[3] = {startup->standardInput, startup->standardOutput, startup->standardError};
        for (int target = 0; target < 3; ++target) {
            Object* object = objectOf(handles[target]);
            if (object != nullptr && object != kInvalidHandle) start->standardFds[target] = object->fd;
        }
    }
    bool suspended = (creationFlags & win::kCreateSuspended) != 0;
    if (suspended) {
        // Windows refuses a program it cannot find or open when the process is created.
        if (access(start->path.c_str(), X_OK) != 0) return failWithErrno(kFalse);
    } else if (!spawnChild(*start)) {
        return failWithErrno(kFalse);
    }
    Object* process = newObject(Kind::Process, -1);
    process->start = start;
    startedPid(process);
    Object* thread = newObject(Kind::Thread, -1);
    thread->start = start;
    information->process = process;
    information->thread = thread;
    information->processId = static_cast<Dword>(process->pid);
    information->threadId = static_cast<Dword>(process->pid);
    return kTrue;
}

// Whether the process has ended; it is not reaped, so that every waiter can see it. A start
// still suspended has ended only when it was terminated. A child that can no longer be asked
// about (ECHILD: reaped by the kernel, as when SIGCHLD was ignored) has ended, how is unknown.
enum class Ending { Running, Ended, EndedUnknown, Failed };

Ending endingOf(Object* process, siginfo_t* info) {
    if (startedPid(process) == 0) {
        return process->start != nullptr && process->start->endedBeforeStart ? Ending::Ended : Ending::Running;
    }
    siginfo_t local{};
    siginfo_t* target = info != nullptr ? info : &local;
    for (;;) {
        target->si_pid = 0;
        if (waitid(P_PID, static_cast<id_t>(process->pid), target, WEXITED | WNOHANG | WNOWAIT) == 0) {
            return target->si_pid != 0 ? Ending::Ended : Ending::Running;
        }
        if (errno == EINTR) continue;
        return errno == ECHILD ? Ending::EndedUnknown : Ending::Failed;
    }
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
        Ending ending = endingOf(process, nullptr);
        if (ending == Ending::Failed) return failWithErrno(win::kWaitFailed);
        if (ending != Ending::Running) return win::kWaitObject0;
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

// Windows has no child whose end went unseen; its "no child processes to wait for" says it.
constexpr Dword kErrorWaitNoChildren = 128;

Bool getExitCodeProcess(Handle handle, Dword* code) {
    Object* process = objectOf(handle);
    if (process == nullptr || process->kind != Kind::Process) return failWith(win::kErrorInvalidHandle, kFalse);
    siginfo_t info{};
    Ending ending = endingOf(process, &info);
    if (ending == Ending::Failed) return failWithErrno(kFalse);
    if (ending == Ending::EndedUnknown) return failWith(kErrorWaitNoChildren, kFalse);
    if (ending == Ending::Running) {
        *code = win::kStillActive;
        return kTrue;
    }
    if (process->pid == 0) {
        *code = process->start->terminateCode;
    } else if (info.si_code == CLD_EXITED) {
        *code = static_cast<Dword>(info.si_status);
    } else if (process->terminated.load() && info.si_status == SIGKILL) {
        *code = process->terminateCode;  // the code TerminateProcess was asked to give
    } else {
        *code = 128 + static_cast<Dword>(info.si_status);
    }
    bool endedBySignal = process->pid != 0 && info.si_code != CLD_EXITED && !process->terminated.load();
    ChildEndingSignal.store(endedBySignal ? info.si_status : 0);
    return kTrue;
}

Bool terminateProcess(Handle handle, unsigned exitCode) {
    Object* process = objectOf(handle);
    if (process == nullptr || process->kind != Kind::Process) return failWith(win::kErrorInvalidHandle, kFalse);
    if (startedPid(process) == 0) {
        if (process->start == nullptr) return failWith(win::kErrorInvalidHandle, kFalse);
        process->start->endedBeforeStart = true;
        process->start->terminateCode = exitCode;
        return kTrue;
    }
    process->terminateCode = exitCode;
    process->terminated.store(true);
    return kill(process->pid, SIGKILL) == 0 ? kTrue : failWithErrno(kFalse);
}

}  // namespace posix
