// The launcher's entry on Windows: a GUI-subsystem program with no window of its own.
#include <windows.h>

#include "launcher/main.h"
#include "platform/win32/run_time_calls.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    windows::restrictLibrarySearch();
    return launcherMain();
}
