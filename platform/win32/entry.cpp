// The launcher's entry on Windows: a GUI-subsystem program with no window of its own.
#include <windows.h>

#include "launcher/main.h"

int WINAPI wWinMain(HINSTANCE, HINSTANCE, PWSTR, int) { return launcherMain(); }
