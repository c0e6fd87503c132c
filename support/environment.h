// The process environment, by narrow names: the launcher's variables are all ASCII.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// A heap copy of the variable's value (the caller owns it), or null when the variable is
// missing, empty, longer than 32767 units, or the copy cannot be made.
WideChar* getEnvVar(const char* name);
Bool setEnvVar(const char* name, const WideChar* value);
Bool unsetEnvVar(const char* name);
// The number read as signed 32 bits, in decimal.
Bool setEnvVarNumber(const char* name, std::uint32_t number);
