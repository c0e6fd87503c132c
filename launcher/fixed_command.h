// The command fixed at pack time (--arg, --env): arguments the child gets after its first and
// before the user's, and variables set for it, their placeholders (support/fixed_text.h)
// expanded with buildFolder as {BUILD_DIR}.
#pragma once

#include "platform/platform.h"

// Sets each fixed variable in the launcher's environment, which the child inherits; a value
// the caller's environment held is replaced.
void setFixedVariables(const WideChar* buildFolder);

// The child's arguments: the first of arguments (the launcher's path), the fixed ones, then
// the caller's others, with count updated. Without fixed arguments, arguments itself;
// otherwise a vector from the heap, never released (the process ends soon after).
WideChar** withFixedArguments(WideChar** arguments, int& count, const WideChar* buildFolder);
