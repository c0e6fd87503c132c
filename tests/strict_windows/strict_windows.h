// A stricter Windows for the tests: wrappers over entries of the operation table that do what
// Windows does where Wine lets more through. Only the test stub (zorvel-stub-strict) and the
// unit tests link it; the stub that ships never does.
//
// Each rule keeps the entries it found and puts its wrappers over them, so a later rule may
// wrap an entry an earlier one wrapped. A new rule is a namespace with an install function and
// a line in the list in strict_windows.cpp.
#pragma once

#include <cstddef>

#include "platform/platform.h"

// Puts every rule's wrappers over the entries of table (the process's `os` in the stub), except
// that the rule for long paths goes over system: the entries below the Windows layer's
// conversion of paths (windows::BelowLongPaths in the stub), where the paths are those the
// system is given. The same table for both puts every rule over it.
void installStrictWindows(PlatformOperations& table, PlatformOperations& system);
inline void installStrictWindows(PlatformOperations& table) { installStrictWindows(table, table); }

// The longest path, terminator included, that a file call takes in the usual form, and the
// longest for a new folder (room is left for a name of 8.3 form below it). Windows without the
// long-path setting (the default) holds both; the form `\\?\` is exempt.
constexpr std::size_t kStrictMaxPath = 260;
constexpr std::size_t kStrictMaxDirectoryPath = 248;

// Whether Windows refuses path for a limit of that many units, terminator included: its full
// path (a relative one is made full first) does not fit and it is not in the `\\?\` form.
bool pathPassesLimit(const WideChar* path, std::size_t limit);

// What the layer does instead of showing a message box, which would keep a scenario waiting:
// appends the caption, a tab, the text and a line feed, in UTF-8, to the file that
// ZORVEL_STRICT_MESSAGE_BOXES names (nothing when it names none), and answers as if OK was
// pressed. The signature is MessageBoxW's.
int recordMessageBox(Handle window, const WideChar* text, const WideChar* caption, Dword type);

// Whether the test asks for a start such as a double click gives a windowed program: with no
// standard handles at all (ZORVEL_STRICT_NO_STANDARD_HANDLES=1).
bool startedWithoutStandardHandles();

// Makes the process as a windowed program started without handles is: GetStdHandle gives
// null for all three, and the C runtime's streams write nowhere.
void dropStandardHandles();
