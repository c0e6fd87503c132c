// Splitting a Windows command line into arguments as CommandLineToArgvW does, without shell32:
// the Linux layer stands in for the call with it, and the Windows layer uses it so that a
// start showing no window loads no shell32 (and with it user32 and gdi32). Held to the
// system's own call by tests/command_line_split_test.cpp.
#pragma once

#include <string>
#include <vector>

#include "platform/platform.h"

// The arguments of a non-empty line; the first is the program name.
std::vector<std::basic_string<WideChar>> splitCommandLine(const WideChar* line);

// Arguments laid out as CommandLineToArgvW returns them: one block from malloc (pointers, then
// texts; the vector ends in a null pointer; freed with free). Null when there is no memory.
WideChar** argumentVector(const std::vector<std::basic_string<WideChar>>& arguments);

// What CommandLineToArgvW returns for a line, as argumentVector lays it out, with the number of
// arguments in count. An empty line names the running program. Null on failure, with the reason in error.
WideChar** argumentVectorOf(const WideChar* line, int* count, Dword* error);
