// The one UTF-8 / UTF-16 conversion, with both policies for text that is not well formed.
#include "platform/utf8.h"

#include <gtest/gtest.h>

namespace {

using utf8::BadBytes;
using utf8::LoneSurrogates;

// Each input goes through both policies. Replace puts in one U+FFFD per bad byte, not one per
// sequence: E2 82 at the end of the text gives two. F4 90 80 80 would decode to 0x110000, one past
// the last code point, so all four bytes are bad.
TEST(Utf8Test, BytesToUnits) {
    const struct {
        const char* name;
        std::string bytes;
        bool refused;                // under BadBytes::Refuse
        std::u16string replaced;     // under BadBytes::Replace (and under Refuse when accepted)
    } cases[] = {
        {"empty", "", false, u""},
        {"ASCII with a NUL inside", std::string("a\0b", 3), false, std::u16string(u"a\0b", 3)},
        {"two bytes", "\xC3\xA9", false, u"\u00E9"},
        {"three bytes", "\xE2\x82\xAC", false, u"\u20AC"},
        {"four bytes: a surrogate pair", "\xF0\x9F\x98\x80", false, u"\U0001F600"},
        {"the last code point", "\xF4\x8F\xBF\xBF", false, u"\U0010FFFF"},
        {"past the last code point", "\xF4\x90\x80\x80", true, u"\uFFFD\uFFFD\uFFFD\uFFFD"},
        {"lone continuation byte", "a\x80z", true, u"a\uFFFDz"},
        {"lead byte that no sequence has", "\xFF", true, u"\uFFFD"},
        {"cut short at the end", "x\xE2\x82", true, u"x\uFFFD\uFFFD"},
        {"cut short by an ASCII byte", "\xE2\x82z", true, u"\uFFFD\uFFFDz"},
        {"overlong slash", "\xC0\xAF", true, u"\uFFFD\uFFFD"},
        {"overlong NUL", "\xC0\x80", true, u"\uFFFD\uFFFD"},
        {"overlong three bytes", "\xE0\x80\xAF", true, u"\uFFFD\uFFFD\uFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", true, u"\uFFFD\uFFFD\uFFFD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // The old text must be overwritten, not added to; the empty input shows that out is
        // cleared too.
        std::u16string out = u"stale";
        EXPECT_TRUE(utf8::toUtf16(c.bytes.data(), c.bytes.size(), out, BadBytes::Replace));
        EXPECT_EQ(out, c.replaced);
        bool accepted = utf8::toUtf16(c.bytes.data(), c.bytes.size(), out, BadBytes::Refuse);
        EXPECT_EQ(accepted, !c.refused);
        // After a refusal the contents of out are not checked, so callers have no promise about
        // them.
        if (accepted) {
            EXPECT_EQ(out, c.replaced);
        }
    }
}

// Encode writes a lone surrogate as three bytes, as it would any other unit of that size: 0xD800
// becomes ED A0 80. toUtf16 does not take those bytes back: Refuse rejects them and Replace gives
// three U+FFFD.
TEST(Utf8Test, UnitsToBytes) {
    const struct {
        const char* name;
        std::u16string units;
        bool refused;         // under LoneSurrogates::Refuse
        // The literal before the letter b is split because b is a hex digit and would otherwise be
        // read as part of the escape.
        std::string encoded;  // under LoneSurrogates::Encode (and under Refuse when accepted)
    } cases[] = {
        {"empty", u"", false, ""},
        {"ASCII", u"app.exe", false, "app.exe"},
        {"two bytes", u"\u00E9", false, "\xC3\xA9"},
        {"three bytes", u"\u20AC", false, "\xE2\x82\xAC"},
        {"surrogate pair", u"\U0001F600", false, "\xF0\x9F\x98\x80"},
        {"the last code point", u"\U0010FFFF", false, "\xF4\x8F\xBF\xBF"},
        {"lone high surrogate at the end", std::u16string{u'a', 0xD800}, true, "a\xED\xA0\x80"},
        {"high surrogate before a letter", std::u16string{0xD83D, u'b'}, true, "\xED\xA0\xBD" "b"},
        {"lone low surrogate", std::u16string{0xDE00}, true, "\xED\xB8\x80"},
        {"pair in the wrong order", std::u16string{0xDE00, 0xD83D}, true, "\xED\xB8\x80\xED\xA0\xBD"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string out = "stale";
        EXPECT_TRUE(utf8::fromUtf16(c.units.data(), c.units.size(), out, LoneSurrogates::Encode));
        EXPECT_EQ(out, c.encoded);
        bool accepted = utf8::fromUtf16(c.units.data(), c.units.size(), out, LoneSurrogates::Refuse);
        EXPECT_EQ(accepted, !c.refused);
        if (accepted) {
            EXPECT_EQ(out, c.encoded);
        }
    }
}

TEST(Utf8Test, EveryCodePointGoesAndComesBack) {
    for (std::uint32_t code = 0; code <= 0x10FFFF; ++code) {
        // Surrogates are not characters by themselves, and the Refuse policy used below turns them
        // down in both directions.
        if (code >= 0xD800 && code <= 0xDFFF) continue;
        std::u16string units;
        if (code >= 0x10000) {
            // For U+1F600, taking off 0x10000 leaves 0xF600; its upper ten bits, 0x3D, give 0xD83D
            // and its lower ten, 0x200, give 0xDE00.
            units = {static_cast<char16_t>(0xD800 + ((code - 0x10000) >> 10)),
                     static_cast<char16_t>(0xDC00 + ((code - 0x10000) & 0x3FF))};
        } else {
            units = {static_cast<char16_t>(code)};
        }
        std::string bytes;
        std::u16string back;
        // ASSERT ends the test at the first code point that fails, where EXPECT could report over
        // a million.
        ASSERT_TRUE(utf8::fromUtf16(units.data(), units.size(), bytes, LoneSurrogates::Refuse)) << code;
        ASSERT_TRUE(utf8::toUtf16(bytes.data(), bytes.size(), back, BadBytes::Refuse)) << code;
        // This proves only that the two directions agree; the exact bytes are pinned by the tables
        // above.
        ASSERT_EQ(back, units) << code;
    }
}

}  // namespace
