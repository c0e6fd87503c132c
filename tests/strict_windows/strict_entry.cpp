// The test stub's entry: the launcher's, with the strict layer in place before it runs.
#include <windows.h>

#include "launcher/main.h"
#include "platform/win32/windows_layer.h"
#include "tests/strict_windows/strict_windows.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) {
    if (startedWithoutStandardHandles() && os.isWindowedImage()) dropStandardHandles();
    installStrictWindows(os, windows::BelowLongPaths);
    return launcherMain();
}
