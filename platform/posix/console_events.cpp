// Console control events on Linux: the signals a terminal or another process sends, taken on
// a thread of their own and handed to the handler as Windows would.
#include "platform/posix/posix_layer.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sched.h>
#include <semaphore.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mman.h>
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

extern char** environ;

namespace posix {

// ---- Console control events ----------------------------------------------------------------------
// SIGINT, SIGQUIT, SIGHUP and SIGTERM are blocked in every thread and taken by one thread
// of their own, which calls the handler as Windows would on its own thread. Afterwards the
// launcher ends as the signal's default action would; until then, an exit on the main thread
// waits, so that the outcome does not depend on which thread is faster.

ConsoleControlHandler Handler;
pthread_mutex_t ExitGate = PTHREAD_MUTEX_INITIALIZER;

Dword consoleEventOf(int signal) {
    switch (signal) {
        case SIGINT: return win::kCtrlCEvent;
        case SIGQUIT: return win::kCtrlBreakEvent;
        case SIGHUP: return win::kCtrlCloseEvent;
        default: return win::kCtrlShutdownEvent;
    }
}

void waitAtExitGate() {
    pthread_mutex_lock(&ExitGate);
    pthread_mutex_unlock(&ExitGate);
}

// Passes the signal on, calls the handler and ends the launcher as the signal would have.
void answerConsoleSignal(int signal, const siginfo_t& info) {
    // What the terminal sent went to the whole process group, the child included; what
    // another process sent to the launcher alone is passed on.
    pid_t child = RunningChild.load();
    if (info.si_code != SI_KERNEL && child > 0) kill(child, signal);
    Handler(consoleEventOf(signal));
    struct sigaction defaultAction{};
    defaultAction.sa_handler = SIG_DFL;
    sigaction(signal, &defaultAction, nullptr);
    sigset_t only;
    sigemptyset(&only);
    sigaddset(&only, signal);
    pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
    raise(signal);
    _exit(128 + signal);  // a signal whose default action is to ignore it
}

void* takeConsoleSignals(void*) {
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : kConsoleSignals) sigaddset(&signals, signal);
    for (;;) {
        siginfo_t info{};
        int signal = sigwaitinfo(&signals, &info);
        if (signal < 0) continue;
        pthread_mutex_lock(&ExitGate);
        answerConsoleSignal(signal, info);
    }
}

// Where no thread can be had (a seccomp filter that refuses clone3 refuses every new thread),
// the signals are answered in a handler on the main thread, the one thread that does not block
// them. The handler's work is a kill, waits on the child and a raise: system calls that may be
// made there. No exit gate is needed: the main thread is the one answering.
void answerConsoleSignalHere(int signal, siginfo_t* info, void*) { answerConsoleSignal(signal, *info); }

bool answerConsoleSignalsOnMainThread() {
    struct sigaction action{};
    action.sa_sigaction = answerConsoleSignalHere;
    action.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&action.sa_mask);
    for (int signal : kConsoleSignals) sigaddset(&action.sa_mask, signal);
    for (int signal : kConsoleSignals) {
        if (sigaction(signal, &action, nullptr) != 0) {
            struct sigaction defaultAction{};
            defaultAction.sa_handler = SIG_DFL;
            for (int installed : kConsoleSignals) sigaction(installed, &defaultAction, nullptr);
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
    sigset_t signals;
    sigemptyset(&signals);
    for (int signal : kConsoleSignals) sigaddset(&signals, signal);
    pthread_sigmask(SIG_BLOCK, &signals, nullptr);
    pthread_t thread;
    if (SystemCalls.startThread(&thread, nullptr, takeConsoleSignals, nullptr) != 0) {
        bool answered = answerConsoleSignalsOnMainThread();
        pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
        if (answered) return kTrue;
        Handler = nullptr;
        return failWith(win::kErrorNotEnoughMemory, kFalse);
    }
    pthread_detach(thread);
    std::atexit(waitAtExitGate);
    return kTrue;
}

}  // namespace posix
