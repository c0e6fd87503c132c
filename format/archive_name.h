// What a name inside an archive may be: the one rule that the packer applies when it writes
// names, and that every reader applies before a name becomes a path (the unpacker, the index,
// a listing). Archives are portable, so the rule is the same on every system: a name that
// some system could not place exactly where it says is refused everywhere.
//
// A name is components joined by '\'. No component is empty, "." or ".." (so no name is
// absolute and none climbs out of the folder it is placed in); none holds '/', ':', a control
// character (U+0000 to U+001F, U+007F), a character Windows refuses (< > " | ? *) or a lone
// UTF-16 surrogate; none ends in a dot or a blank, which Windows drops; none names a device
// Windows reserves (CON, PRN, AUX, NUL, COM0 to COM9, LPT0 to LPT9, COM and LPT with a
// superscript 1, 2 or 3, CONIN$, CONOUT$), in any letter case, alone or before an extension,
// blanks before the dot included ("nul.txt", "Con .log"); none is longer than the file systems
// take (kMostComponentUnits UTF-16 units for NTFS, as many UTF-8 bytes for ext4). The whole
// name holds 1 to kMostArchiveNameUnits UTF-16 units.
//
// Pure: no system calls, no memory of its own. The functions take 16-bit units of either
// type the callers hold (char16_t; wchar_t on Windows).
#pragma once

#include <cstddef>

constexpr std::size_t kMostArchiveNameUnits = 1023;
constexpr std::size_t kMostComponentUnits = 255;

// Null when the name is good; otherwise why not, in words that follow "archive name "x" ",
// e.g. "has a \"..\" component".
template <typename Unit>
const char* archiveNameProblem(const Unit* name, std::size_t length);

// How a name is shown in a message or a listing: the unit at `at` is written as the escape
// this returns ("\n", "\x1b", "\ud800" for a lone surrogate), or as itself when it returns
// null. A name from outside then cannot move the terminal's cursor or hide what it is.
template <typename Unit>
const char* archiveNameEscape(const Unit* name, std::size_t length, std::size_t at, char (&escape)[8]);

extern template const char* archiveNameProblem<char16_t>(const char16_t*, std::size_t);
extern template const char* archiveNameEscape<char16_t>(const char16_t*, std::size_t, std::size_t, char (&)[8]);
#ifdef _WIN32
extern template const char* archiveNameProblem<wchar_t>(const wchar_t*, std::size_t);
extern template const char* archiveNameEscape<wchar_t>(const wchar_t*, std::size_t, std::size_t, char (&)[8]);
#endif
