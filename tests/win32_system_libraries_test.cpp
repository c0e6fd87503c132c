// What the Windows layer takes from the system without importing it: libraries from System32
// only, whether or not the loader takes search flags; and the user's profile and local
// application data without shell32, from USERPROFILE and the shell folder settings, or from
// shell32 whenever those are missing or not in the form of shell32's answer. Either way the
// answer must be shell32's own, which the test binary imports as the oracle. (Shell folder
// settings that are broken are tried in tests/e2e/hostile.py, in a Wine prefix of its own.)
#include <windows.h>
#include <shlobj.h>

#include <cwchar>
#include <string>

#include <gtest/gtest.h>

#include "platform/win32/run_time_calls.h"
#include "tests/recording_platform.h"

namespace {

TEST(Win32SystemLibraries, ComeFromSystem32WithSearchFlagsOrByFullPath) {
    wchar_t system[MAX_PATH];
    UINT length = GetSystemDirectoryW(system, MAX_PATH);
    ASSERT_GT(length, 0u);
    bool flagsWork = windows::librarySearchFlagsWork();
    for (bool withFlags : {true, false}) {
        SCOPED_TRACE(withFlags ? "search flags" : "full path");
        windows::librarySearchFlagsWork() = withFlags;
        for (const wchar_t* name : {L"version.dll", L"msimg32.dll", L"user32.dll"}) {
            HMODULE library = windows::loadSystemLibrary(name);
            ASSERT_NE(library, nullptr) << narrow(name);
            wchar_t path[MAX_PATH];
            ASSERT_GT(GetModuleFileNameW(library, path, MAX_PATH), 0u);
            EXPECT_EQ(_wcsnicmp(path, system, length), 0) << narrow(path);
            EXPECT_EQ(path[length], L'\\') << narrow(path);
        }
        EXPECT_EQ(windows::loadSystemLibrary(L"no-such-library.dll"), nullptr);
    }
    windows::librarySearchFlagsWork() = flagsWork;
}

struct FolderCase {
    const char* what;
    // The variable's value for the case; null: as the session set it; empty: unset. "{REAL}"
    // stands for shell32's answer. LOCALAPPDATA is not read at all: shell32 goes by the
    // settings, which a stale or changed variable must not override.
    const wchar_t* value;
};

const FolderCase kFolderCases[] = {
    {"as set at log-on", nullptr},
    {"unset", L""},
    {"relative", L"AppData\\Local"},
    {"with a trailing separator", L"{REAL}\\"},
    {"with forward slashes", L"{REAL}/."},
    {"with a dot component", L"{REAL}\\."},
    {"with an unexpanded variable", L"%USERPROFILE%\\AppData\\Local"},
    {"naming no folder", L"{REAL}\\no-such-folder-here"},
    {"naming a file", L"C:\\windows\\system32\\kernel32.dll"},
    {"drive-relative", L"C:users"},
};

std::wstring systemAnswer(int folder) {
    wchar_t path[MAX_PATH];
    if (SHGetFolderPathW(nullptr, folder, nullptr, SHGFP_TYPE_CURRENT, path) != S_OK) return L"(failed)";
    return path;
}

std::wstring layerAnswer(int folder) {
    WideChar path[MAX_PATH];
    if (os.SHGetFolderPathW(nullptr, folder, nullptr, win::kShgfpTypeCurrent, path) != win::kSOk) return L"(failed)";
    return path;
}

TEST(Win32SystemFolders, AreWhatShell32Gives) {
    const struct {
        int folder;
        const wchar_t* variable;
    } folders[] = {{CSIDL_LOCAL_APPDATA, L"LOCALAPPDATA"}, {CSIDL_PROFILE, L"USERPROFILE"}};
    for (const auto& folder : folders) {
        std::wstring real = systemAnswer(folder.folder);
        ASSERT_NE(real, L"(failed)");
        wchar_t saved[MAX_PATH];
        DWORD savedLength = GetEnvironmentVariableW(folder.variable, saved, MAX_PATH);
        for (const FolderCase& c : kFolderCases) {
            SCOPED_TRACE(narrow(folder.variable) + " " + c.what);
            if (c.value != nullptr) {
                std::wstring value = c.value;
                std::size_t at = value.find(L"{REAL}");
                if (at != std::wstring::npos) value.replace(at, 6, real);
                SetEnvironmentVariableW(folder.variable, value.empty() ? nullptr : value.c_str());
            }
            EXPECT_EQ(narrow(layerAnswer(folder.folder).c_str()), narrow(real.c_str()));
            SetEnvironmentVariableW(folder.variable, savedLength > 0 ? saved : nullptr);
        }
    }
}

}  // namespace
