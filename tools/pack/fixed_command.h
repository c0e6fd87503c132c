// The command fixed at pack time: --arg TEXT (repeatable) puts arguments after the child's
// first and before the user's, --env NAME=VALUE (repeatable) sets variables for the child.
// Both may hold {BUILD_DIR} and the spec's placeholders (support/fixed_text.h). Checked here
// and shown by --list; the container's writer (format/attached_container.h) lays them out as
// its command part.
#pragma once

#include <string>

#include "format/attached_container.h"
#include "tools/pack/texts.h"

namespace pack {

// Each takes one option's value into texts; false after a message naming the option and
// what is wrong. A variable's name must be one a Windows environment takes (not empty, no
// '=' and no control character), not one of the launcher's own (ZORVEL_...), and not given
// twice in any letter case.
bool takeFixedArgument(const std::string& value, Texts& texts);
bool takeFixedVariable(const std::string& value, Texts& texts);

// Whether the command can be given at every start once the other texts are final (the main
// program may give the company, product and versions): the fixed arguments, with each
// placeholder at the longest value it may take and the launcher's own path before them, fit
// a command line of 32767 units, and each variable's value fits one. False after a message.
bool fixedCommandFits(const Texts& texts);

// --list's lines for the command a launcher holds, with where it came from.
void showFixedCommand(const AttachedParts& parts);

}  // namespace pack
