// Child runs of the sweep: posix_spawn and waitpid on Linux, CreateProcessW with inherited
// file handles on Windows.
#include "tests/fault_sweep/self_run.h"

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#ifdef _WIN32
#include <windows.h>
#else
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;
#endif

namespace fs = std::filesystem;

std::string readFileBytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

#ifdef _WIN32

namespace {

std::wstring widen(const std::string& text) { return fs::path(text).wstring(); }

// The sweep's arguments hold no quotes and end in no backslash.
std::wstring quoted(const std::wstring& argument) { return L"\"" + argument + L"\""; }

HANDLE inheritableFile(const fs::path& path) {
    SECURITY_ATTRIBUTES security{sizeof security, nullptr, TRUE};
    return CreateFileW(path.wstring().c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &security,
                       CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
}

LONG WINAPI endWithExceptionCode(EXCEPTION_POINTERS* pointers) {
    TerminateProcess(GetCurrentProcess(), pointers->ExceptionRecord->ExceptionCode);
    return EXCEPTION_EXECUTE_HANDLER;
}

}  // namespace

SelfRun runSelf(const std::vector<std::string>& arguments, const fs::path& outFile, const fs::path& errFile,
                int timeoutSeconds) {
    wchar_t self[32768];
    GetModuleFileNameW(nullptr, self, 32768);
    std::wstring commandLine = quoted(self);
    for (const std::string& argument : arguments) commandLine += L" " + quoted(widen(argument));
    HANDLE out = inheritableFile(outFile);
    HANDLE err = inheritableFile(errFile);
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = out;
    startup.hStdError = err;
    PROCESS_INFORMATION process{};
    SelfRun run;
    BOOL started = CreateProcessW(self, commandLine.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                                  &process);
    CloseHandle(out);
    CloseHandle(err);
    if (!started) {
        run.ending = Ending::Crashed;
        run.code = static_cast<long>(GetLastError());
        return run;
    }
    CloseHandle(process.hThread);
    if (WaitForSingleObject(process.hProcess, static_cast<DWORD>(timeoutSeconds) * 1000) != WAIT_OBJECT_0) {
        TerminateProcess(process.hProcess, 1);
        WaitForSingleObject(process.hProcess, INFINITE);
        run.ending = Ending::TimedOut;
    }
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    CloseHandle(process.hProcess);
    if (run.ending != Ending::TimedOut) {
        // abort() ends with 3; an unhandled exception with its code, which has the top bit set.
        if (code == 3) {
            run.ending = Ending::Aborted;
        } else if ((code & 0xC0000000u) == 0xC0000000u) {
            run.ending = Ending::Crashed;
        }
    }
    run.code = static_cast<long>(code);
    run.out = readFileBytes(outFile);
    run.err = readFileBytes(errFile);
    return run;
}

void endCrashesQuietly() {
    SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOGPFAULTERRORBOX);
    SetUnhandledExceptionFilter(endWithExceptionCode);
}

#else

SelfRun runSelf(const std::vector<std::string>& arguments, const fs::path& outFile, const fs::path& errFile,
                int timeoutSeconds) {
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::vector<char*> argv;
    argv.push_back(self.data());
    std::vector<std::string> copies = arguments;
    for (std::string& argument : copies) argv.push_back(argument.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 1, outFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&actions, 2, errFile.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    pid_t pid = 0;
    SelfRun run;
    int failed = posix_spawn(&pid, self.c_str(), &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) {
        run.ending = Ending::Crashed;
        run.code = failed;
        return run;
    }
    auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(timeoutSeconds);
    int status = 0;
    for (;;) {
        pid_t done = waitpid(pid, &status, WNOHANG);
        if (done == pid) break;
        if (std::chrono::steady_clock::now() > deadline) {
            kill(pid, SIGKILL);
            waitpid(pid, &status, 0);
            run.ending = Ending::TimedOut;
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    if (run.ending != Ending::TimedOut) {
        if (WIFEXITED(status)) {
            run.code = WEXITSTATUS(status);
        } else if (WIFSIGNALED(status)) {
            run.code = WTERMSIG(status);
            run.ending = WTERMSIG(status) == SIGABRT ? Ending::Aborted : Ending::Crashed;
        }
    }
    run.out = readFileBytes(outFile);
    run.err = readFileBytes(errFile);
    return run;
}

// Linux ends a crashed process by its signal, which the parent sees; no core file is wanted.
void endCrashesQuietly() {}

#endif
