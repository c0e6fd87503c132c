// Bounded UTF-16 strings.
#include "support/wide_buffer.h"

#include <cstdlib>

std::size_t wideLength(const WideChar* text) {
    std::size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

void appendWideChar(WideChar* buffer, std::size_t capacity, WideChar unit) {
    std::size_t length = wideLength(buffer);
    if (length + 1 > capacity - 1) std::abort();
    buffer[length] = unit;
    buffer[length + 1] = 0;
}

void appendWide(WideChar* buffer, std::size_t capacity, const WideChar* source) {
    if (source == nullptr) std::abort();
    std::size_t length = wideLength(buffer);
    for (; *source != 0; ++source, ++length) {
        if (length + 1 > capacity - 1) std::abort();
        buffer[length] = *source;
    }
    buffer[length] = 0;
}

void copyWide(WideChar* buffer, std::size_t capacity, const WideChar* source) {
    buffer[0] = 0;
    appendWide(buffer, capacity, source);
}

void appendNarrow(WideChar* buffer, std::size_t capacity, const char* source) {
    // Byte by byte, so that no sequence of bytes can combine into one unit.
    for (; *source != 0; ++source) {
        const char single[2] = {*source, 0};
        WideChar unit[2] = {};
        if (os.mbstowcs(unit, single, 2) != 1) std::abort();
        appendWideChar(buffer, capacity, unit[0]);
    }
}

bool wideEqual(const WideChar* left, const WideChar* right) {
    while (*left != 0 && *left == *right) {
        ++left;
        ++right;
    }
    return *left == *right;
}
