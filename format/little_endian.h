// Numbers as the archive, its index and the container store them: little-endian, 1 to 8 bytes,
// at any alignment.
#pragma once

#include <cstdint>

inline std::uint64_t readLittleEndian(const unsigned char* bytes, int width) {
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

inline void putLittleEndian(unsigned char* bytes, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[i] = static_cast<unsigned char>(value >> (8 * i));
}
