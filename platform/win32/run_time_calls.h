// Calls looked up at run time instead of imported: from libraries that a start showing no
// window should not need (user32, gdi32, common controls), or that older Windows lacks.
#pragma once

#include <windows.h>

namespace windows {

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
    lookUpCall(LoadLibraryW(library), name, function);
    return function;
}

}  // namespace windows
