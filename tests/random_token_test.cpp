// The random token: the generator's fixed vectors and base64url against an independent
// encoder.
#include "support/random_token.h"

#include <string>

#include "tests/recording_platform.h"

namespace {

// Plain base64 of whole 3-byte groups, then the URL alphabet and no padding.
std::string referenceBase64Url(const std::uint8_t* bytes, int count) {
    static const char standard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (int i = 0; i < count; i += 3) {
        unsigned group = bytes[i] << 16 | (i + 1 < count ? bytes[i + 1] << 8 : 0) | (i + 2 < count ? bytes[i + 2] : 0);
        int chars = i + 2 < count ? 4 : i + 1 < count ? 3 : 2;
        for (int k = 0; k < chars; ++k) out += standard[(group >> (18 - 6 * k)) & 63];
    }
    for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
    return out;
}

TEST(RandomToken, SeedZeroBehavesAsSeedOne) {
    const std::uint8_t expected[8] = {0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2};
    for (std::uint32_t seed : {0u, 1u}) {
        std::uint8_t bytes[8];
        xorshiftBytes(seed, bytes);
        EXPECT_EQ(std::string(bytes, bytes + 8), std::string(expected, expected + 8)) << "seed " << seed;
    }
}

TEST(RandomToken, EncodesAsBase64UrlWithoutPadding) {
    const std::uint8_t cases[][8] = {
        {0, 0, 0, 0, 0, 0, 0, 0},
        {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF},
        {0x21, 0x01, 0xC5, 0x4F, 0xD1, 0xD0, 0x1A, 0xB2},
        {0xFB, 0xEF, 0xBE, 0xFB, 0xEF, 0xBE, 0x3E, 0x3F},
        {1, 2, 3, 4, 5, 6, 7, 8},
    };
    for (const auto& bytes : cases) {
        WideChar token[kRandomTokenLength + 1];
        encodeRandomToken(bytes, token);
        EXPECT_EQ(narrow(token), referenceBase64Url(bytes, 8));
    }
    WideChar token[kRandomTokenLength + 1];
    encodeRandomToken(cases[0], token);
    EXPECT_EQ(narrow(token), "AAAAAAAAAAA");
    encodeRandomToken(cases[1], token);
    EXPECT_EQ(narrow(token), "__________8");
}

TEST(RandomToken, EveryTokenHasElevenUnitsOfTheAlphabet) {
    const std::string alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
    for (int i = 0; i < 200; ++i) {
        WideChar token[kRandomTokenLength + 1];
        makeRandomToken(token);
        std::string text = narrow(token);
        ASSERT_EQ(text.size(), 11u);
        for (char c : text) ASSERT_NE(alphabet.find(c), std::string::npos) << text;
        EXPECT_EQ(alphabet.find(text.back()) % 4, 0u) << text;
    }
}

}  // namespace
