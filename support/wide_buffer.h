// Bounded UTF-16 strings.
//
// A WideBuffer never grows and never truncates: a write that would not fit, terminator
// included, ends the process with abort(). Every operation takes the buffer and its capacity
// in units (terminator counted); the WideBuffer<C> overloads pass both at once.
#pragma once

#include <cstddef>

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

// True when both texts have exactly the same units.
bool wideEqual(const WideChar* left, const WideChar* right);
