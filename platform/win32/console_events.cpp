// Console control events on Windows: the system calls the handler on a thread of its own.
#include "platform/win32/windows_layer.h"

#include <windows.h>

#include <cstdio>
#include <cstdlib>
#include <cwctype>
#include <string>

namespace windows {

ConsoleControlHandler registeredHandler;
BOOL WINAPI forwardConsoleControl(DWORD event) { return registeredHandler(event); }
Bool setConsoleCtrlHandler(ConsoleControlHandler handler, Bool add) {
    registeredHandler = handler;
    return SetConsoleCtrlHandler(forwardConsoleControl, add);
}

}  // namespace windows
