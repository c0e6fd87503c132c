// The child's command line, the launch sequence against a recording layer, and the console
// control handler's decisions.
#include "launcher/child_process.h"

#include <algorithm>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "launcher/archive_unpacker.h"
#include "launcher/progress.h"
#include "tests/death_checks.h"
#include "support/build_settings.h"
#include "support/environment.h"
#include "support/own_executable_path.h"
#include "tests/recording_platform.h"

namespace {

using WideString = std::basic_string<WideChar>;

std::string quoted(const char* argument) {
    CommandLineBuffer.text[0] = 0;
    appendArgument(wide(argument).c_str());
    return narrow(CommandLineBuffer.text);
}

TEST(CommandLine, QuotesOnlyWhatTheSplittingWouldChange) {
    const struct {
        const char* argument;
        const char* emitted;
    } cases[] = {
        {"abc", "abc"},
        {"", "\"\""},
        {"x\\", "x\\"},
        {"\\\\server\\share", "\\\\server\\share"},
        {"a b", "\"a b\""},
        {"a\"b", "\"a\\\"b\""},
        {"\"", "\"\\\"\""},
        {"say \"hi\"", "\"say \\\"hi\\\"\""},
        {"C:\\Program Files\\x", "\"C:\\Program Files\\x\""},
        {"C:\\dir with space\\", "\"C:\\dir with space\\\\\""},
        {"a\\\"b", "\"a\\\\\\\"b\""},
        {"a\\\\b c", "\"a\\\\b c\""},
        {" ", "\" \""},
        {"tab\there", "\"tab\there\""},
        {"line\nfeed", "\"line\nfeed\""},
        {"v\vtab", "\"v\vtab\""},
    };
    for (const auto& c : cases) EXPECT_EQ(quoted(c.argument), c.emitted) << c.argument;
}

std::string joined(std::vector<WideString> arguments) {
    std::vector<WideChar*> vector;
    for (WideString& argument : arguments) vector.push_back(argument.data());
    CommandLineBuffer.text[0] = 0;
    buildChildCommandLine(vector.data(), static_cast<int>(vector.size()));
    return narrow(CommandLineBuffer.text);
}

// An empty argument is an argument: it stays one, as a pair of quotes, wherever it stands.
TEST(CommandLine, JoinsWithOneBlankAndKeepsEmptyArguments) {
    const struct {
        std::vector<const char*> arguments;
        const char* line;
    } cases[] = {
        {{"C:\\Apps\\tool.exe", "one", "", "two words"}, "C:\\Apps\\tool.exe one \"\" \"two words\""},
        {{"tool", ""}, "tool \"\""},
        {{"tool", "", ""}, "tool \"\" \"\""},
        {{"tool", "", "a"}, "tool \"\" a"},
        {{"tool", "a", "", "b", ""}, "tool a \"\" b \"\""},
        {{"tool", "", "", "", "x y", ""}, "tool \"\" \"\" \"\" \"x y\" \"\""},
    };
    for (const auto& c : cases) {
        std::vector<WideString> arguments;
        for (const char* argument : c.arguments) arguments.push_back(wide(argument));
        EXPECT_EQ(joined(arguments), c.line);
    }
}

// The platform's own splitting is the oracle: on Windows the real CommandLineToArgvW.
TEST(CommandLine, HardArgumentsRoundTripThroughThePlatformsSplitting) {
    std::vector<WideString> arguments = {
        wide("program"), wide("plain"), wide("two words"), wide("tab\tinside"), wide("\"quoted\""),
        wide("trailing\\"), wide("\\\\"), wide("back\\\\\"quote"), wide("a\\\\\\\"b"), wide(" "),
        wide("x\\ y\\\\"), wide("\"\""), wide("{braces} & | < > ^ %PATH%"), wide(""),
    };
    arguments.push_back(WideString{0x63, 0x61, 0x66, 0xE9, 0x20, 0x3A9, 0x20, 0xD83D, 0xDE00});  // café Ω 😀
    std::vector<WideChar*> vector;
    for (WideString& argument : arguments) vector.push_back(argument.data());
    CommandLineBuffer.text[0] = 0;
    buildChildCommandLine(vector.data(), static_cast<int>(vector.size()));
    int count = 0;
    WideChar** split = os.CommandLineToArgvW(CommandLineBuffer.text, &count);
    ASSERT_NE(split, nullptr);
    ASSERT_EQ(count, static_cast<int>(arguments.size())) << narrow(CommandLineBuffer.text);
    for (int i = 0; i < count; ++i) EXPECT_EQ(WideString(split[i]), arguments[i]) << "argument " << i;
}

// Empty arguments first, in the middle, last and several in a row come back as they went.
TEST(CommandLine, EmptyArgumentsRoundTripThroughThePlatformsSplitting) {
    const std::vector<std::vector<const char*>> cases = {
        {"program", ""},          {"program", "", ""},           {"program", "", "a"},
        {"program", "a", "", "b"}, {"program", "a", "", "b", ""}, {"program", "", "", "", "x y", "", "\\"},
    };
    for (const auto& c : cases) {
        std::vector<WideString> arguments;
        for (const char* argument : c) arguments.push_back(wide(argument));
        std::string line = joined(arguments);
        SCOPED_TRACE(line);
        int count = 0;
        WideChar** split = os.CommandLineToArgvW(wide(line).c_str(), &count);
        ASSERT_NE(split, nullptr);
        ASSERT_EQ(count, static_cast<int>(arguments.size()));
        for (int i = 0; i < count; ++i) EXPECT_EQ(WideString(split[i]), arguments[i]) << "argument " << i;
    }
}

TEST(CommandLineDeathTest, LineOf32767UnitsFitsAndOneMoreAborts) {
    auto build = [](std::size_t lastLength) {
        std::vector<WideString> arguments = {WideString(16000, WIDE('a')), WideString(16000, WIDE('b')),
                                             WideString(lastLength, WIDE('c'))};
        std::vector<WideChar*> vector;
        for (WideString& argument : arguments) vector.push_back(argument.data());
        CommandLineBuffer.text[0] = 0;
        buildChildCommandLine(vector.data(), 3);
    };
    build(32767 - 32002);
    EXPECT_EQ(wideLength(CommandLineBuffer.text), 32767u);
    EXPECT_EXIT(build(32767 - 32002 + 1), diedOfAbort, kNothingPrinted);
}

// ---- The launch sequence and the handler against a recording layer ---------------------------

std::vector<std::string> Calls;
WideString SeenApplication, SeenCommandLine;
Dword WaitResult = win::kWaitObject0;
Bool ExitCodeReadable = kTrue;
Handle ChildHandle = reinterpret_cast<Handle>(0x50);
Handle ThreadHandle = reinterpret_cast<Handle>(0x60);
bool NullProcessHandle = false;
bool CreateFails = false;
bool SplitFails = false;
Handle JobHandle = reinterpret_cast<Handle>(0x70);
bool JobCreateFails = false;
bool LimitsFail = false;
bool AssignFails = false;
bool ResumeFails = false;
Dword SeenLimits = 0;

PlatformOperations RealOs;
constexpr Dword kChildProcessId = 4321;
// How the launcher was started: its start-up record, and its standard handles as GetStdHandle
// gives them (input, output, error).
StartupInfo LauncherStart{};
Handle LauncherHandles[3] = {};
StartupInfo SeenStartup{};
Handle const ConsoleInput = reinterpret_cast<Handle>(0x10);
Handle const ConsoleOutput = reinterpret_cast<Handle>(0x14);
Handle const ConsoleError = reinterpret_cast<Handle>(0x18);

// A failure message goes out through the launcher's standard handles, which the tests give as
// the values above: the test's own streams stand behind them.
Handle streamBehind(Handle handle) {
    return handle == ConsoleInput    ? RealOs.GetStdHandle(win::kStdInputHandle)
           : handle == ConsoleOutput ? RealOs.GetStdHandle(win::kStdOutputHandle)
           : handle == ConsoleError  ? RealOs.GetStdHandle(win::kStdErrorHandle)
                                     : handle;
}
WideChar LauncherLine[] = WIDE("launcher.exe first \"second arg\"");

Bool fakeCreateProcess(const WideChar* application, WideChar* commandLine, void*, void*, Bool inherit, Dword flags,
                       void* environment, const WideChar* directory, StartupInfo* startup,
                       ProcessInformation* information) {
    Calls.push_back("CreateProcess");
    SeenApplication = application;
    SeenCommandLine = commandLine;
    EXPECT_EQ(inherit, kTrue);
    EXPECT_EQ(flags, win::kNormalPriorityClass | win::kCreateSuspended) << "suspended until it is in the job";
    EXPECT_EQ(environment, nullptr);
    EXPECT_EQ(directory, nullptr);
    SeenStartup = *startup;
    if (CreateFails) return kFalse;
    information->process = NullProcessHandle ? nullptr : ChildHandle;
    information->thread = ThreadHandle;
    information->processId = kChildProcessId;
    return kTrue;
}

class LaunchTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        RealOs = os;
        Calls.clear();
        WaitResult = win::kWaitObject0;
        ExitCodeReadable = kTrue;
        NullProcessHandle = CreateFails = SplitFails = false;
        JobCreateFails = LimitsFail = AssignFails = ResumeFails = false;
        SeenLimits = 0;
        LauncherStart = StartupInfo{};
        LauncherHandles[0] = ConsoleInput;
        LauncherHandles[1] = ConsoleOutput;
        LauncherHandles[2] = ConsoleError;
        SeenStartup = StartupInfo{};
        os.GetStartupInfoW = [](StartupInfo* startup) { *startup = LauncherStart; };
        os.GetStdHandle = [](Dword which) {
            return which == win::kStdInputHandle    ? LauncherHandles[0]
                   : which == win::kStdOutputHandle ? LauncherHandles[1]
                   : which == win::kStdErrorHandle  ? LauncherHandles[2]
                                                    : kInvalidHandle;
        };
        os.GetFileType = [](Handle handle) { return RealOs.GetFileType(streamBehind(handle)); };
        os.GetConsoleMode = [](Handle handle, Dword* mode) { return RealOs.GetConsoleMode(streamBehind(handle), mode); };
        os.WriteConsoleW = [](Handle handle, const WideChar* text, Dword count, Dword* written, void* reserved) {
            return RealOs.WriteConsoleW(streamBehind(handle), text, count, written, reserved);
        };
        os.AllowSetForegroundWindow = [](Dword processId) {
            Calls.push_back("AllowForeground " + std::to_string(processId));
            return kTrue;
        };
        copyWide(ApplicationPath, WIDE("the-application"));
        os.GetCommandLineW = [] { return static_cast<WideChar*>(LauncherLine); };
        os.CommandLineToArgvW = [](const WideChar* line, int* count) {
            return SplitFails ? nullptr : RealOs.CommandLineToArgvW(line, count);
        };
        os.CreateProcessW = fakeCreateProcess;
        os.WaitForSingleObject = [](Handle h, Dword ms) {
            Calls.push_back("Wait " + std::string(h == ChildHandle ? "child " : "? ") + std::to_string(ms));
            return WaitResult;
        };
        os.GetExitCodeProcess = [](Handle, Dword* code) {
            Calls.push_back("GetExitCode");
            *code = 42;
            return ExitCodeReadable;
        };
        os.TerminateProcess = [](Handle, unsigned code) {
            Calls.push_back("Terminate " + std::to_string(code));
            return kTrue;
        };
        os.CloseHandle = [](Handle h) {
            Calls.push_back(h == ChildHandle    ? "Close child"
                            : h == ThreadHandle ? "Close thread"
                            : h == JobHandle    ? "Close job"
                                                : "Close ?");
            return kTrue;
        };
        os.GetLastError = [] { return Dword{2}; };
        os.SetProcessShutdownParameters = [](Dword level, Dword flags) {
            Calls.push_back("ShutdownLevel " + std::to_string(level) + " " + std::to_string(flags));
            return kTrue;
        };
        os.CreateJobObjectW = [](void* security, const WideChar* name) {
            Calls.push_back("CreateJob");
            EXPECT_EQ(security, nullptr) << "a handle no child inherits";
            EXPECT_EQ(name, nullptr);
            return JobCreateFails ? Handle{nullptr} : JobHandle;
        };
        os.SetInformationJobObject = [](Handle job, Dword limits) {
            Calls.push_back("SetLimits");
            EXPECT_EQ(job, JobHandle);
            SeenLimits = limits;
            return LimitsFail ? kFalse : kTrue;
        };
        os.AssignProcessToJobObject = [](Handle job, Handle process) {
            Calls.push_back(std::string("Assign") + (job == JobHandle && process == ChildHandle ? "" : " ?"));
            return AssignFails ? kFalse : kTrue;
        };
        os.ResumeThread = [](Handle thread) {
            Calls.push_back(std::string("Resume") + (thread == ThreadHandle ? "" : " ?"));
            return ResumeFails ? win::kResumeThreadFailed : Dword{1};
        };
    }
};
using LaunchDeathTest = LaunchTest;

TEST_F(LaunchTest, StartsWaitsAndReturnsTheChildsExitCode) {
    EXPECT_EQ(launchChild(), 42);
    EXPECT_EQ(Calls, (std::vector<std::string>{"CreateProcess", "AllowForeground 4321", "ShutdownLevel 256 0", "CreateJob", "SetLimits",
                                               "Assign", "Resume", "Close thread", "Wait child 4294967295",
                                               "GetExitCode", "Close child"}));
    EXPECT_EQ(SeenLimits, win::kJobObjectLimitKillOnJobClose | win::kJobObjectLimitSilentBreakawayOk);
    EXPECT_EQ(narrow(SeenApplication.c_str()), "the-application");
    std::string line = narrow(SeenCommandLine.c_str());
    EXPECT_EQ(line.substr(line.find(' ')), " first \"second arg\"");
    EXPECT_EQ(ChildProcess.load(), nullptr) << "the slot is empty again";

    WideChar* directory = getEnvVar("ZORVEL_ONEFILE_DIRECTORY");
    WideChar* argv0 = getEnvVar("ZORVEL_ORIGINAL_ARGV0");
    ASSERT_NE(directory, nullptr);
    ASSERT_NE(argv0, nullptr);
    EXPECT_NE(narrow(directory).back(), static_cast<char>(kPathSeparator));
    EXPECT_EQ(narrow(argv0), narrow(os.wideArgv()[0]));
}

// ---- How the child is asked to start ------------------------------------------------------------

std::string describeStartup(const StartupInfo& startup) {
    char text[512];
    std::snprintf(text, sizeof text,
                  "flags 0x%X show %u title '%s' at %u,%u size %ux%u buffer %ux%u fill 0x%X in %p out %p err %p",
                  static_cast<unsigned>(startup.flags), static_cast<unsigned>(startup.showWindow),
                  startup.title != nullptr ? narrow(startup.title).c_str() : "(none)",
                  static_cast<unsigned>(startup.x), static_cast<unsigned>(startup.y),
                  static_cast<unsigned>(startup.width), static_cast<unsigned>(startup.height),
                  static_cast<unsigned>(startup.columns), static_cast<unsigned>(startup.rows),
                  static_cast<unsigned>(startup.fillAttribute), startup.standardInput, startup.standardOutput,
                  startup.standardError);
    return text;
}

TEST_F(LaunchTest, ChildStartsAsTheLauncherWasAskedToWithOnlyUsableHandles) {
    constexpr Dword kShowWindow = win::kStartfUseShowWindow;
    constexpr Dword kStdHandles = win::kStartfUseStdHandles;
    constexpr std::uint16_t kShowMinimizedNoActive = 7, kShowMaximized = 3, kShowMinimized = 2;
    static const WideChar kLink[] = WIDE("C:\\Users\\Jo\\Desktop\\Velmorand.lnk");
    static const WideChar kConsoleTitle[] = WIDE("C:\\Apps\\velmorand.exe");
    Handle const hotKey = reinterpret_cast<Handle>(0x0641);     // Ctrl+Alt+A, where standard input would be
    Handle const monitor = reinterpret_cast<Handle>(0x10001);   // where standard output would be
    Handle const none = nullptr;
    Handle const invalid = kInvalidHandle;
    const struct {
        const char* name;
        StartupInfo launcher;      // what GetStartupInfoW gives the launcher
        Handle standard[3];        // what GetStdHandle gives it
        StartupInfo child;         // what CreateProcessW is given
    } cases[] = {
        {"from a console: its handles, nothing else",
         {.flags = 0, .title = kConsoleTitle}, {ConsoleInput, ConsoleOutput, ConsoleError},
         {.flags = kStdHandles, .title = kConsoleTitle, .standardInput = ConsoleInput,
          .standardOutput = ConsoleOutput, .standardError = ConsoleError}},
        {"a shortcut's Run: Minimized, double-clicked: no handles at all",
         {.flags = kShowWindow, .showWindow = kShowMinimizedNoActive}, {none, none, none},
         {.flags = kShowWindow, .showWindow = kShowMinimizedNoActive}},
        {"Run: Maximized, with the shortcut's path the taskbar groups by",
         {.flags = kShowWindow | win::kStartfTitleIsLinkName, .showWindow = kShowMaximized, .title = kLink},
         {none, none, none},
         {.flags = kShowWindow | win::kStartfTitleIsLinkName, .showWindow = kShowMaximized, .title = kLink}},
        {"invalid handles are none",
         {.flags = kShowWindow, .showWindow = kShowMinimized}, {invalid, invalid, invalid},
         {.flags = kShowWindow, .showWindow = kShowMinimized}},
        {"the launcher's own STARTF_USESTDHANDLES does not pass nulls on",
         {.flags = kStdHandles}, {none, none, none}, {.flags = 0}},
        {"only output redirected: it alone, the others null",
         {.flags = kStdHandles, .standardOutput = ConsoleOutput}, {none, ConsoleOutput, invalid},
         {.flags = kStdHandles, .standardOutput = ConsoleOutput}},
        {"a hot key from the shell goes to the child",
         {.flags = kShowWindow | win::kStartfUseHotKey, .showWindow = 1, .standardInput = hotKey},
         {hotKey, none, none},
         {.flags = kShowWindow | win::kStartfUseHotKey, .showWindow = 1, .standardInput = hotKey}},
        {"a hot key is no standard input; beside usable handles it stays",
         {.flags = win::kStartfUseHotKey, .standardInput = hotKey}, {hotKey, ConsoleOutput, ConsoleError},
         {.flags = kStdHandles, .standardOutput = ConsoleOutput, .standardError = ConsoleError}},
        {"a monitor from the shell goes to the child",
         {.flags = win::kStartfUseMonitor, .standardOutput = monitor}, {none, monitor, none},
         {.flags = win::kStartfUseMonitor, .standardOutput = monitor}},
        {"a monitor is no standard output",
         {.flags = win::kStartfUseMonitor, .standardOutput = monitor}, {ConsoleInput, monitor, ConsoleError},
         {.flags = kStdHandles, .standardInput = ConsoleInput, .standardError = ConsoleError}},
        {"place, size, a console's buffer and colours, feedback; unknown flags stay behind",
         {.flags = win::kStartfUsePosition | win::kStartfUseSize | win::kStartfUseCountChars |
                   win::kStartfUseFillAttribute | win::kStartfForceOffFeedback | 0x4000 | 0x10000,
          .x = 10, .y = 20, .width = 640, .height = 480, .columns = 120, .rows = 9000, .fillAttribute = 0x1F},
         {none, none, none},
         {.flags = win::kStartfUsePosition | win::kStartfUseSize | win::kStartfUseCountChars |
                   win::kStartfUseFillAttribute | win::kStartfForceOffFeedback,
          .x = 10, .y = 20, .width = 640, .height = 480, .columns = 120, .rows = 9000, .fillAttribute = 0x1F}},
        {"an application id, unpinnable, from an untrusted source",
         {.flags = win::kStartfTitleIsAppId | win::kStartfPreventPinning | win::kStartfUntrustedSource,
          .title = kLink},
         {none, none, none},
         {.flags = win::kStartfTitleIsAppId | win::kStartfPreventPinning | win::kStartfUntrustedSource,
          .title = kLink}},
    };
    for (const auto& c : cases) {
        LauncherStart = c.launcher;
        for (int i = 0; i < 3; ++i) LauncherHandles[i] = c.standard[i];
        EXPECT_EQ(launchChild(), 42) << c.name;
        EXPECT_EQ(describeStartup(SeenStartup), describeStartup(c.child)) << c.name;
        EXPECT_EQ(SeenStartup.title, c.child.title) << c.name << ": the launcher's own text, as long as it lives";
    }
}

// A slow first start's window stays until the child exists, which is allowed the foreground
// while the launcher still has it, and goes before the child runs. A launch that fails
// meanwhile closes the window before its message.
std::uint64_t WindowClock = 0;
int ProgressWindow = 0;

void showProgressWindow() {
    os.isWindowedImage = [] { return kTrue; };
    os.GetSystemTimeAsFileTime = [](FileTime* time) {
        time->low = static_cast<Dword>(WindowClock);
        time->high = static_cast<Dword>(WindowClock >> 32);
    };
    os.openProgressWindow = [](const WideChar*, const WideChar*, Bool) -> Handle {
        Calls.push_back("OpenWindow");
        return &ProgressWindow;
    };
    os.setProgressWindowPosition = [](Handle, Dword) {};
    os.closeProgressWindow = [](Handle) {
        Calls.push_back("CloseWindow");
        std::fputs("window closed\n", stderr);
    };
    unsetEnvVar("ZORVEL_ONEFILE_NO_PROGRESS");
    WindowClock = 130000000000000000ull;
    beginProgress(1024);
    noteUnpackedChunk(512, true);
    WindowClock += kProgressDelay;
    noteUnpackedChunk(512, true);
}

TEST_F(LaunchTest, ProgressWindowStaysUntilTheChildIsAllowedTheForeground) {
    showProgressWindow();
    ASSERT_EQ(Calls, std::vector<std::string>{"OpenWindow"});
    Calls.clear();
    testing::internal::CaptureStderr();
    EXPECT_EQ(launchChild(), 42);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Calls, (std::vector<std::string>{"CreateProcess", "AllowForeground 4321", "CloseWindow",
                                               "ShutdownLevel 256 0", "CreateJob", "SetLimits", "Assign", "Resume",
                                               "Close thread", "Wait child 4294967295", "GetExitCode",
                                               "Close child"}));
}

TEST_F(LaunchDeathTest, LaunchThatFailsWhileTheWindowIsShownClosesItBeforeTheMessage) {
    CreateFails = true;
    EXPECT_EXIT(
        {
            showProgressWindow();
            launchChild();
        },
        testing::ExitedWithCode(2), "^window closed\nError, couldn't launch child \\(\\[Error 2\\] .+\\)\n$");
}

// A child whose end or exit code cannot be known is no success: one line with the system's
// reason, and exit code 1, never the 259 (still active) a running child reports.
TEST_F(LaunchDeathTest, ChildWhoseEndCannotBeSeenGivesOneWithTheReason) {
    const struct {
        const char* fault;
        Dword wait;
        Bool readable;
        const char* message;
    } cases[] = {
        {"wait failed", win::kWaitFailed, kTrue, "Error, couldn't wait for child"},
        {"exit code unreadable", win::kWaitObject0, kFalse, "Error, couldn't read child's exit code"},
    };
    os.GetExitCodeProcess = [](Handle, Dword* code) {
        *code = ExitCodeReadable ? (WaitResult == win::kWaitObject0 ? 42 : win::kStillActive) : 0;
        return ExitCodeReadable;
    };
    for (const auto& c : cases) {
        WaitResult = c.wait;
        ExitCodeReadable = c.readable;
        EXPECT_EXIT(std::exit(launchChild()), testing::ExitedWithCode(1),
                    "^" + literalPattern(c.message) + " \\(\\[Error 2\\] .+\\)\n$")
            << c.fault;
    }
}

TEST_F(LaunchTest, ChildWhoseEndCannotBeSeenIsClosedOnce) {
    WaitResult = win::kWaitFailed;
    testing::internal::CaptureStderr();
    EXPECT_EQ(launchChild(), 1);
    testing::internal::GetCapturedStderr();
    EXPECT_EQ(Calls, (std::vector<std::string>{"CreateProcess", "AllowForeground 4321", "ShutdownLevel 256 0", "CreateJob", "SetLimits",
                                               "Assign", "Resume", "Close thread", "Wait child 4294967295",
                                               "Close child"}));
    EXPECT_EQ(ChildProcess.load(), nullptr);
}

// Without a process handle the child can be neither waited for nor bound to the launcher: it
// is not let run, and the launch has failed.
TEST_F(LaunchDeathTest, NullProcessHandleIsAFailedLaunch) {
    NullProcessHandle = true;
    os.ResumeThread = [](Handle) {
        std::fputs("resumed\n", stderr);
        return Dword{1};
    };
    EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2), "^Error, couldn't launch child \\(\\[Error 6\\] .+\\)\n$");
}

TEST_F(LaunchDeathTest, FailuresToStartReportTheSystemsReason) {
    CreateFails = true;
    EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2), "^Error, couldn't launch child \\(\\[Error 2\\] .+\\)\n$");
    CreateFails = false;
    SplitFails = true;
    EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2), "^Error, couldn't launch child \\(\\[Error 2\\] ");
}

// Windows runs a batch file as cmd.exe /c with the line it is given, which begins with the
// launcher's path: cmd.exe would start the launcher again, and that one its own. Neither a
// batch file nor the launcher itself is ever started.
TEST_F(LaunchDeathTest, NeitherABatchFileOnWindowsNorTheLauncherItselfIsStarted) {
    os.CreateProcessW = [](const WideChar*, WideChar*, void*, void*, Bool, Dword, void*, const WideChar*,
                           StartupInfo*, ProcessInformation*) -> Bool {
        std::fputs("started\n", stderr);
        return kFalse;
    };
    for (const char* name : {"C:/app/run.cmd", "C:/app/RUN.Bat", "C:/app/x.CMD"}) {
        copyWide(ApplicationPath, native(name).c_str());
        if (kHasDriveDesignators) {
            EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2),
                        "^Error, couldn't launch child \\(the application '" + literalPattern(nativeNarrow(name)) +
                            "' is a batch file, which Windows would run through cmd\\.exe with the launcher's own "
                            "command line; pack the program it runs as --main, with its arguments as --arg\\)\n$");
        } else {
            EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2), "^started\n") << "a name like any other on Linux";
        }
    }
    for (const char* name : {"C:/app/run.cmdx", "C:/app/bat", "C:/app/run.cmd.exe"}) {
        copyWide(ApplicationPath, native(name).c_str());
        EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2), "^started\n") << name;
    }
    std::basic_string<WideChar> own = getOwnExecutablePath();
    if (kHasDriveDesignators) {
        for (WideChar& unit : own) unit = unit >= 'a' && unit <= 'z' ? static_cast<WideChar>(unit - 32) : unit;
    }
    copyWide(ApplicationPath, own.c_str());
    EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2),
                "^Error, couldn't launch child \\(the application '" + literalPattern(narrow(own.c_str())) +
                    "' is this launcher itself\\)\n$");
}

// When the system refuses the application for where it lies, the message stands as it is and a
// second line names the folder and the variable that moves it; other failures keep their
// message alone. The layer's classification is replaced here; the real one's is below.
Dword RefusalError = 2;
bool RefusedForItsPlace = false;
TEST_F(LaunchDeathTest, RefusalForThePlaceAddsALineNamingTheFolderAndTheVariable) {
    CreateFails = true;
    os.GetLastError = [] { return RefusalError; };
    os.isRefusedForItsPlace = [](const WideChar* program, Dword error) -> Bool {
        EXPECT_EQ(narrow(program), "the-application");
        return RefusedForItsPlace && error == RefusalError;
    };
    RefusalError = win::kErrorAccessDenied;
    RefusedForItsPlace = true;
    const std::string folder = nativeNarrow("/cache/Velmorand/1.12.3.0-0123456789abcdef");
    EXPECT_EXIT(launchChild(native("/cache/Velmorand/1.12.3.0-0123456789abcdef").c_str()), testing::ExitedWithCode(2),
                "^Error, couldn't launch child \\(\\[Error 5\\] .+\\)\n"
                "The system refused to run the application from the folder '" + literalPattern(folder) +
                    "'\\. ZORVEL_ONEFILE_CACHE_DIR, set to the absolute path of a folder where programs may run, "
                    "moves it there\\.\n$");
    copyWide(ApplicationPath, native("/apps/x/bin/tool").c_str());
    os.isRefusedForItsPlace = [](const WideChar*, Dword) -> Bool { return kTrue; };
    EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2),
                "\nThe system refused to run the application from the folder '" +
                    literalPattern(nativeNarrow("/apps/x/bin")) + "'\\. ")
        << "without the build's folder, the application's own";
    const WideChar* packedSpec = BuildTargetSpec;
    static const std::basic_string<WideChar> fixedSpec = native("/opt/velmorand/{VERSION}");
    BuildTargetSpec = fixedSpec.c_str();
    EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2),
                "'\\. Its spec holds no \\{CACHE_DIR\\}, so ZORVEL_ONEFILE_CACHE_DIR does not move it: pack it again "
                "with a --spec where programs may run\\.\n$")
        << "a spec without {CACHE_DIR}: the variable would move nothing";
    BuildTargetSpec = packedSpec;
    os.isRefusedForItsPlace = [](const WideChar*, Dword) -> Bool { return kFalse; };
    EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2), "^Error, couldn't launch child \\(\\[Error 5\\] .+\\)\n$")
        << "any other failure: the message alone";
#ifdef _WIN32
    // The Windows layer's own answer: policy and scanner codes as CreateProcessW gives them.
    os.isRefusedForItsPlace = RealOs.isRefusedForItsPlace;
    for (Dword code : {win::kErrorAccessDisabledByPolicy, win::kErrorAccessDisabledNoSaferUiByPolicy,
                       win::kErrorSystemIntegrityPolicyViolation, win::kErrorVirusInfected, win::kErrorVirusDeleted}) {
        RefusalError = code;
        EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2),
                    "^Error, couldn't launch child \\(\\[Error " + std::to_string(code) +
                        "\\] .+\\)\nThe system refused to run the application from the folder '")
            << code;
    }
#endif
}

// A program past 259 units that the system does not find, by any of the codes it gives for
// that: the launch message, then why. A short program, or another failure, gets the message
// alone.
Dword LongProgramError = 0;
TEST_F(LaunchDeathTest, AProgramTooLongForTheSystemGetsALineSayingSo) {
    CreateFails = true;
    os.GetLastError = [] { return LongProgramError; };
    os.isRefusedForItsPlace = [](const WideChar*, Dword) -> Bool { return kFalse; };
    const std::string longProgram =
        nativeNarrow("/apps/" + std::string(150, 'a') + "/" + std::string(150, 'b') + "/tool");
    const std::string shortProgram = nativeNarrow("/apps/" + std::string(150, 'a') + "/tool");
    const struct {
        Dword error;
        const std::string& program;
        bool explained;
    } cases[] = {
        {win::kErrorFileNotFound, longProgram, true},
        {win::kErrorPathNotFound, longProgram, true},
        {win::kErrorFilenameExcedRange, longProgram, true},
        {win::kErrorInvalidName, longProgram, true},
        {win::kErrorAccessDenied, longProgram, false},
        {win::kErrorBadExeFormat, longProgram, false},
        {win::kErrorPathNotFound, shortProgram, false},
        {win::kErrorInvalidName, shortProgram, false},
    };
    for (const auto& c : cases) {
        LongProgramError = c.error;
        copyWide(ApplicationPath, wide(c.program).c_str());
        std::string message = "^Error, couldn't launch child \\(\\[Error " + std::to_string(c.error) + "\\] .+\\)\n";
        // Linux has no such limit: the message alone.
        if (c.explained && kHasDriveDesignators) {
            EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2),
                        message + "The application's program '" + literalPattern(c.program) + "' is 312 characters "
                        "long, and this system starts no program past 259: pack the launcher again with a --spec of "
                        "a shorter folder\\.\n$")
                << c.error;
        } else {
            EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2), message + "$")
                << c.error << " for a program of " << c.program.size() << " characters";
        }
    }
}

// The layer's own answer: on Windows by the code alone; on Linux only a refusal (EACCES or
// EPERM, both kErrorAccessDenied) of a program on a noexec mount, which the end-to-end tests
// make; a program on this test's own folder is not refused for its place.
TEST(RefusedForItsPlace, TheLayerTellsPolicyScannerAndNoexecFromOtherFailures) {
#ifdef _WIN32
    for (Dword code : {win::kErrorAccessDisabledByPolicy, win::kErrorAccessDisabledNoSaferUiByPolicy,
                       win::kErrorSystemIntegrityPolicyViolation, win::kErrorVirusInfected, win::kErrorVirusDeleted}) {
        EXPECT_TRUE(os.isRefusedForItsPlace(L"C:\\x\\app.exe", code)) << code;
    }
    for (Dword code : {win::kErrorAccessDenied, win::kErrorFileNotFound, win::kErrorBadExeFormat, Dword{0}}) {
        EXPECT_FALSE(os.isRefusedForItsPlace(L"C:\\x\\app.exe", code)) << code;
    }
#else
    std::basic_string<WideChar> folder = makeScratchDirectory("refused-for-its-place");
    std::basic_string<WideChar> program = folder + WIDE("/tool");
    writeWholeFile(program, "#!/bin/sh\n");
    EXPECT_FALSE(os.isRefusedForItsPlace(program.c_str(), win::kErrorAccessDenied)) << "an ordinary mount";
    EXPECT_FALSE(os.isRefusedForItsPlace(WIDE("/nonexistent/tool"), win::kErrorAccessDenied));
    EXPECT_FALSE(os.isRefusedForItsPlace(program.c_str(), win::kErrorAccessDisabledByPolicy)) << "not a Linux refusal";
#endif
}

// A child the launcher had to end never reports success.
const std::string Terminated = "Terminate " + std::to_string(kForcedEndExitCode);

TEST(ForcedEnd, ExitCodeIsTheOneThePlatformGivesAnInterruptedProgram) {
#ifdef _WIN32
    EXPECT_EQ(kForcedEndExitCode, 0xC000013Au) << "STATUS_CONTROL_C_EXIT";
#else
    EXPECT_EQ(kForcedEndExitCode, 128u + 9u) << "ended by SIGKILL, as a shell reports it";
#endif
}

TEST_F(LaunchTest, HandlerPassesEveryEventOnAndActsOnlyWhileAChildRuns) {
    os.isWindowedImage = [] { return kTrue; };
    ChildProcess.store(nullptr);
    EXPECT_EQ(onConsoleControl(win::kCtrlCEvent), kFalse);
    EXPECT_TRUE(Calls.empty()) << "no child: nothing to do";

    ChildProcess.store(ChildHandle);
    for (Dword event : {3u, 4u, 7u, 100u}) EXPECT_EQ(onConsoleControl(event), kFalse);
    EXPECT_TRUE(Calls.empty()) << "events other than interrupt, break, close, logoff and shutdown";

    const struct {
        Dword event;
        Dword wait;
        std::vector<std::string> calls;
    } cases[] = {
        {win::kCtrlCEvent, win::kWaitObject0, {"Wait child 5000"}},
        {win::kCtrlBreakEvent, win::kWaitTimeout, {"Wait child 5000", Terminated}},
        {win::kCtrlCloseEvent, win::kWaitFailed, {"Wait child 5000", Terminated}},
        {win::kCtrlLogoffEvent, win::kWaitObject0, {"Wait child 5000"}},
        {win::kCtrlShutdownEvent, win::kWaitTimeout, {"Wait child 5000", Terminated}},
    };
    for (const auto& c : cases) {
        Calls.clear();
        WaitResult = c.wait;
        EXPECT_EQ(onConsoleControl(c.event), kFalse);
        EXPECT_EQ(Calls, c.calls) << "event " << c.event;
        EXPECT_EQ(ChildProcess.load(), ChildHandle) << "the handler gives the handle back and never closes it";
    }
    ChildProcess.store(nullptr);
}

// The main thread's wait ends while the handler still holds the child's handle: the main
// thread takes it back only after the handler is done, and closes it once.
std::atomic<bool> HandlerWaiting{false};
std::atomic<bool> ReleaseHandler{false};

TEST_F(LaunchTest, MainThreadClosesTheHandleOnceAfterTheHandlerIsDone) {
    os.isWindowedImage = [] { return kTrue; };
    os.Sleep = RealOs.Sleep;
    os.WaitForSingleObject = [](Handle, Dword ms) {
        if (ms == 5000) {  // the handler's wait: hold the handle until released
            HandlerWaiting = true;
            while (!ReleaseHandler) std::this_thread::yield();
            Calls.push_back("handler done");
            return win::kWaitTimeout;
        }
        // The main thread's wait: the handler takes the handle first.
        std::thread([] { onConsoleControl(win::kCtrlCEvent); }).detach();
        while (!HandlerWaiting) std::this_thread::yield();
        std::thread([] {
            RealOs.Sleep(50);
            ReleaseHandler = true;
        }).detach();
        return win::kWaitObject0;
    };
    EXPECT_EQ(launchChild(), 42);
    EXPECT_EQ(Calls, (std::vector<std::string>{"CreateProcess", "AllowForeground 4321", "ShutdownLevel 256 0", "CreateJob", "SetLimits",
                                               "Assign", "Resume", "Close thread", "handler done", Terminated,
                                               "GetExitCode", "Close child"}));
}

// ---- Console events by the launcher's kind and session ------------------------------------------
// A console launcher shares its console with the child, which gets Ctrl+C and Ctrl+Break itself;
// in session 0 (services, tasks without a user) a log-off is another user's. A windowed launcher
// has no console to share and answers every event alike.

bool Windowed = false;
Dword Session = 1;

class ConsoleEventTest : public LaunchTest {
protected:
    void SetUp() override {
        LaunchTest::SetUp();
        WaitResult = win::kWaitTimeout;  // a child that does not end within the grace
        Windowed = false;
        Session = 1;
        os.isWindowedImage = [] { return Windowed ? kTrue : kFalse; };
        os.ProcessIdToSessionId = [](Dword processId, Dword* session) {
            EXPECT_EQ(processId, RealOs.GetCurrentProcessId()) << "the launcher's own session";
            *session = Session;
            return kTrue;
        };
    }
    void TearDown() override {
        ChildProcess.store(nullptr);
        LaunchTest::TearDown();
    }
};

const std::vector<std::string> GraceThenEnd = {"Wait child 5000", Terminated};

TEST_F(ConsoleEventTest, WhileAChildRunsEachKindOfLauncherAnswersAsItsSettingNeeds) {
    const struct {
        Dword event;
        bool windowed;
        Dword session;
        Bool handled;
        bool endsChild;  // after the 5 s grace
    } cases[] = {
        {win::kCtrlCEvent, false, 1, kTrue, false},         {win::kCtrlCEvent, false, 0, kTrue, false},
        {win::kCtrlBreakEvent, false, 1, kTrue, false},     {win::kCtrlBreakEvent, false, 0, kTrue, false},
        {win::kCtrlCloseEvent, false, 1, kFalse, true},     {win::kCtrlCloseEvent, false, 0, kFalse, true},
        {win::kCtrlLogoffEvent, false, 1, kFalse, true},    {win::kCtrlLogoffEvent, false, 0, kTrue, false},
        {win::kCtrlShutdownEvent, false, 1, kFalse, true},  {win::kCtrlShutdownEvent, false, 0, kFalse, true},
        {win::kCtrlCEvent, true, 1, kFalse, true},          {win::kCtrlCEvent, true, 0, kFalse, true},
        {win::kCtrlBreakEvent, true, 1, kFalse, true},      {win::kCtrlBreakEvent, true, 0, kFalse, true},
        {win::kCtrlCloseEvent, true, 1, kFalse, true},      {win::kCtrlCloseEvent, true, 0, kFalse, true},
        {win::kCtrlLogoffEvent, true, 1, kFalse, true},     {win::kCtrlLogoffEvent, true, 0, kFalse, true},
        {win::kCtrlShutdownEvent, true, 1, kFalse, true},   {win::kCtrlShutdownEvent, true, 0, kFalse, true},
    };
    for (const auto& c : cases) {
        Calls.clear();
        Windowed = c.windowed;
        Session = c.session;
        ChildProcess.store(ChildHandle);
        std::string label = std::string(c.windowed ? "windowed" : "console") + ", session " +
                            std::to_string(c.session) + ", event " + std::to_string(c.event);
        EXPECT_EQ(onConsoleControl(c.event), c.handled) << label;
        EXPECT_EQ(Calls, c.endsChild ? GraceThenEnd : std::vector<std::string>{}) << label;
        EXPECT_EQ(ChildProcess.load(), ChildHandle) << label << ": the slot is left as it was";
    }
}

// Before the child runs (while unpacking), Ctrl+C ends a console launcher as it would any
// console program; a log-off in session 0 still concerns another user.
TEST_F(ConsoleEventTest, BeforeTheChildRunsOnlyAnotherUsersLogOffIsHandled) {
    ChildProcess.store(nullptr);
    const struct {
        Dword event;
        Dword session;
        Bool handled;
    } cases[] = {
        {win::kCtrlCEvent, 1, kFalse},       {win::kCtrlCEvent, 0, kFalse},       {win::kCtrlBreakEvent, 0, kFalse},
        {win::kCtrlLogoffEvent, 1, kFalse},  {win::kCtrlLogoffEvent, 0, kTrue},   {win::kCtrlShutdownEvent, 0, kFalse},
    };
    for (const auto& c : cases) {
        Session = c.session;
        EXPECT_EQ(onConsoleControl(c.event), c.handled) << "session " << c.session << ", event " << c.event;
    }
    EXPECT_TRUE(Calls.empty());
}

// A session that cannot be read is taken as a user's: the log-off is this session's.
TEST_F(ConsoleEventTest, LogOffWhereTheSessionCannotBeReadEndsTheChildAfterTheGrace) {
    os.ProcessIdToSessionId = [](Dword, Dword* session) {
        *session = 0;
        return kFalse;
    };
    ChildProcess.store(ChildHandle);
    EXPECT_EQ(onConsoleControl(win::kCtrlLogoffEvent), kFalse);
    EXPECT_EQ(Calls, GraceThenEnd);
}

// Ctrl+C typed the moment the child starts running reaches both: a console launcher already
// counts the child as running, and waits for it instead of ending and taking it along.
TEST_F(ConsoleEventTest, CtrlCAsTheChildResumesFindsTheLauncherWaitingForIt) {
    WaitResult = win::kWaitObject0;
    os.ResumeThread = [](Handle) {
        Calls.push_back(onConsoleControl(win::kCtrlCEvent) == kTrue ? "Ctrl+C handled" : "Ctrl+C ends the launcher");
        return Dword{1};
    };
    EXPECT_EQ(launchChild(), 42);
    EXPECT_NE(std::find(Calls.begin(), Calls.end(), "Ctrl+C handled"), Calls.end()) << testing::PrintToString(Calls);
}

// ---- The child's lifetime: the job, and what each refusal leads to ---------------------------

// A job the child cannot be placed in is let go; the child runs without it, as it would
// under an outer job that forbids nesting, and its exit code is the launcher's all the same.
TEST_F(LaunchTest, ChildThatCannotBePlacedInTheJobStillRuns) {
    const struct {
        const char* refusal;
        bool* fails;
        std::vector<std::string> calls;
    } cases[] = {
        {"no job", &JobCreateFails, {"CreateJob", "Resume"}},
        {"limits refused", &LimitsFail, {"CreateJob", "SetLimits", "Close job", "Resume"}},
        {"assignment refused", &AssignFails, {"CreateJob", "SetLimits", "Assign", "Close job", "Resume"}},
    };
    for (const auto& c : cases) {
        Calls.clear();
        JobCreateFails = LimitsFail = AssignFails = false;
        *c.fails = true;
        EXPECT_EQ(launchChild(), 42) << c.refusal;
        std::vector<std::string> expected = {"CreateProcess", "AllowForeground 4321", "ShutdownLevel 256 0"};
        expected.insert(expected.end(), c.calls.begin(), c.calls.end());
        for (const char* call : {"Close thread", "Wait child 4294967295", "GetExitCode", "Close child"}) {
            expected.push_back(call);
        }
        EXPECT_EQ(Calls, expected) << c.refusal;
    }
}

// A child that cannot be let run is ended, and the launch fails as one the system refused.
TEST_F(LaunchDeathTest, ChildThatCannotBeResumedIsTerminatedAndTheLaunchFails) {
    ResumeFails = true;
    os.GetLastError = [] { return win::kErrorAccessDenied; };
    os.TerminateProcess = [](Handle h, unsigned) {
        std::fputs(h == ChildHandle ? "terminated child\n" : "terminated ?\n", stderr);
        return kTrue;
    };
    EXPECT_EXIT(launchChild(), testing::ExitedWithCode(2),
                "^terminated child\nError, couldn't launch child \\(\\[Error 5\\] .+\\)\n$");
}

}  // namespace
