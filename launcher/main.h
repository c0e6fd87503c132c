// The launcher's whole run, from entry to exit code.
#pragma once

int launcherMain();
