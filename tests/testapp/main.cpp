// The application that the end-to-end launchers carry. It reports what it received and then
// does what its TESTAPP_ variables ask:
//   TESTAPP_EXIT=N        exit with N (default 0)
//   TESTAPP_STDIN=1       report standard input, read to its end
//   TESTAPP_SLEEP_MS=N    wait N ms before exiting
//   TESTAPP_ON_TERM=ignore | exit:N   (Linux) what SIGTERM does
//   TESTAPP_ON_INT=count  (Linux) write "int" to the mark file at each SIGINT and go on; write
//                         "done" there once TESTAPP_SLEEP_MS has passed
//   TESTAPP_MARK=path     write "started" there at start, "term" on SIGTERM
//   TESTAPP_STDERR=text   write text and a line feed to standard error
//   TESTAPP_RAISE=N       (Linux) end by signal N
//   TESTAPP_VERIFY=path   check the files of its own folder against the list at path (lines
//                         "<crc32 hex> <size> <name with />"): "verified <n>", or "damaged
//                         <name>" and exit 3
//   TESTAPP_HOLD=name     keep that file of its own folder open (Windows: without delete or
//                         write sharing, as a loaded library is) until it exits
//   TESTAPP_SPAWN_MS=N    start a copy of itself that sleeps N ms, with no standard handles of
//                         ours (Linux: in a session of its own, as setsid does); report
//                         "spawned <pid>"
//   TESTAPP_PROBE=alive:PID | kill:PID   (Windows) report nothing else: exit 0 when the
//                         process runs (alive) or was terminated with exit code 9 (kill), else 1
//   TESTAPP_WINDOW=path   (Windows) show a window and wait; told that the session ends, write
//                         "end session" to path after 500 ms and exit (with TESTAPP_EXIT)
//   TESTAPP_ON_CTRL_C=survive   (Windows) write "ctrl-c" to the mark file at Ctrl+C and go on;
//                         with any value, write "done" there once TESTAPP_SLEEP_MS has passed
//   TESTAPP_STARTUP=1     (Windows) report its start-up record: "startup <flags hex> <show
//                         state> <hex of the title's UTF-8>"
//   TESTAPP_AS_SHORTCUT=path   (Windows) report nothing else: start the program at path as a
//                         shortcut with "Run: Minimized" would (shown minimized without
//                         activation, the shortcut's path as its title), with our standard
//                         handles, and exit with its exit code
// Report lines: "arg <i> <hex of UTF-8>", "shellarg <i> <hex>" (Windows: CommandLineToArgvW
// of the command line), "env <NAME>=<value>" for ZORVEL_ variables, "cwd <path>", "pid <id>",
// "self <own path>", "stdin <hex>".
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <fcntl.h>
#include <csignal>
#include <time.h>
#include <unistd.h>
extern char** environ;
#endif

namespace {

std::string hex(const std::string& bytes) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned char c : bytes) {
        out += digits[c >> 4];
        out += digits[c & 15];
    }
    return out;
}

#ifdef _WIN32
std::string utf8(const wchar_t* text) {
    int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
    std::string out(size > 0 ? size - 1 : 0, '\0');
    if (size > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
    return out;
}
#endif

const char* variable(const char* name) { return std::getenv(name); }

void mark(const char* text) {
    const char* path = variable("TESTAPP_MARK");
    if (path == nullptr) return;
    if (FILE* file = std::fopen(path, "a")) {
        std::fputs(text, file);
        std::fclose(file);
    }
}

#ifndef _WIN32
int ExitOnTerm = 0;
// Slow on purpose: a second SIGINT sent meanwhile stays pending and is counted too.
void onInterrupt(int) {
    mark("int\n");
    usleep(200000);
}
void onTerm(int) {
    mark("term\n");
    _exit(ExitOnTerm);
}
#endif

std::uint32_t crc32Of(const std::string& bytes) {
    static std::uint32_t table[256];
    if (table[1] == 0) {
        for (std::uint32_t i = 0; i < 256; ++i) {
            std::uint32_t c = i;
            for (int k = 0; k < 8; ++k) c = (c & 1) != 0 ? (c >> 1) ^ 0xEDB88320u : c >> 1;
            table[i] = c;
        }
    }
    std::uint32_t crc = 0xFFFFFFFFu;
    for (unsigned char byte : bytes) crc = table[(crc ^ byte) & 0xFF] ^ (crc >> 8);
    return crc ^ 0xFFFFFFFFu;
}

std::string ownFolder();

bool readFile(const std::string& path, std::string& contents) {
    FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) return false;
    contents.clear();
    char chunk[65536];
    std::size_t got;
    while ((got = std::fread(chunk, 1, sizeof chunk, file)) > 0) contents.append(chunk, got);
    std::fclose(file);
    return true;
}

int verifyFiles(const char* listPath) {
    FILE* list = std::fopen(listPath, "r");
    if (list == nullptr) {
        std::printf("damaged (no list)\n");
        return 3;
    }
    char name[4096];
    unsigned long expectedCrc = 0;
    unsigned long long expectedSize = 0;
    int verified = 0;
    while (std::fscanf(list, "%lx %llu %4095[^\n]\n", &expectedCrc, &expectedSize, name) == 3) {
        std::string path = ownFolder() + "/" + name, contents;
        if (!readFile(path, contents) || contents.size() != expectedSize || crc32Of(contents) != expectedCrc) {
            std::printf("damaged %s\n", name);
            std::fclose(list);
            return 3;
        }
        ++verified;
    }
    std::fclose(list);
    std::printf("verified %d\n", verified);
    return 0;
}

void holdOpen(const char* name) {
    std::string path = ownFolder() + "/" + name;
#ifdef _WIN32
    std::wstring widePath;
    for (char c : path) widePath += static_cast<wchar_t>(c == '/' ? '\\' : c);
    HANDLE file = CreateFileW(widePath.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, 0, nullptr);
    std::printf("hold %s\n", file != INVALID_HANDLE_VALUE ? "open" : "failed");
#else
    std::printf("hold %s\n", std::fopen(path.c_str(), "rb") != nullptr ? "open" : "failed");
#endif
}

void reportEnvironment() {
#ifdef _WIN32
    wchar_t* block = GetEnvironmentStringsW();
    for (wchar_t* entry = block; *entry != 0; entry += wcslen(entry) + 1) {
        std::string text = utf8(entry);
        if (text.rfind("ZORVEL_", 0) == 0 || text.rfind("TESTAPP_ECHO", 0) == 0) std::printf("env %s\n", text.c_str());
    }
    FreeEnvironmentStringsW(block);
#else
    for (char** entry = environ; *entry != nullptr; ++entry) {
        std::string text = *entry;
        if (text.rfind("ZORVEL_", 0) == 0 || text.rfind("TESTAPP_ECHO", 0) == 0) std::printf("env %s\n", text.c_str());
    }
#endif
}

// A copy of this program that sleeps, outliving its parent on purpose.
void spawnSleeper(const char* milliseconds) {
#ifdef _WIN32
    wchar_t self[4096];
    GetModuleFileNameW(nullptr, self, 4096);
    std::wstring line = L"\"" + std::wstring(self) + L"\"";
    std::wstring sleep(milliseconds, milliseconds + std::strlen(milliseconds));
    SetEnvironmentVariableW(L"TESTAPP_SPAWN_MS", nullptr);
    SetEnvironmentVariableW(L"TESTAPP_SLEEP_MS", sleep.c_str());
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    BOOL ok = CreateProcessW(self, line.data(), nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                             &process);
    std::printf("spawned %lu\n", ok ? static_cast<unsigned long>(process.dwProcessId) : 0ul);
#else
    pid_t pid = fork();
    if (pid == 0) {
        setsid();
        int none = open("/dev/null", O_RDWR);
        for (int fd = 0; fd < 3; ++fd) dup2(none, fd);
        unsetenv("TESTAPP_SPAWN_MS");
        unsetenv("TESTAPP_MARK");
        setenv("TESTAPP_SLEEP_MS", milliseconds, 1);
        execl("/proc/self/exe", "sleeper", static_cast<char*>(nullptr));
        _exit(127);
    }
    std::printf("spawned %ld\n", static_cast<long>(pid));
#endif
}

#ifdef _WIN32
int probe(const char* what) {
    unsigned long pid = std::strtoul(std::strchr(what, ':') + 1, nullptr, 10);
    HANDLE process = OpenProcess(PROCESS_TERMINATE | PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
    if (process == nullptr) return 1;
    DWORD code = 0;
    if (std::strncmp(what, "kill:", 5) == 0) return TerminateProcess(process, 9) ? 0 : 1;
    return GetExitCodeProcess(process, &code) && code == STILL_ACTIVE ? 0 : 1;
}

const char* EndSessionMark = nullptr;

LRESULT CALLBACK windowProcedure(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
    if (message == WM_QUERYENDSESSION) return TRUE;
    if (message == WM_ENDSESSION && wParam) {
        Sleep(500);  // saving takes a while: the launcher must still be there afterwards
        if (FILE* file = std::fopen(EndSessionMark, "a")) {
            std::fputs("end session\n", file);
            std::fclose(file);
        }
        const char* code = variable("TESTAPP_EXIT");
        ExitProcess(code != nullptr ? static_cast<UINT>(std::atoi(code)) : 0);
    }
    return DefWindowProcW(window, message, wParam, lParam);
}

constexpr wchar_t kShortcutPath[] = L"C:\\Users\\Public\\Desktop\\Velmorand.lnk";

int startAsShortcut(const char* path) {
    std::wstring program(path, path + std::strlen(path));
    SetEnvironmentVariableW(L"TESTAPP_AS_SHORTCUT", nullptr);
    std::wstring line = L"\"" + program + L"\"";
    std::wstring title = kShortcutPath;
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESHOWWINDOW | STARTF_TITLEISLINKNAME | STARTF_USESTDHANDLES;
    startup.wShowWindow = SW_SHOWMINNOACTIVE;
    startup.lpTitle = title.data();
    startup.hStdInput = GetStdHandle(STD_INPUT_HANDLE);
    startup.hStdOutput = GetStdHandle(STD_OUTPUT_HANDLE);
    startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program.c_str(), line.data(), nullptr, nullptr, TRUE, 0, nullptr, nullptr, &startup,
                        &process)) {
        return 125;
    }
    WaitForSingleObject(process.hProcess, INFINITE);
    DWORD code = 126;
    GetExitCodeProcess(process.hProcess, &code);
    return static_cast<int>(code);
}

void reportStartup() {
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    GetStartupInfoW(&startup);
    std::printf("startup %lx %u %s\n", static_cast<unsigned long>(startup.dwFlags),
                static_cast<unsigned>(startup.wShowWindow),
                hex(startup.lpTitle != nullptr ? utf8(startup.lpTitle) : std::string()).c_str());
}

void showWindowAndWait(const char* path) {
    EndSessionMark = path;
    WNDCLASSW windowClass{};
    windowClass.lpfnWndProc = windowProcedure;
    windowClass.hInstance = GetModuleHandleW(nullptr);
    windowClass.lpszClassName = L"ZorvelTestApp";
    RegisterClassW(&windowClass);
    HWND window = CreateWindowW(L"ZorvelTestApp", L"Zorvel test application", WS_OVERLAPPEDWINDOW, 0, 0, 200, 100,
                                nullptr, nullptr, windowClass.hInstance, nullptr);
    std::printf("window %s\n", window != nullptr ? "shown" : "failed");
    std::fflush(stdout);
    ShowWindow(window, SW_SHOWNORMAL);
    MSG message;
    while (GetMessageW(&message, nullptr, 0, 0) > 0) DispatchMessageW(&message);
}
#endif

#ifdef _WIN32
BOOL WINAPI surviveCtrlC(DWORD event) {
    if (event != CTRL_C_EVENT) return FALSE;
    mark("ctrl-c\n");
    return TRUE;
}
#endif

int run(int argc, const std::string* arguments) {
#ifdef _WIN32
    if (const char* what = variable("TESTAPP_PROBE")) return probe(what);
    const char* onCtrlC = variable("TESTAPP_ON_CTRL_C");
    if (onCtrlC != nullptr && std::strcmp(onCtrlC, "survive") == 0) SetConsoleCtrlHandler(surviveCtrlC, TRUE);
    if (const char* path = variable("TESTAPP_AS_SHORTCUT")) return startAsShortcut(path);
#endif
    mark("started\n");
#ifndef _WIN32
    const char* onTermSetting = variable("TESTAPP_ON_TERM");
    if (onTermSetting != nullptr && std::strcmp(onTermSetting, "ignore") == 0) {
        std::signal(SIGTERM, SIG_IGN);
    } else if (onTermSetting != nullptr && std::strncmp(onTermSetting, "exit:", 5) == 0) {
        ExitOnTerm = std::atoi(onTermSetting + 5);
        std::signal(SIGTERM, onTerm);
    }
    if (variable("TESTAPP_ON_INT") != nullptr) std::signal(SIGINT, onInterrupt);
#endif
    for (int i = 0; i < argc; ++i) std::printf("arg %d %s\n", i, hex(arguments[i]).c_str());
#ifdef _WIN32
    int count = 0;
    wchar_t** split = CommandLineToArgvW(GetCommandLineW(), &count);
    for (int i = 0; i < count; ++i) std::printf("shellarg %d %s\n", i, hex(utf8(split[i])).c_str());
    wchar_t cwd[4096];
    GetCurrentDirectoryW(4096, cwd);
    std::printf("cwd %s\n", utf8(cwd).c_str());
#else
    char cwd[4096];
    std::printf("cwd %s\n", getcwd(cwd, sizeof cwd) != nullptr ? cwd : "?");
#endif
    reportEnvironment();
#ifdef _WIN32
    std::printf("pid %lu\n", static_cast<unsigned long>(GetCurrentProcessId()));
    wchar_t self[4096];
    GetModuleFileNameW(nullptr, self, 4096);
    std::printf("self %s\n", utf8(self).c_str());
    if (variable("TESTAPP_STARTUP") != nullptr) reportStartup();
#else
    std::printf("pid %ld\n", static_cast<long>(getpid()));
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    self[length > 0 ? length : 0] = 0;
    std::printf("self %s\n", self);
#endif
    if (const char* text = variable("TESTAPP_STDERR")) std::fprintf(stderr, "%s\n", text);
    if (const char* name = variable("TESTAPP_HOLD")) holdOpen(name);
    if (const char* sleep = variable("TESTAPP_SPAWN_MS")) spawnSleeper(sleep);
    int verifyResult = 0;
    if (const char* list = variable("TESTAPP_VERIFY")) verifyResult = verifyFiles(list);
    if (variable("TESTAPP_STDIN") != nullptr) {
        std::string input;
        int c;
        while ((c = std::getchar()) != EOF) input += static_cast<char>(c);
        std::printf("stdin %s\n", hex(input).c_str());
    }
    std::fflush(stdout);
#ifdef _WIN32
    if (const char* path = variable("TESTAPP_WINDOW")) showWindowAndWait(path);
#endif
    if (const char* sleep = variable("TESTAPP_SLEEP_MS")) {
#ifdef _WIN32
        Sleep(std::atoi(sleep));
        if (onCtrlC != nullptr) mark("done\n");
#else
        // The whole time, however many signals are handled meanwhile.
        long milliseconds = std::atol(sleep);
        timespec left{milliseconds / 1000, (milliseconds % 1000) * 1000000};
        while (nanosleep(&left, &left) != 0 && errno == EINTR) {
        }
        if (variable("TESTAPP_ON_INT") != nullptr) mark("done\n");
#endif
    }
#ifndef _WIN32
    if (const char* signal = variable("TESTAPP_RAISE")) raise(std::atoi(signal));
#endif
    if (verifyResult != 0) return verifyResult;
    const char* code = variable("TESTAPP_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
}

std::string ownFolder() {
#ifdef _WIN32
    wchar_t self[4096];
    GetModuleFileNameW(nullptr, self, 4096);
    std::string path = utf8(self);
    for (char& c : path) if (c == '\\') c = '/';
#else
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    self[length > 0 ? length : 0] = 0;
    std::string path = self;
#endif
    return path.substr(0, path.rfind('/'));
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv) {
    std::string* arguments = new std::string[argc > 0 ? argc : 1];
    for (int i = 0; i < argc; ++i) arguments[i] = utf8(argv[i]);
    return run(argc, arguments);
}
#else
int main(int argc, char** argv) {
    std::string* arguments = new std::string[argc > 0 ? argc : 1];
    for (int i = 0; i < argc; ++i) arguments[i] = argv[i];
    return run(argc, arguments);
}
#endif
