// Bounded UTF-16 strings, the process environment, and the launcher's three ways of failing.
//
// A WideBuffer never grows and never truncates: a write that would not fit, terminator
// included, ends the process with abort(). Every operation takes the buffer and its capacity
// in units (terminator counted); the WideBuffer<C> overloads pass both at once.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

template <std::size_t Capacity>
struct WideBuffer {
    static constexpr std::size_t capacity = Capacity;
    WideChar text[Capacity] = {};
};

std::size_t wideLength(const WideChar* text);

void copyWide(WideChar* buffer, std::size_t capacity, const WideChar* source);
void appendWide(WideChar* buffer, std::size_t capacity, const WideChar* source);
void appendNarrow(WideChar* buffer, std::size_t capacity, const char* source);
void appendWideChar(WideChar* buffer, std::size_t capacity, WideChar unit);

template <std::size_t C>
void copyWide(WideBuffer<C>& buffer, const WideChar* source) { copyWide(buffer.text, C, source); }
template <std::size_t C>
void appendWide(WideBuffer<C>& buffer, const WideChar* source) { appendWide(buffer.text, C, source); }
template <std::size_t C>
void appendNarrow(WideBuffer<C>& buffer, const char* source) { appendNarrow(buffer.text, C, source); }
template <std::size_t C>
void appendWideChar(WideBuffer<C>& buffer, WideChar unit) { appendWideChar(buffer.text, C, unit); }

// A heap copy of the variable's value (the caller owns it), or null when the variable is
// missing, empty, longer than 32767 units, or the copy cannot be made.
WideChar* getEnvVar(const char* name);
Bool setEnvVar(const char* name, const WideChar* value);
Bool unsetEnvVar(const char* name);
// The number read as signed 32 bits, in decimal.
Bool setEnvVarNumber(const char* name, std::uint32_t number);

// "<message> ([Error <code>] <system text>)" on standard error; returns to the caller, who
// ends the process with exitAfterFailure.
void printSystemError(const char* message, Dword code);
// The temporary file being written (file null once it is closed), or none (path null). A
// failure that ends the process removes it first, so that no start leaves half a file behind.
void setUnfinishedFile(Handle file, const WideChar* path);
// Removes the unfinished file, if any, and ends the process with exit code 2.
[[noreturn]] void exitAfterFailure();
// "Error, couldn't runtime expand spec '<spec>'." on standard error, then abort().
[[noreturn]] void failSpecExpansion(const WideChar* spec);
// The message and a line feed on standard output, then exit code 2.
[[noreturn]] void exitWithMessage(const char* message);
// "<message> (<reason>)" on standard error, where a system's reason would stand, then exit
// code 2: a failure the launcher found itself, such as a name it will not place.
[[noreturn]] void exitWithReason(const char* message, const WideChar* reason);
// "Error, failed to open '<path>' for writing." on standard error, then exit code 2.
[[noreturn]] void exitWithOpenFailure(const WideChar* path);

// True when both texts have exactly the same units.
bool wideEqual(const WideChar* left, const WideChar* right);
