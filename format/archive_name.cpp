// The archive name rule.
#include "format/archive_name.h"

#include <cstdio>

namespace {

constexpr char16_t kSeparator = u'\\';

constexpr bool isControl(char16_t unit) { return unit < 0x20 || unit == 0x7F; }
bool isHighSurrogate(char16_t unit) { return unit >= 0xD800 && unit <= 0xDBFF; }
bool isLowSurrogate(char16_t unit) { return unit >= 0xDC00 && unit <= 0xDFFF; }
bool isSurrogate(char16_t unit) { return (unit & 0xF800) == 0xD800; }

// True when the unit at `at` is half of a surrogate pair without its other half.
template <typename Unit>
bool isLoneSurrogate(const Unit* name, std::size_t length, std::size_t at) {
    auto unit = static_cast<char16_t>(name[at]);
    if (isHighSurrogate(unit)) return at + 1 == length || !isLowSurrogate(static_cast<char16_t>(name[at + 1]));
    if (isLowSurrogate(unit)) return at == 0 || !isHighSurrogate(static_cast<char16_t>(name[at - 1]));
    return false;
}

char16_t upperAscii(char16_t unit) { return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 0x20) : unit; }

// Windows takes these for devices whatever follows a dot: "nul.txt" is the device too.
constexpr const char16_t* kDeviceNames[] = {
    u"CON",  u"PRN",  u"AUX",  u"NUL",  u"CONIN$", u"CONOUT$", u"COM0", u"COM1",   u"COM2",   u"COM3",   u"COM4",
    u"COM5", u"COM6", u"COM7", u"COM8", u"COM9",   u"COM\u00B9", u"COM\u00B2", u"COM\u00B3", u"LPT0", u"LPT1",
    u"LPT2", u"LPT3", u"LPT4", u"LPT5", u"LPT6",   u"LPT7",   u"LPT8",   u"LPT9",   u"LPT\u00B9", u"LPT\u00B2",
    u"LPT\u00B3",
};

// The part before the first dot, blanks at its end left out, compared without letter case.
// Every device name has 3 to 7 units and begins with one of "ACLNP".
template <typename Unit>
bool namesADevice(const Unit* component, std::size_t length) {
    std::size_t base = 0;
    while (base < length && component[base] != '.') ++base;
    while (base > 0 && component[base - 1] == ' ') --base;
    if (base < 3 || base > 7) return false;
    char16_t first = upperAscii(static_cast<char16_t>(component[0]));
    if (first != u'A' && first != u'C' && first != u'L' && first != u'N' && first != u'P') return false;
    for (const char16_t* device : kDeviceNames) {
        std::size_t i = 0;
        while (i < base && device[i] != 0 && upperAscii(static_cast<char16_t>(component[i])) == device[i]) ++i;
        if (i == base && device[i] == 0) return true;
    }
    return false;
}

// What is wrong with an ASCII unit in a name, or null; every unit from 0x80 up is plain.
constexpr const char* asciiUnitProblem(char16_t unit) {
    if (isControl(unit)) return "holds a control character";
    if (unit == u'/') return "holds '/', a separator on Linux";
    if (unit == u':') return "holds ':', which Windows reads as a drive or a stream";
    for (char16_t refused : u"<>\"|?*") {
        if (refused != 0 && unit == refused) return "holds a character Windows refuses in names (< > \" | ? *)";
    }
    return nullptr;
}

struct AsciiUnitProblems {
    const char* of[128];
};

constexpr AsciiUnitProblems makeAsciiUnitProblems() {
    AsciiUnitProblems problems{};
    for (char16_t unit = 0; unit < 128; ++unit) problems.of[unit] = asciiUnitProblem(unit);
    return problems;
}

// Names are checked by the thousand at each start: one look-up a unit.
constexpr AsciiUnitProblems kAsciiUnitProblems = makeAsciiUnitProblems();

// The bytes a component takes in UTF-8, as ext4 and its peers count a name's length. A
// surrogate pair is one character of four bytes, two for each of its units.
template <typename Unit>
std::size_t utf8Bytes(const Unit* component, std::size_t length) {
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < length; ++i) {
        auto unit = static_cast<char16_t>(component[i]);
        bytes += unit < 0x80 ? 1 : unit < 0x800 ? 2 : isSurrogate(unit) ? 2 : 3;
    }
    return bytes;
}

template <typename Unit>
const char* componentProblem(const Unit* component, std::size_t length, std::size_t start) {
    if (length == 0) return start == 0 ? "begins with '\\', as an absolute path does" : "has an empty component";
    if (length > kMostComponentUnits) return "has a component longer than 255 UTF-16 units, which NTFS refuses";
    // Fewer than 86 units cannot reach 256 bytes: most components are not counted.
    if (length > kMostComponentUnits / 3 && utf8Bytes(component, length) > kMostComponentUnits) {
        return "has a component longer than 255 UTF-8 bytes, which ext4 refuses";
    }
    if (length == 1 && component[0] == '.') return "has a \".\" component";
    if (length == 2 && component[0] == '.' && component[1] == '.') return "has a \"..\" component";
    for (std::size_t i = 0; i < length; ++i) {
        auto unit = static_cast<char16_t>(component[i]);
        if (unit < 128 && kAsciiUnitProblems.of[unit] != nullptr) return kAsciiUnitProblems.of[unit];
    }
    char16_t last = static_cast<char16_t>(component[length - 1]);
    if (last == u'.' || last == u' ') return "has a component that ends in a dot or a blank, which Windows drops";
    if (namesADevice(component, length)) {
        return "has a component that Windows takes for a device (CON, PRN, AUX, NUL, COM1, LPT1, ...)";
    }
    return nullptr;
}

}  // namespace

template <typename Unit>
const char* archiveNameProblem(const Unit* name, std::size_t length) {
    if (length == 0) return "is empty";
    if (length > kMostArchiveNameUnits) return "is longer than 1023 UTF-16 units";
    for (std::size_t i = 0; i < length; ++i) {
        // Most units are none: the pair is looked at only for one that is.
        if (isSurrogate(static_cast<char16_t>(name[i])) && isLoneSurrogate(name, length, i)) return "holds half of a UTF-16 surrogate pair without the other half";
    }
    std::size_t start = 0;
    for (std::size_t end = 0; end <= length; ++end) {
        if (end < length && name[end] != kSeparator) continue;
        if (const char* problem = componentProblem(name + start, end - start, start)) return problem;
        start = end + 1;
    }
    return nullptr;
}

template <typename Unit>
const char* archiveNameEscape(const Unit* name, std::size_t length, std::size_t at, char (&escape)[8]) {
    auto unit = static_cast<char16_t>(name[at]);
    if (unit == u'\n') return "\\n";
    if (unit == u'\r') return "\\r";
    if (unit == u'\t') return "\\t";
    if (isControl(unit)) {
        std::snprintf(escape, sizeof escape, "\\x%02x", static_cast<unsigned>(unit));
        return escape;
    }
    if (isLoneSurrogate(name, length, at)) {
        std::snprintf(escape, sizeof escape, "\\u%04x", static_cast<unsigned>(unit));
        return escape;
    }
    return nullptr;
}

template const char* archiveNameProblem<char16_t>(const char16_t*, std::size_t);
template const char* archiveNameEscape<char16_t>(const char16_t*, std::size_t, std::size_t, char (&)[8]);
#ifdef _WIN32
template const char* archiveNameProblem<wchar_t>(const wchar_t*, std::size_t);
template const char* archiveNameEscape<wchar_t>(const wchar_t*, std::size_t, std::size_t, char (&)[8]);
#endif
