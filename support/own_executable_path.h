// The launcher's own executable path and its directory, read from the system once.
#pragma once

#include "platform/platform.h"

// The path as the system reports it, cut to 4096 units; empty when the system gave none
// (a later call asks again).
const WideChar* getOwnExecutablePath();
// The path cut at its last separator, the separator dropped; a path without one stays whole.
// The result is overwritten by the next call.
const WideChar* getDirectoryPart(const WideChar* path);
// The same path by a separate request, cut to 4095 units; aborts when the system gives none.
const WideChar* getModuleFileName();
