// Libraries loaded from System32 only, and calls looked up in them at run time instead of
// imported.
//
// A launcher often lies in a Downloads folder beside files nobody chose, and Windows looks in a
// program's own folder first for every library that is not one of its KnownDLLs. So the image
// imports nothing but kernel32 and the C runtime (KnownDLLs that need nothing else), the first
// thing the entry does is restrictLibrarySearch, and every other library comes from here:
// advapi32 and shell32 as well as user32, gdi32 and the common controls, which a start that
// shows no window does not load at all.
#pragma once

#include <windows.h>

#include <cwchar>
#include <initializer_list>

namespace windows {

// Whether the loader takes LOAD_LIBRARY_SEARCH_* flags: Windows 8 and later, and Windows 7 with
// KB2533623. Set once by restrictLibrarySearch.
inline bool& librarySearchFlagsWork() {
    static bool works = false;
    return works;
}

// Makes System32 the only folder that any library loaded later, by anyone in the process, is
// searched in: the launcher's own folder and the current directory are left out, for the
// libraries the system loads on the launcher's behalf as well (uxtheme beside a message box).
// The first call of the entry, before anything could load a library.
inline void restrictLibrarySearch() {
    using SetDefaultDirectories = BOOL(WINAPI*)(DWORD);
    auto set = reinterpret_cast<SetDefaultDirectories>(reinterpret_cast<void (*)()>(
        GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "SetDefaultDllDirectories")));
    librarySearchFlagsWork() = set != nullptr && set(LOAD_LIBRARY_SEARCH_SYSTEM32) != FALSE;
}

// A system library by its bare name ("user32.dll"), from System32 and nowhere else; null when
// it cannot be loaded. Where the loader lacks the search flags, the library is named by its full
// path and its own imports are searched from System32 on.
inline HMODULE loadSystemLibrary(const wchar_t* name) {
    if (librarySearchFlagsWork()) return LoadLibraryExW(name, nullptr, LOAD_LIBRARY_SEARCH_SYSTEM32);
    wchar_t path[MAX_PATH];
    UINT length = GetSystemDirectoryW(path, MAX_PATH);
    std::size_t nameLength = wcslen(name);
    if (length == 0 || length + 1 + nameLength >= MAX_PATH) return nullptr;
    path[length] = L'\\';
    wcscpy(path + length + 1, name);
    return LoadLibraryExW(path, nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

// Before the first window (a message box, the progress window): the libraries that user32 and
// the theme load on their own when a window is shown, loaded from System32 here. Windows
// searches for those as for any other load; Wine searches for a library that its own libraries
// import late (msimg32, for the theme) in the program's folder first, whatever the process asked
// for, but never for one that is already loaded.
inline void loadWindowingLibraries() {
    static const bool loaded = [] {
        for (const wchar_t* name : {L"uxtheme.dll", L"msimg32.dll"}) loadSystemLibrary(name);
        return true;
    }();
    (void)loaded;
}

// Sets function to the library's export of that name, or to null; says whether it was found.
template <class Function>
bool lookUpCall(HMODULE library, const char* name, Function& function) {
    FARPROC found = library != nullptr ? GetProcAddress(library, name) : nullptr;
    function = reinterpret_cast<Function>(reinterpret_cast<void (*)()>(found));
    return function != nullptr;
}

// The export of a system library, which is loaded if it is not yet in the process (if it is,
// that costs only its reference count); null where either is missing.
template <class Function>
Function systemCall(const wchar_t* library, const char* name) {
    Function function;
    lookUpCall(loadSystemLibrary(library), name, function);
    return function;
}

}  // namespace windows
