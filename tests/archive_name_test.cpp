// The archive name rule, one case for each way a name can break it, and the edges that pass.
#include "format/archive_name.h"

#include <gtest/gtest.h>

#include <string>

#include "platform/platform.h"
#include "tests/archive_name_cases.h"

namespace {

// A name of `units` units in components of `component` units each (the last may be shorter).
std::u16string longName(std::size_t units, std::size_t component) {
    std::u16string name(units, u'n');
    for (std::size_t at = component; at < units; at += component + 1) name[at] = u'\\';
    return name;
}

// Every name the launcher holds the archive to, in the form the core holds it (wchar_t on
// Windows) as well as the packer's.
const char* problemOf(const std::u16string& name) {
    std::basic_string<WideChar> wide(name.begin(), name.end());
    const char* core = archiveNameProblem(wide.data(), wide.size());
    const char* packer = archiveNameProblem(name.data(), name.size());
    EXPECT_EQ(core == nullptr, packer == nullptr) << "the two unit types disagree";
    return packer;
}

}  // namespace

const std::vector<NameCase>& badArchiveNames() {
    static const std::vector<NameCase> names = {
    {"empty", u""},
    {"absolute", u"\\etc\\passwd"},
    {"empty component", u"sub\\\\a"},
    {"ends in a separator", u"sub\\"},
    {"dot component", u"sub\\.\\a"},
    {"climbs out", u"..\\escape.txt"},
    {"climbs out from below", u"sub\\..\\..\\escape2.txt"},
    {"drive", u"C:\\a"},
    {"stream", u"a:stream"},
    {"slash", u"../escape.txt"},
    {"control character", u"a\x1b[2Jb"},
    {"line feed", u"a\nb"},
    {"delete", u"a\x7f"},
    {"less than", u"a<b"},
    {"greater than", u"a>b"},
    {"quote", u"a\"b"},
    {"bar", u"a|b"},
    {"question mark", u"a?b"},
    {"star", u"a*b"},
    {"trailing dot", u"a."},
    {"trailing blank", u"a "},
    {"trailing dot of a folder", u"sub.\\a"},
    {"only dots", u"..."},
    {"device", u"CON"},
    {"device in lower case", u"nul"},
    {"device with an extension", u"nul.txt"},
    {"device with blanks before the dot", u"Con .log"},
    {"device as a folder", u"sub\\aux\\a"},
    {"printer", u"PRN"},
    {"serial port 0", u"COM0"},
    {"serial port 9", u"com9.dll"},
    {"parallel port", u"LPT1"},
    {"superscript serial port", u"COM\u00B9"},
    {"superscript parallel port", u"lpt\u00B3.txt"},
    {"console input", u"CONIN$"},
    {"console output", u"conout$.x"},
    {"1024 units", longName(1024, 200)},
    {"a component of 256 units", u"sub\\" + std::u16string(256, u'n')},
    {"a component of 300 UTF-8 bytes", std::u16string(100, u'\u00E9') + u"\\" + std::u16string(150, u'\u00E9')},
    {"a component of 256 UTF-8 bytes in three-byte letters", std::u16string(85, u'\u6F22') + u"x"},
    {"a component of 256 UTF-8 bytes in surrogate pairs", [] {
         std::u16string name;
         for (int i = 0; i < 64; ++i) name += u"\xD83D\xDE00";
         return name;
     }()},
    {"lone high surrogate", u"a\xD800"},
    {"lone low surrogate", u"\xDC00" u"a"},
    {"surrogates in the wrong order", u"\xDC00\xD800"},
    };
    return names;
}

const std::vector<NameCase>& goodArchiveNames() {
    static const std::vector<NameCase> names = {
    {"one letter", u"a"},
    {"in a folder", u"sub\\a.dll"},
    {"dots inside", u"a.b.c"},
    {"longer than a device", u"CONSOLE"},
    {"device name inside", u"xcon"},
    {"a device name's start with more after the dot", u"con2.txt"},
    {"COM10 is no device", u"COM10"},
    {"LPT with a plain digit and more", u"LPT12"},
    {"leading dot", u".a"},
    {"two leading dots", u"..a"},
    {"leading blank", u" a"},
    {"blank inside", u"a b"},
    {"1023 units", longName(1023, 255)},
    {"a component of 255 units", std::u16string(255, u'n')},
    {"a component of 255 UTF-8 bytes", std::u16string(85, u'\u6F22')},
    {"a component of 254 UTF-8 bytes, a two-byte letter last", std::u16string(252, u'n') + u"\u00E9"},
    {"a component of 252 UTF-8 bytes in surrogate pairs", [] {
         std::u16string name;
         for (int i = 0; i < 63; ++i) name += u"\xD83D\xDE00";
         return name;
     }()},
    {"surrogate pair", u"\xD83D\xDE00.txt"},
    {"beyond ASCII", u"caf\u00E9\\\u6F22\u5B57"},
    {"dollar", u"$a$"},
    };
    return names;
}

TEST(ArchiveName, RefusesEachWayOfBreakingTheRule) {
    for (const NameCase& c : badArchiveNames()) {
        const char* problem = problemOf(c.name);
        ASSERT_NE(problem, nullptr) << c.what;
        EXPECT_NE(problem[0], 0) << c.what;
    }
}

TEST(ArchiveName, TakesTheEdgesThatAreGood) {
    for (const NameCase& c : goodArchiveNames()) {
        const char* problem = problemOf(c.name);
        EXPECT_EQ(problem, nullptr) << c.what << ": " << problem;
    }
}

TEST(ArchiveName, ReasonsSayWhatIsWrong) {
    EXPECT_STREQ(problemOf(u"sub\\..\\x"), "has a \"..\" component");
    EXPECT_STREQ(problemOf(u"\\x"), "begins with '\\', as an absolute path does");
    EXPECT_STREQ(problemOf(longName(1024, 200)), "is longer than 1023 UTF-16 units");
    EXPECT_STREQ(problemOf(std::u16string(256, u'n')), "has a component longer than 255 UTF-16 units, which NTFS refuses");
    EXPECT_STREQ(problemOf(std::u16string(150, u'\u00E9')), "has a component longer than 255 UTF-8 bytes, which ext4 refuses");
}

TEST(ArchiveName, EscapesWhatATerminalWouldActOn) {
    const std::u16string name = u"a\n\x1b\t\xD800\xD83D\xDE00z";
    std::string shown;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char escape[8];
        const char* escaped = archiveNameEscape(name.data(), name.size(), i, escape);
        shown += escaped != nullptr ? std::string(escaped) : std::string(1, name[i] < 0x80 ? char(name[i]) : '?');
    }
    EXPECT_EQ(shown, "a\\n\\x1b\\t\\ud800??z");
}
