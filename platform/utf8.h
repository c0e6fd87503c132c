// UTF-8 and UTF-16, converted by hand: no system call, the same result on every host. The
// Linux layer meets the system's names here, and the packer its arguments and texts.
#pragma once

#include <cstddef>
#include <string>

namespace utf8 {

// What becomes of bytes that are not UTF-8 (overlong forms, surrogates, values past U+10FFFF,
// sequences cut short). Refuse: the conversion fails. Replace: each byte that starts no
// valid sequence becomes U+FFFD, as a Windows program sees such a name.
enum class BadBytes { Refuse, Replace };
// What becomes of a surrogate without its partner. Refuse: the conversion fails, since no
// UTF-8 name can hold one. Encode: it is written as three bytes of its own, for text that is
// only shown.
enum class LoneSurrogates { Refuse, Encode };

// Both replace out's contents; false when the policy refuses (out then holds what came before).
bool toUtf16(const char* bytes, std::size_t size, std::u16string& out, BadBytes policy);
bool fromUtf16(const char16_t* units, std::size_t count, std::string& out, LoneSurrogates policy);

}  // namespace utf8
