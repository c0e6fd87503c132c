// Child launch and supervision.
#include "launcher/child_process.h"

#include <cstdio>
#include <cstdlib>

#include "launcher/archive_unpacker.h"
#include "launcher/child_lifetime.h"
#include "launcher/child_program.h"
#include "launcher/fixed_command.h"
#include "launcher/progress.h"
#include "platform/command_line_quoting.h"
#include "support/environment.h"
#include "support/failure_output.h"
#include "support/build_settings.h"
#include "support/own_executable_path.h"
#include "support/spec_expansion.h"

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

// How the user asked the program to start, as the launcher's own start-up record says it: the
// show state (a shortcut's "Run: Minimized"), place and size, a new console's buffer and
// colours, the shortcut's path or application id the taskbar groups windows by (with a
// plain title a new console window takes), the busy cursor, pinning, and the mark of a file
// from an untrusted source. The child makes the windows the user sees, so these are its.
constexpr Dword kHowToStartFlags = win::kStartfUseShowWindow | win::kStartfUseSize | win::kStartfUsePosition |
                                   win::kStartfUseCountChars | win::kStartfUseFillAttribute |
                                   win::kStartfRunFullScreen | win::kStartfForceOnFeedback |
                                   win::kStartfForceOffFeedback | win::kStartfTitleIsLinkName |
                                   win::kStartfTitleIsAppId | win::kStartfPreventPinning |
                                   win::kStartfUntrustedSource;

bool isUsableHandle(Handle handle) { return handle != nullptr && handle != kInvalidHandle; }

// The child's start-up record: the launcher's own, less what is not the child's to have.
//
// Not passed on: the desktop (null gives the child the launcher's), and the C runtime's
// reserved block, in which the launcher's caller described its file descriptors to the
// launcher's runtime: the child's runtime would take those handle values as its own
// descriptors, though nothing says the child holds them.
//
// Standard handles are passed only as handles. The launcher's own come from GetStdHandle; a
// start with a hot key (the shortcut's) puts the key where standard input would be, and one
// with a monitor puts the monitor where standard output would be, and GetStdHandle gives
// those values back as if they were handles. A null or invalid handle is never passed: a
// windowed launcher started by a double click has none, and a console child given nulls
// with STARTF_USESTDHANDLES would have no handles to the console it gets. When some are
// usable, those go with STARTF_USESTDHANDLES and the others as null: output that the caller
// sent to a file or a pipe must reach it, and what the caller left without a handle the
// child gets without one too, as the launcher did. When none is usable, the child takes
// its console's own, or none, as the system gives them.
//
// The hot key and the monitor share their fields with the standard handles, so they pass on
// only when no handle does: a start from the shell, where a windowed launcher has none. A
// console launcher's hot key already belongs to its console window, which a console child
// shares.
StartupInfo childStartupInfo() {
    StartupInfo own{};
    os.GetStartupInfoW(&own);
    Handle input = os.GetStdHandle(win::kStdInputHandle);
    Handle output = os.GetStdHandle(win::kStdOutputHandle);
    Handle error = os.GetStdHandle(win::kStdErrorHandle);
    bool inputIsHotKey = (own.flags & win::kStartfUseHotKey) != 0;
    bool outputIsMonitor = (own.flags & win::kStartfUseMonitor) != 0;

    StartupInfo child = own;
    child.flags = own.flags & kHowToStartFlags;
    child.standardInput = !inputIsHotKey && isUsableHandle(input) ? input : nullptr;
    child.standardOutput = !outputIsMonitor && isUsableHandle(output) ? output : nullptr;
    child.standardError = isUsableHandle(error) ? error : nullptr;
    if (child.standardInput != nullptr || child.standardOutput != nullptr || child.standardError != nullptr) {
        child.flags |= win::kStartfUseStdHandles;
        return child;
    }
    if (inputIsHotKey) {
        child.flags |= win::kStartfUseHotKey;
        child.standardInput = own.standardInput;
    }
    if (outputIsMonitor) {
        child.flags |= win::kStartfUseMonitor;
        child.standardOutput = own.standardOutput;
    }
    return child;
}

// The line after "Error, couldn't launch child (...)" when the system would not run the
// application from its folder (a noexec mount, an application-control policy, a scanner): the
// folder, and how to move it. A spec without {CACHE_DIR} fixed the folder when the launcher
// was packed, and the variable would not move it: the line says so instead.
void explainRefusedPlace(const WideChar* buildFolder) {
    static WideBuffer<8192> line;
    copyWide(line, WIDE("The system refused to run the application from the folder '"));
    if (buildFolder != nullptr) {
        appendWide(line, buildFolder);
    } else {
        const WideChar* path = ApplicationPath.text;
        std::size_t end = 0;
        for (std::size_t i = 0; path[i] != 0; ++i) {
            if (path[i] == kPathSeparator) end = i;
        }
        for (std::size_t i = 0; i < end; ++i) appendWideChar(line, path[i]);
    }
    if (specUsesCacheDir(BuildTargetSpec)) {
        appendNarrow(line, "'. ");
        appendNarrow(line, kCacheDirVariable);
        appendNarrow(line, ", set to the absolute path of a folder where programs may run, moves it there.");
    } else {
        appendNarrow(line, "'. Its spec holds no {CACHE_DIR}, so ");
        appendNarrow(line, kCacheDirVariable);
        appendNarrow(line, " does not move it: pack it again with a --spec where programs may run.");
    }
    printFailureLine(line.text);
}

// A program past MAX_PATH less its terminator. The Windows layer starts it in the `\\?\` form,
// which Windows 10 and later take (the program is opened as any file is); a system that takes
// no form for it (Wine; by reports Windows 7) does not find it, and says so in more than one
// way: no such file or path, a name too long, or (now and then, under Wine) an invalid name.
// The line after the launch message says why, and what to do.
constexpr std::size_t kLongestUsualProgramPath = 259;
bool isLongProgramRefused(Dword error) {
    return kHasDriveDesignators && wideLength(ApplicationPath.text) > kLongestUsualProgramPath &&
           (error == win::kErrorFileNotFound || error == win::kErrorPathNotFound ||
            error == win::kErrorFilenameExcedRange || error == win::kErrorInvalidName);
}
void explainLongProgram() {
    static WideBuffer<8192> line;
    copyWide(line, WIDE("The application's program '"));
    appendWide(line, ApplicationPath.text);
    char length[96];
    std::snprintf(length, sizeof length, "' is %zu characters long, and this system starts no program past %zu: ",
                  wideLength(ApplicationPath.text), kLongestUsualProgramPath);
    appendNarrow(line, length);
    appendNarrow(line, "pack the launcher again with a --spec of a shorter folder.");
    printFailureLine(line.text);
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

Handle startChild(const WideChar* buildFolder) {
    refuseChildThatRunsTheLauncher(ApplicationPath.text);
    setEnvVar("ZORVEL_ONEFILE_DIRECTORY", getDirectoryPart(getOwnExecutablePath()));
    WideChar** startupArguments = os.wideArgv();
    setEnvVar("ZORVEL_ORIGINAL_ARGV0", startupArguments != nullptr ? startupArguments[0] : nullptr);
    setFixedVariables(buildFolder);

    StartupInfo startup = childStartupInfo();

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
    arguments = withFixedArguments(arguments, count, buildFolder);
    buildChildCommandLine(arguments, count);

    ProcessInformation information{};
    if (!os.CreateProcessW(ApplicationPath.text, CommandLineBuffer.text, nullptr, nullptr, kTrue,
                           win::kNormalPriorityClass | kChildLifetimeCreationFlags, nullptr, nullptr, &startup,
                           &information)) {
        Dword error = os.GetLastError();
        printSystemError("Error, couldn't launch child", error);
        if (os.isRefusedForItsPlace(ApplicationPath.text, error)) {
            explainRefusedPlace(buildFolder);
        } else if (isLongProgramRefused(error)) {
            explainLongProgram();
        }
        exitAfterFailure();
    }
    // Without a handle the child could be neither waited for nor bound to the launcher's
    // lifetime: it is not let run (still suspended), and the launch has failed.
    if (information.process == nullptr) {
        os.CloseHandle(information.thread);
        printSystemError("Error, couldn't launch child", win::kErrorInvalidHandle);
        exitAfterFailure();
    }
    // The child is the console control handler's from before it runs: a Ctrl+C typed once it
    // runs reaches it too, and must find a launcher that waits for it rather than one that
    // ends (taking the child along) as it does while unpacking.
    ChildProcess.store(information.process);
    // The progress display stays until the child exists, so that a slow first start shows no
    // gap. The launcher may take the foreground now (the user started it, or its window has
    // it); the child, started by a process without a window of its own, may not unless
    // allowed, and its window would open behind others. The display goes before the child
    // runs, so that nothing the child writes meets the status line's erasing.
    os.AllowSetForegroundWindow(information.processId);  // result not examined: nothing to give
    endProgress();
    bindChildToLauncher(information);
    os.CloseHandle(information.thread);
    return information.process;
}

int awaitChild(Handle process) {
    bool ended = os.WaitForSingleObject(process, win::kInfinite) == win::kWaitObject0;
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

int launchChild(const WideChar* buildFolder) { return awaitChild(startChild(buildFolder)); }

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
