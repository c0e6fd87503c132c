// What the launcher will not start as its child, though the system would.
#pragma once

#include "platform/platform.h"

// Ends the launcher with a message when the application is a batch or command file (.bat,
// .cmd, in any letter case) on Windows, which Windows runs as cmd.exe /c with the command
// line it is given, a line that begins with the launcher's own path, so that cmd.exe starts
// the launcher again, and that one its own; or when the application is the launcher itself.
void refuseChildThatRunsTheLauncher(const WideChar* application);
