// Watches a launcher's progress window from beside it, and from inside the application it
// starts. One program, two roles:
//
//   progress_watch <title> <seconds>
//       Waits (at most <seconds>) for a shown top-level window of that title, then reports on
//       standard output, one line each: "found <left> <top> <right> <bottom>" (its frame on
//       the screen), "position <n>" whenever the bar's position (PBM_GETPOS) changes, and
//       "gone" once the window no longer exists. Exits 0 after "gone", 1 when no window came,
//       2 when it never went.
//
//   progress_watch (as the application, with PROGRESS_WATCH_REPORT=<file> set)
//       Writes to <file> whether a window of the title in PROGRESS_WATCH_TITLE exists now, as
//       the application starts ("window present" / "window absent"), and the modules the
//       launcher that started it (ZORVEL_ONEFILE_PARENT) has loaded, one "module <name>" line
//       each, in lower case.
//
//   progress_watch --message <title> <seconds> <program>
//       Starts the program as Explorer starts a windowed one: with no standard handles (none
//       given, none inherited) and no console. Waits (at most <seconds>) for a shown top-level
//       window of that title, reports "text <the message box's text>" (UTF-8), presses its OK
//       button, and once the program has ended reports "exit <its exit code>". Exits 0 then,
//       1 when no window came, 2 when the program did not end, 3 when it could not start.
#include <windows.h>
#include <commctrl.h>
#include <tlhelp32.h>

#include <cstdio>
#include <cstdlib>
#include <cwchar>
#include <cwctype>
#include <string>

namespace {

std::wstring environmentValue(const wchar_t* name) {
    wchar_t value[32768];
    DWORD length = GetEnvironmentVariableW(name, value, 32768);
    if (length == 0 || length >= 32768) return L"";
    return std::wstring(value, length);
}

std::string lowerNarrow(const wchar_t* text) {
    std::string out;
    for (; *text != 0; ++text) out += static_cast<char>(std::towlower(*text) < 0x80 ? std::towlower(*text) : '?');
    return out;
}

int reportFromInside(const std::wstring& reportPath) {
    FILE* report = _wfopen(reportPath.c_str(), L"w");
    if (report == nullptr) return 3;
    std::wstring title = environmentValue(L"PROGRESS_WATCH_TITLE");
    bool present = FindWindowW(nullptr, title.c_str()) != nullptr;
    std::fprintf(report, "window %s\n", present ? "present" : "absent");
    DWORD parent = static_cast<DWORD>(std::wcstoul(environmentValue(L"ZORVEL_ONEFILE_PARENT").c_str(), nullptr, 10));
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPMODULE, parent);
    if (snapshot != INVALID_HANDLE_VALUE) {
        MODULEENTRY32W module{};
        module.dwSize = sizeof module;
        for (BOOL more = Module32FirstW(snapshot, &module); more; more = Module32NextW(snapshot, &module)) {
            std::fprintf(report, "module %s\n", lowerNarrow(module.szModule).c_str());
        }
        CloseHandle(snapshot);
    }
    std::fclose(report);
    return 0;
}

// Found once it is shown, as a user would first see it; null when none came in time.
HWND shownWindow(const wchar_t* title, ULONGLONG deadline) {
    HWND frame = nullptr;
    while ((frame = FindWindowW(nullptr, title)) == nullptr || !IsWindowVisible(frame)) {
        if (GetTickCount64() > deadline) return nullptr;
        Sleep(10);
    }
    return frame;
}

int watch(const wchar_t* title, DWORD seconds) {
    ULONGLONG deadline = GetTickCount64() + seconds * 1000ull;
    HWND frame = shownWindow(title, deadline);
    if (frame == nullptr) return 1;
    RECT rect{};
    GetWindowRect(frame, &rect);
    std::printf("found %ld %ld %ld %ld\n", rect.left, rect.top, rect.right, rect.bottom);
    std::fflush(stdout);
    HWND bar = FindWindowExW(frame, nullptr, PROGRESS_CLASSW, nullptr);
    LRESULT shown = -1;
    while (IsWindow(frame)) {
        if (GetTickCount64() > deadline) return 2;
        if (bar != nullptr) {
            DWORD_PTR position = 0;
            // A window that has just gone answers nothing; it is not waited for.
            if (SendMessageTimeoutW(bar, PBM_GETPOS, 0, 0, SMTO_ABORTIFHUNG, 500, &position) != 0 &&
                static_cast<LRESULT>(position) != shown && IsWindow(frame)) {
                shown = static_cast<LRESULT>(position);
                std::printf("position %lld\n", static_cast<long long>(shown));
                std::fflush(stdout);
            }
        }
        Sleep(20);
    }
    std::printf("gone\n");
    std::fflush(stdout);
    return 0;
}

std::string utf8(const std::wstring& text) {
    int bytes = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<std::size_t>(bytes > 0 ? bytes : 0), '\0');
    if (bytes > 0) WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), &out[0], bytes, nullptr, nullptr);
    return out;
}

int answerMessage(const wchar_t* title, DWORD seconds, const wchar_t* program) {
    ULONGLONG deadline = GetTickCount64() + seconds * 1000ull;
    std::wstring commandLine = L"\"" + std::wstring(program) + L"\"";
    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    PROCESS_INFORMATION process{};
    if (!CreateProcessW(program, &commandLine[0], nullptr, nullptr, FALSE, DETACHED_PROCESS, nullptr, nullptr, &startup,
                        &process)) {
        std::printf("start failed %lu\n", GetLastError());
        return 3;
    }
    CloseHandle(process.hThread);
    HWND box = shownWindow(title, deadline);
    if (box == nullptr) {
        DWORD code = 0;
        if (WaitForSingleObject(process.hProcess, 0) == WAIT_OBJECT_0 && GetExitCodeProcess(process.hProcess, &code)) {
            std::printf("exit %lu\n", code);
        }
        return 1;
    }
    // A message box's text is its static control of id 0xFFFF.
    wchar_t text[8192] = L"";
    GetDlgItemTextW(box, 0xFFFF, text, 8192);
    std::printf("text %s\n", utf8(text).c_str());
    std::fflush(stdout);
    PostMessageW(box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    ULONGLONG now = GetTickCount64();
    DWORD left = now < deadline ? static_cast<DWORD>(deadline - now) : 0;
    if (WaitForSingleObject(process.hProcess, left) != WAIT_OBJECT_0) return 2;
    DWORD code = 0;
    GetExitCodeProcess(process.hProcess, &code);
    std::printf("exit %lu\n", code);
    return 0;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    std::wstring reportPath = environmentValue(L"PROGRESS_WATCH_REPORT");
    if (!reportPath.empty()) return reportFromInside(reportPath);
    if (argc == 5 && std::wcscmp(argv[1], L"--message") == 0) {
        return answerMessage(argv[2], static_cast<DWORD>(std::wcstoul(argv[3], nullptr, 10)), argv[4]);
    }
    if (argc != 3) {
        std::fprintf(stderr, "usage: progress_watch <title> <seconds>\n"
                             "       progress_watch --message <title> <seconds> <program>\n");
        return 3;
    }
    return watch(argv[1], static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
}
