// The random token: xorshift32 seeded from the performance counter, a stack address and the
// process id, written as base64url without padding.
#include "support/random_token.h"

void xorshiftBytes(std::uint32_t seed, std::uint8_t bytes[8]) {
    std::uint32_t x = seed == 0 ? 1 : seed;  // 0 is a fixed point of xorshift
    for (int i = 0; i < 8; ++i) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        bytes[i] = static_cast<std::uint8_t>(x);
    }
}

void drawRandomBytes(std::uint8_t bytes[8]) {
    std::int64_t counter = 0;
    os.QueryPerformanceCounter(&counter);
    // The counter's own address moves with the stack's placement from run to run.
    std::uint64_t mixed = static_cast<std::uint64_t>(counter) ^
                          static_cast<std::uint64_t>(reinterpret_cast<std::uintptr_t>(&counter));
    std::uint32_t seed = os.GetCurrentProcessId() ^ static_cast<std::uint32_t>(mixed) ^
                         static_cast<std::uint32_t>(mixed >> 32);
    xorshiftBytes(seed, bytes);
}

void encodeRandomToken(const std::uint8_t bytes[8], WideChar out[kRandomTokenLength + 1]) {
    static const char alphabet[] =
        "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    // 64 bits cut into 6-bit groups from the most significant end; the last group has 4 bits
    // of data and two zero bits on the right.
    std::uint64_t bits = 0;
    for (int i = 0; i < 8; ++i) bits = (bits << 8) | bytes[i];
    for (int i = 0; i < 10; ++i) out[i] = static_cast<WideChar>(alphabet[(bits >> (58 - 6 * i)) & 0x3F]);
    out[10] = static_cast<WideChar>(alphabet[(bits & 0x0F) << 2]);
    out[11] = 0;
}

void makeRandomToken(WideChar out[kRandomTokenLength + 1]) {
    std::uint8_t bytes[8];
    drawRandomBytes(bytes);
    encodeRandomToken(bytes, out);
}
