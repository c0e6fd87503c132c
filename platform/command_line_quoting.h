// Quoting one argument so that the Windows argument splitting (CommandLineToArgvW and the C
// runtime's) gives it back unchanged. Shared by the launcher, which builds the child's
// command line, and the Linux layer, which builds the command line Windows would hold.
#pragma once

#include "platform/platform.h"

// Calls emit(unit) for each unit of the quoted form. An argument without blank, tab, line
// feed, vertical tab or double quote is emitted as it stands; an empty one as a pair of
// quotes, since nothing at all would leave no argument behind it.
template <class Emit>
void quoteArgument(const WideChar* argument, Emit emit) {
    bool needsQuotes = *argument == 0;
    for (const WideChar* unit = argument; *unit != 0; ++unit) {
        if (*unit == ' ' || *unit == '\t' || *unit == '\n' || *unit == '\v' || *unit == '"') {
            needsQuotes = true;
        }
    }
    if (!needsQuotes) {
        for (const WideChar* unit = argument; *unit != 0; ++unit) emit(*unit);
        return;
    }
    emit(WideChar('"'));
    for (const WideChar* unit = argument;;) {
        // Backslashes are literal unless a double quote follows them, or the closing one.
        int backslashes = 0;
        while (*unit == '\\') {
            ++backslashes;
            ++unit;
        }
        if (*unit == 0) {
            for (int i = 0; i < 2 * backslashes; ++i) emit(WideChar('\\'));
            break;
        }
        if (*unit == '"') {
            for (int i = 0; i < 2 * backslashes + 1; ++i) emit(WideChar('\\'));
        } else {
            for (int i = 0; i < backslashes; ++i) emit(WideChar('\\'));
        }
        emit(*unit);
        ++unit;
    }
    emit(WideChar('"'));
}
