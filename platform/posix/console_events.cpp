// Signals on Linux: the launcher stands between the application and whoever signals it (a
// terminal, a shell, a service manager, a container's runtime) as if it were not there. What is
// sent to the launcher alone is passed on to the child; the launcher itself keeps waiting for
// the child, with no timer, stops when a job-control stop has stopped the child, and leaves as
// the child left (entry.cpp). The console control handler that the core registers is kept and
// never called: Windows' events do not apply here.
#include "platform/posix/posix_layer.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <ctime>

namespace posix {

// ---- Which signals, and what each does ---------------------------------------------------------
// Passed on: every signal that can be caught, the job-control stops SIGTSTP, SIGTTIN and
// SIGTTOU included (see "Job control" below), but for
// - SIGCHLD, which tells of the launcher's own children;
// - the signals of the launcher's own faults (SIGILL, SIGTRAP, SIGABRT, SIGBUS, SIGFPE, SIGSEGV,
//   SIGSYS), which keep their default action, so that a broken invariant or a crash of the
//   launcher still ends it at once;
// - the two real-time signals that the C library keeps for itself.

bool isPassedOn(int signal) {
    switch (signal) {
        case SIGKILL:
        case SIGSTOP:
        case SIGCHLD:
        case SIGILL:
        case SIGTRAP:
        case SIGABRT:
        case SIGBUS:
        case SIGFPE:
        case SIGSEGV:
        case SIGSYS:
            return false;
        default:
            return signal >= 1 && signal < 32 ? true : signal >= SIGRTMIN && signal <= SIGRTMAX;
    }
}

void addPassedOnSignals(sigset_t* set) {
    for (int signal = 1; signal < kSignalLimit; ++signal) {
        if (isPassedOn(signal)) sigaddset(set, signal);
    }
}

// Signals whose default action is to do nothing: one that comes before the child runs is let go.
bool defaultActionIgnores(int signal) { return signal == SIGCONT || signal == SIGWINCH || signal == SIGURG; }

// As process 1 of a PID namespace (a container's entry point), the launcher is also the parent
// of every process whose own parent ended: it reaps them, and it has no default action for any
// signal. Checked once, before any signal is taken.
bool RunsAsInit = false;

ConsoleControlHandler Handler;
pthread_mutex_t ExitGate = PTHREAD_MUTEX_INITIALIZER;

void waitAtExitGate() {
    pthread_mutex_lock(&ExitGate);
    pthread_mutex_unlock(&ExitGate);
}

// Gives the signal its default action; returns the set of it alone, to let it through with.
sigset_t withDefaultAction(int signal) {
    struct sigaction byDefault{};
    byDefault.sa_handler = SIG_DFL;
    sigaction(signal, &byDefault, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    return only;
}

// The thread that takes the signals, where there is one: set by the thread that starts it,
// once it runs, and read by a thread that leaves; the signal thread knows itself.
pthread_t SignalThread;
std::atomic<bool> HasSignalThread{false};
thread_local bool IsSignalThread = false;
std::atomic<bool> SignalsClosed{false};
std::atomic<bool> SignalThreadEnded{false};

// How long a leaving launcher waits for the signal thread to end: it ends as soon as it is
// woken, unless it is answering a signal, which takes microseconds.
constexpr int kSignalThreadEndPolls = 1000;

// Ends the signal thread, from another thread that is about to leave by a signal. Where a
// program's default end is emulated (qemu-user raises the signal again with kill(getpid())),
// that signal is sent to the whole process, and a thread still waiting for it would take it
// and the launcher would never end.
void closeSignalThread() {
    if (IsSignalThread || !HasSignalThread.load()) return;
    SignalsClosed.store(true);
    pthread_kill(SignalThread, SIGCHLD);  // in the set it waits for: it wakes and sees the close
    for (int poll = 0; poll < kSignalThreadEndPolls && !SignalThreadEnded.load(); ++poll) {
        timespec pause{0, 100 * 1000};
        nanosleep(&pause, nullptr);
    }
}

// Ends the launcher as the signal's default action would; a process 1, which the kernel does
// not end by its own signals, leaves with the code a shell gives such an end.
[[noreturn]] void endAsTheSignalWould(int signal) {
    closeSignalThread();
    sigset_t only = withDefaultAction(signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);
}

// What the terminal sends (Ctrl+C, Ctrl+\, a resized window, a hang-up) the kernel sends to the
// whole foreground process group, the child included, and says so with SI_KERNEL: passing it on
// would give the child a second one, and a program that survives one Ctrl+C may not survive
// two. A process that signals the launcher (kill, a service manager, a container's runtime) is
// taken to have meant the launcher alone; one that signals the whole group (kill -INT -PGID)
// reaches the child twice, since nothing tells the two apart.
bool sentToTheWholeGroup(const siginfo_t& info) { return info.si_code == SI_KERNEL; }

void passOn(pid_t child, int signal, const siginfo_t& info) {
    if (info.si_code == SI_QUEUE) {
        sigqueue(child, signal, info.si_value);  // a value sent with the signal goes with it
    } else {
        kill(child, signal);
    }
}

// ---- Job control -------------------------------------------------------------------------------
// A stop (SIGTSTP, SIGTTIN, SIGTTOU) that another process sends to the launcher is passed on to
// the child as any signal is; one that the terminal sends (Ctrl+Z, a read from the background)
// went to the whole foreground group, the child included, and is not sent twice. Either way
// the launcher stops only once the child has, and by the signal that stopped the child: an
// application that ignores or handles the stop goes on running and so does its launcher, and
// one that tidies up first (an editor giving the terminal back) is seen stopped by the
// launcher's parent only once it is, as it would be alone. SIGCONT continues the launcher (the
// kernel does that) and, passed on, the child. In an orphaned process group the kernel discards
// these stops, for the child and so for the launcher, which then never sees the child stop.

bool isJobControlStop(int signal) { return signal == SIGTSTP || signal == SIGTTIN || signal == SIGTTOU; }

// A stop has reached the child, and the launcher follows when the child stops; SIGCONT ends the
// wait, as it discards a pending stop. Read and written only where signals are answered, one at
// a time.
bool StopAwaited = false;

// The signal that stopped the child, or 0 while it runs. The report is left where it is.
int childStopSignal(pid_t child) {
    siginfo_t info{};
    if (waitid(P_PID, static_cast<id_t>(child), &info, WSTOPPED | WNOHANG | WNOWAIT) != 0) return 0;
    return info.si_pid == child && info.si_code == CLD_STOPPED ? info.si_status : 0;
}

// Stops the launcher as the signal's default action would, where signals are answered (a
// thread, or a handler, that blocks the signal): the signal is raised there and let through
// once, so that the kernel applies its own rules (an orphaned group's stop is discarded) and
// the launcher's parent sees the same stop signal as the child's would. One that the launcher
// was started ignoring stays ignored. Returns once the launcher is continued.
void stopAsTheSignalWould(int signal) {
    if (signal == SIGSTOP) {
        raise(SIGSTOP);
        return;
    }
    struct sigaction before{};
    if (sigaction(signal, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) return;
    sigset_t only = withDefaultAction(signal);
    raise(signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);  // the launcher stops here until continued
    pthread_sigmask(SIG_BLOCK, &only, nullptr);
    sigaction(signal, &before, nullptr);
}

// Called when a stop has reached the child and whenever the child's state may have changed
// (SIGCHLD, which several changes may share: the state is asked for, not read from the signal).
void stopWithTheChild(pid_t child) {
    if (!StopAwaited) return;
    int signal = childStopSignal(child);
    if (signal == 0) return;
    StopAwaited = false;
    stopAsTheSignalWould(signal);
}

// Reaps every ended process but the application, whose end its own wait reads. A zombie that
// is the application stops the round: the launcher is about to leave, and what it leaves behind
// ends with its namespace.
void reapOrphans() {
    while (ChildBeingMade.load()) sched_yield();  // its pid is not known yet
    for (;;) {
        siginfo_t info{};
        if (waitid(P_ALL, 0, &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) return;
        if (info.si_pid == RunningChild.load()) return;
        if (waitpid(info.si_pid, nullptr, WNOHANG) <= 0) return;
    }
}

void answerSignal(int signal, const siginfo_t& info) {
    if (signal == SIGCHLD) {
        pid_t child = RunningChild.load();
        if (child > 0) stopWithTheChild(child);
        if (RunsAsInit) reapOrphans();
        return;
    }
    // A child being made may already run its program (the launcher's thread that made it can
    // be slow to learn its pid): the signal is the child's, once its pid is known.
    while (ChildBeingMade.load()) sched_yield();
    pid_t child = RunningChild.load();
    if (child > 0) {
        if (!sentToTheWholeGroup(info)) passOn(child, signal, info);
        if (signal == SIGCONT) StopAwaited = false;
        if (isJobControlStop(signal)) {
            StopAwaited = true;
            stopWithTheChild(child);  // it may have stopped already
        }
        return;
    }
    // Without a child to follow the launcher stops as the application would.
    if (isJobControlStop(signal)) {
        stopAsTheSignalWould(signal);
        return;
    }
    // Once the child has run, the launcher is leaving with the child's status.
    if (ChildHasRun.load() || defaultActionIgnores(signal)) return;
    // Before the child runs, the launcher is the application as far as signals go.
    pthread_mutex_lock(&ExitGate);
    endAsTheSignalWould(signal);
}

// SIGCHLD says when the child stops (and, to process 1, when an orphan ends).
void takenSignals(sigset_t* set) {
    sigemptyset(set);
    addPassedOnSignals(set);
    sigaddset(set, SIGCHLD);
}

void* takeSignals(void*) {
    IsSignalThread = true;
    sigset_t signals;
    takenSignals(&signals);
    for (;;) {
        siginfo_t info{};
        int signal = sigwaitinfo(&signals, &info);
        // The launcher is leaving as its child left: what comes now has no child to go to.
        if (SignalsClosed.load()) break;
        if (signal > 0) answerSignal(signal, info);
    }
    SignalThreadEnded.store(true);
    return nullptr;
}

// Where no thread can be had (a seccomp filter that refuses clone3 refuses every new thread),
// the signals are answered in a handler on the main thread, the one thread that does not block
// them. The handler's work is kill, sigqueue, waitid, waitpid, raise, sigaction and
// pthread_sigmask: calls that may be made there. A signal the launcher was started ignoring
// stays ignored, for the child too.
void answerSignalHere(int signal, siginfo_t* info, void*) { answerSignal(signal, *info); }

bool answerSignalsOnMainThread() {
    struct sigaction action{};
    action.sa_sigaction = answerSignalHere;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    takenSignals(&action.sa_mask);
    for (int signal = 1; signal < kSignalLimit; ++signal) {
        if (!sigismember(&action.sa_mask, signal)) continue;
        struct sigaction current{};
        if (sigaction(signal, nullptr, &current) == 0 && current.sa_handler == SIG_IGN) continue;
        if (sigaction(signal, &action, nullptr) != 0) {
            struct sigaction byDefault{};
            byDefault.sa_handler = SIG_DFL;
            for (int installed = 1; installed < signal; ++installed) {
                if (sigismember(&action.sa_mask, installed)) sigaction(installed, &byDefault, nullptr);
            }
            return false;
        }
    }
    return true;
}

Bool setConsoleCtrlHandler(ConsoleControlHandler handler, Bool add) {
    if (!add || handler == nullptr) return failWith(win::kErrorInvalidParameter, kFalse);
    if (Handler != nullptr) {
        Handler = handler;
        return kTrue;
    }
    Handler = handler;
    RunsAsInit = getpid() == 1;
    sigset_t signals;
    takenSignals(&signals);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    pthread_t thread;
    if (SystemCalls.startThread(&thread, nullptr, takeSignals, nullptr) != 0) {
        bool answered = answerSignalsOnMainThread();
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        if (answered) return kTrue;
        Handler = nullptr;
        return failWith(win::kErrorNotEnoughMemory, kFalse);
    }
    pthread_detach(thread);
    SignalThread = thread;
    HasSignalThread.store(true);
    std::atexit(waitAtExitGate);
    return kTrue;
}

// ---- Leaving as the child left -----------------------------------------------------------------

void leaveAsTheChildLeft(int exitCode) {
    int signal = ChildEndingSignal.load();
    if (signal == 0 || exitCode != 128 + signal) return;
    // The launcher's own end must not leave a core file: the child's crash is the child's.
    rlimit none{0, 0};
    setrlimit(RLIMIT_CORE, &none);
    std::fflush(nullptr);
    endAsTheSignalWould(signal);
}

}  // namespace posix
