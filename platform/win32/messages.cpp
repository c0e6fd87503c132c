// Failure messages a user can see, on Windows: what a standard handle is, a console's own
// writing of UTF-16, the message box, and the system's texts widened.
//
// user32 is loaded when the first box is shown, as the progress window loads it: a launcher
// that fails in no window, or does not fail, loads nothing it does not import already.
#include <windows.h>

#include "platform/platform.h"
#include "platform/win32/run_time_calls.h"

namespace windows {

Dword getFileType(Handle file) { return GetFileType(file); }

Bool writeConsole(Handle console, const WideChar* text, Dword count, Dword* written, void* reserved) {
    DWORD units = 0;
    BOOL ok = WriteConsoleW(console, text, count, &units, reserved);
    if (written != nullptr) *written = units;
    return ok;
}

int messageBox(Handle window, const WideChar* text, const WideChar* caption, Dword type) {
    using MessageBoxCall = int(WINAPI*)(HWND, LPCWSTR, LPCWSTR, UINT);
    static const auto show = systemCall<MessageBoxCall>(L"user32.dll", "MessageBoxW");
    if (show == nullptr) return 0;
    loadWindowingLibraries();
    return show(static_cast<HWND>(window), text, caption, type);
}

int multiByteToWideChar(Dword codePage, Dword flags, const char* bytes, int count, WideChar* out, int outCount) {
    return MultiByteToWideChar(codePage, flags, bytes, count, out, outCount);
}

}  // namespace windows
