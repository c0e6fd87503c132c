// Child launch and supervision.
#include "launcher/child_process.h"

#include <cstdlib>

#include "launcher/archive_unpacker.h"
#include "launcher/child_lifetime.h"
#include "platform/command_line_quoting.h"
#include "support/environment.h"
#include "support/failure_output.h"
#include "support/own_executable_path.h"

std::atomic<Handle> ChildProcess{nullptr};
WideBuffer<32768> CommandLineBuffer;

namespace {
constexpr Dword kGraceMilliseconds = 5000;
constexpr Dword kBorrowPollMilliseconds = 10;
// The launcher's exit code when the child's cannot be known: its wait or the reading of its
// code failed (the child may still run).
constexpr Dword kExitCodeUnreadable = 1;

// Takes the handle back from the slot, waiting while the console control handler has it.
Handle reclaimChildHandle() {
    for (;;) {
        Handle child = ChildProcess.exchange(nullptr);
        if (child != nullptr) return child;
        os.Sleep(kBorrowPollMilliseconds);
    }
}

bool isTerminatingEvent(Dword event) {
    return event == win::kCtrlCEvent || event == win::kCtrlBreakEvent ||
           event == win::kCtrlCloseEvent || event == win::kCtrlLogoffEvent ||
           event == win::kCtrlShutdownEvent;
}
}  // namespace

void appendArgument(const WideChar* argument) {
    quoteArgument(argument, [](WideChar unit) { appendWideChar(CommandLineBuffer, unit); });
}

void buildChildCommandLine(WideChar** arguments, int count) {
    for (int j = 0; j < count; ++j) {
        if (j > 0) appendWideChar(CommandLineBuffer, WIDE(' '));
        appendArgument(arguments[j]);
    }
}

int launchChild() {
    setEnvVar("ZORVEL_ONEFILE_DIRECTORY", getDirectoryPart(getOwnExecutablePath()));
    WideChar** startupArguments = os.wideArgv();
    setEnvVar("ZORVEL_ORIGINAL_ARGV0", startupArguments != nullptr ? startupArguments[0] : nullptr);

    StartupInfo startup{};
    startup.flags = win::kStartfUseStdHandles;
    startup.standardInput = os.GetStdHandle(win::kStdInputHandle);
    startup.standardOutput = os.GetStdHandle(win::kStdOutputHandle);
    startup.standardError = os.GetStdHandle(win::kStdErrorHandle);

    int count = 0;
    WideChar** arguments = os.CommandLineToArgvW(os.GetCommandLineW(), &count);
    if (arguments == nullptr) {
        printSystemError("Error, couldn't launch child", os.GetLastError());
        exitAfterFailure();
    }
    CommandLineBuffer.text[0] = 0;
    // The child's first argument is the launcher's own path, not what the caller typed.
    const WideChar* moduleFileName = getModuleFileName();
    if (count > 0) arguments[0] = const_cast<WideChar*>(moduleFileName);
    buildChildCommandLine(arguments, count);

    ProcessInformation information{};
    if (!os.CreateProcessW(ApplicationPath.text, CommandLineBuffer.text, nullptr, nullptr, kTrue,
                           win::kNormalPriorityClass | kChildLifetimeCreationFlags, nullptr, nullptr, &startup,
                           &information)) {
        printSystemError("Error, couldn't launch child", os.GetLastError());
        exitAfterFailure();
    }
    // Without a handle the child could be neither waited for nor bound to the launcher's
    // lifetime: it is not let run (still suspended), and the launch has failed.
    if (information.process == nullptr) {
        os.CloseHandle(information.thread);
        printSystemError("Error, couldn't launch child", win::kErrorInvalidHandle);
        exitAfterFailure();
    }
    bindChildToLauncher(information);
    os.CloseHandle(information.thread);

    ChildProcess.store(information.process);
    bool ended = os.WaitForSingleObject(information.process, win::kInfinite) == win::kWaitObject0;
    Dword waitError = ended ? 0 : os.GetLastError();
    Handle child = reclaimChildHandle();
    Dword exitCode = kExitCodeUnreadable;
    if (!ended) {
        printSystemError("Error, couldn't wait for child", waitError);
    } else if (!os.GetExitCodeProcess(child, &exitCode)) {
        printSystemError("Error, couldn't read child's exit code", os.GetLastError());
        exitCode = kExitCodeUnreadable;
    }
    os.CloseHandle(child);
    return static_cast<int>(exitCode);
}

namespace {

bool isInterrupt(Dword event) { return event == win::kCtrlCEvent || event == win::kCtrlBreakEvent; }

// Session 0 holds services and tasks that run without a user: a log-off seen there is another
// user's, and ends nothing of this session. A session that cannot be read counts as a user's.
bool runsInSessionZero() {
    Dword session = 0;
    return os.ProcessIdToSessionId(os.GetCurrentProcessId(), &session) != kFalse && session == 0;
}

// What a console launcher leaves alone while its child runs. The child shares the console and
// receives the same Ctrl+C or Ctrl+Break itself: whether that ends it is the child's choice,
// and an interactive program that cancels on Ctrl+C goes on running. The event is taken as
// handled, so that the launcher keeps waiting for the child and leaves with its exit code.
bool consoleLauncherIgnores(Dword event) {
    if (os.isWindowedImage() != kFalse) return false;
    return isInterrupt(event) || (event == win::kCtrlLogoffEvent && runsInSessionZero());
}

}  // namespace

Bool onConsoleControl(Dword event) {
    if (!isTerminatingEvent(event)) return kFalse;
    // Before the child runs (unpacking), every event takes its default course and ends the
    // launcher, except a log-off that is not this session's.
    bool childRuns = ChildProcess.load() != nullptr;
    if ((childRuns || !isInterrupt(event)) && consoleLauncherIgnores(event)) return kTrue;
    // Borrowed, not owned: the main thread closes the handle once it has it back.
    Handle child = ChildProcess.exchange(nullptr);
    if (child == nullptr) return kFalse;
    if (os.WaitForSingleObject(child, kGraceMilliseconds) != win::kWaitObject0) {
        os.TerminateProcess(child, kForcedEndExitCode);
    }
    ChildProcess.store(child);
    return kFalse;
}
