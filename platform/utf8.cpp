// One decoder and one encoder of each form; the callers' policies differ only in what they do
// with text that is not well formed.
#include "platform/utf8.h"

#include <cstdint>

namespace utf8 {
namespace {

bool isSurrogate(std::uint32_t code) { return code >= 0xD800 && code <= 0xDFFF; }
bool isHighSurrogate(std::uint32_t code) { return code >= 0xD800 && code <= 0xDBFF; }
bool isLowSurrogate(std::uint32_t code) { return code >= 0xDC00 && code <= 0xDFFF; }

// The code point whose sequence starts at bytes[0] and that sequence's length; 0 when no valid
// sequence starts there.
std::size_t decodeOne(const unsigned char* bytes, std::size_t size, std::uint32_t& code) {
    static const std::uint32_t kSmallest[] = {0, 0x80, 0x800, 0x10000};
    unsigned char lead = bytes[0];
    int extra = lead < 0x80 ? 0 : (lead >> 5) == 0x6 ? 1 : (lead >> 4) == 0xE ? 2 : (lead >> 3) == 0x1E ? 3 : -1;
    if (extra < 0 || static_cast<std::size_t>(extra) >= size) return 0;
    code = extra == 0 ? lead : lead & (0x3F >> extra);
    for (int k = 1; k <= extra; ++k) {
        if ((bytes[k] & 0xC0) != 0x80) return 0;
        code = (code << 6) | (bytes[k] & 0x3F);
    }
    if (code < kSmallest[extra] || code > 0x10FFFF || isSurrogate(code)) return 0;
    return static_cast<std::size_t>(extra) + 1;
}

void appendUtf16(std::u16string& out, std::uint32_t code) {
    if (code >= 0x10000) {
        code -= 0x10000;
        out += static_cast<char16_t>(0xD800 + (code >> 10));
        out += static_cast<char16_t>(0xDC00 + (code & 0x3FF));
    } else {
        out += static_cast<char16_t>(code);
    }
}

void appendUtf8(std::string& out, std::uint32_t code) {
    if (code < 0x80) {
        out += static_cast<char>(code);
    } else if (code < 0x800) {
        out += static_cast<char>(0xC0 | (code >> 6));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else if (code < 0x10000) {
        out += static_cast<char>(0xE0 | (code >> 12));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (code >> 18));
        out += static_cast<char>(0x80 | ((code >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (code & 0x3F));
    }
}

}  // namespace

bool toUtf16(const char* bytes, std::size_t size, std::u16string& out, BadBytes policy) {
    out.clear();
    const auto* next = reinterpret_cast<const unsigned char*>(bytes);
    const auto* end = next + size;
    while (next != end) {
        std::uint32_t code = 0;
        std::size_t length = decodeOne(next, static_cast<std::size_t>(end - next), code);
        if (length == 0) {
            if (policy == BadBytes::Refuse) return false;
            code = 0xFFFD;
            length = 1;
        }
        appendUtf16(out, code);
        next += length;
    }
    return true;
}

bool fromUtf16(const char16_t* units, std::size_t count, std::string& out, LoneSurrogates policy) {
    out.clear();
    for (std::size_t i = 0; i < count; ++i) {
        std::uint32_t code = units[i];
        if (isHighSurrogate(code) && i + 1 < count && isLowSurrogate(units[i + 1])) {
            code = 0x10000 + ((code - 0xD800) << 10) + (units[++i] - 0xDC00);
        } else if (isSurrogate(code) && policy == LoneSurrogates::Refuse) {
            return false;
        }
        appendUtf8(out, code);
    }
    return true;
}

}  // namespace utf8
