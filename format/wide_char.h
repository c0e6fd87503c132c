// The 16-bit unit that names and texts are held in: the launcher's core, its formats and the
// packer's readers of them share it. On Windows it is wchar_t, on Linux char16_t; WIDE("x")
// writes a literal of the right type.
#pragma once

#ifdef _WIN32
using WideChar = wchar_t;
#define WIDE(text) L##text
#else
using WideChar = char16_t;
#define WIDE(text) u##text
#endif
