// The system's reason for a failure, in words.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// "[Error <code>] <system text>", as printSystemError words a reason, appended to a buffer.
void appendSystemReason(WideChar* line, std::size_t capacity, Dword code);
