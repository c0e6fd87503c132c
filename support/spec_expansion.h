// Expands a path template ("{CACHE_DIR}\Velmorand\{VERSION}") into a caller's buffer.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// Writes the expansion of spec at output, capacity units (terminator included). True when the
// whole spec was expanded; false when a literal unit did not fit, a name is not one of the
// known variables, or the system gave no folder or module path. The output is terminated in
// both cases. A value that does not fit ends the process.
bool expandSpec(WideChar* output, const WideChar* spec, std::size_t capacity);

// The variable that moves {CACHE_DIR} at run time: "ZORVEL_ONEFILE_CACHE_DIR".
extern const char kCacheDirVariable[];
// Whether the spec holds {CACHE_DIR} (in any letter case), which that variable moves.
bool specUsesCacheDir(const WideChar* spec);
