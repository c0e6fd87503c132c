// An 11-character base64url token that differs from one launch to the next. It only makes
// names unlikely to collide; it is not meant to be unguessable.
#pragma once

#include <cstdint>

#include "platform/platform.h"

constexpr int kRandomTokenLength = 11;

void makeRandomToken(WideChar out[kRandomTokenLength + 1]);
void drawRandomBytes(std::uint8_t bytes[8]);
// Eight steps of xorshift32 (13, 17, 5) from seed, one byte after each; seed 0 counts as 1.
void xorshiftBytes(std::uint32_t seed, std::uint8_t bytes[8]);
void encodeRandomToken(const std::uint8_t bytes[8], WideChar out[kRandomTokenLength + 1]);
