// The application that the end-to-end launchers carry. It reports what it received and then
// does what its TESTAPP_ variables ask:
//   TESTAPP_EXIT=N        exit with N (default 0)
//   TESTAPP_STDIN=1       report standard input, read to its end
//   TESTAPP_SLEEP_MS=N    wait N ms before exiting
//   TESTAPP_ON_TERM=ignore | exit:N   (Linux) what SIGTERM does
//   TESTAPP_ON_INT=count  (Linux) write "int" to the mark file at each SIGINT and go on
//   TESTAPP_MARK=path     write "started" there at start, "term" on SIGTERM
//   TESTAPP_STDERR=text   write text and a line feed to standard error
//   TESTAPP_RAISE=N       (Linux) end by signal N
// Report lines: "arg <i> <hex of UTF-8>", "shellarg <i> <hex>" (Windows: CommandLineToArgvW
// of the command line), "env <NAME>=<value>" for ZORVEL_ variables, "cwd <path>", "pid <id>",
// "self <own path>", "stdin <hex>".
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#else
#include <csignal>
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

int run(int argc, const std::string* arguments) {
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
#else
    std::printf("pid %ld\n", static_cast<long>(getpid()));
    char self[4096];
    ssize_t length = readlink("/proc/self/exe", self, sizeof self - 1);
    self[length > 0 ? length : 0] = 0;
    std::printf("self %s\n", self);
#endif
    if (const char* text = variable("TESTAPP_STDERR")) std::fprintf(stderr, "%s\n", text);
    if (variable("TESTAPP_STDIN") != nullptr) {
        std::string input;
        int c;
        while ((c = std::getchar()) != EOF) input += static_cast<char>(c);
        std::printf("stdin %s\n", hex(input).c_str());
    }
    std::fflush(stdout);
    if (const char* sleep = variable("TESTAPP_SLEEP_MS")) {
#ifdef _WIN32
        Sleep(std::atoi(sleep));
#else
        usleep(static_cast<useconds_t>(std::atoi(sleep)) * 1000);
#endif
    }
#ifndef _WIN32
    if (const char* signal = variable("TESTAPP_RAISE")) raise(std::atoi(signal));
#endif
    const char* code = variable("TESTAPP_EXIT");
    return code != nullptr ? std::atoi(code) : 0;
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
