// How a command line splits into arguments on Windows, as a table of lines and what shell32's
// CommandLineToArgvW makes of them. The table is the output of tests/argv_oracle, which calls
// the system's own CommandLineToArgvW, run under Wine. On Linux the layer's splitting must give
// it; on Windows the system's call itself is held to it, so the table stays true to the real
// parser. The empty line is left out: it names the running program, whatever its path.
#include <cstdlib>
#include <string>
#include <vector>

#include "tests/recording_platform.h"

#ifdef _WIN32
#include <windows.h>
#include <shellapi.h>
#endif

namespace {

using WideString = std::basic_string<WideChar>;

struct SplitCase {
    const WideChar* line;
    std::vector<WideString> arguments;
};

// Rows as tests/argv_oracle prints them.
const SplitCase kSplitCases[] = {
    // The program name: to the first blank or tab, or between the first two quotes; backslashes and
    // quotes inside it are as they stand, and what follows its closing quote starts the next argument.
    {WIDE("p a b"), {WIDE("p"), WIDE("a"), WIDE("b")}},
    {WIDE("\"C:\\Program Files\\app.exe\" a"), {WIDE("C:\\Program Files\\app.exe"), WIDE("a")}},
    {WIDE("\"C:\\dir\\\"x a"), {WIDE("C:\\dir\\"), WIDE("x"), WIDE("a")}},
    {WIDE("C:\\a\\\\\"b c"), {WIDE("C:\\a\\\\\"b"), WIDE("c")}},
    {WIDE("\"pro\"g rest"), {WIDE("pro"), WIDE("g"), WIDE("rest")}},
    {WIDE("\"p q\"r s"), {WIDE("p q"), WIDE("r"), WIDE("s")}},
    {WIDE("p\ta"), {WIDE("p"), WIDE("a")}},
    {WIDE(" a b"), {WIDE(""), WIDE("a"), WIDE("b")}},
    {WIDE("\ta b"), {WIDE(""), WIDE("a"), WIDE("b")}},
    {WIDE("\"\" a"), {WIDE(""), WIDE("a")}},
    {WIDE("\"unterminated program"), {WIDE("unterminated program")}},
    {WIDE("p\"q r"), {WIDE("p\"q"), WIDE("r")}},
    // Backslashes: literal unless a quote follows them; 2n and a quote give n and open or close
    // quoting, 2n+1 give n and a literal quote.
    {WIDE("p a\\\\b"), {WIDE("p"), WIDE("a\\\\b")}},
    {WIDE("p a\\\"b"), {WIDE("p"), WIDE("a\"b")}},
    {WIDE("p a\\\\\"b c\""), {WIDE("p"), WIDE("a\\b c")}},
    {WIDE("p a\\\\\\\"b"), {WIDE("p"), WIDE("a\\\"b")}},
    {WIDE("p a\\\\\\\\\"b\""), {WIDE("p"), WIDE("a\\\\b")}},
    {WIDE("p \"a\\\\\""), {WIDE("p"), WIDE("a\\")}},
    {WIDE("p \"a\\\\\" b"), {WIDE("p"), WIDE("a\\"), WIDE("b")}},
    {WIDE("p \"\\\\\""), {WIDE("p"), WIDE("\\")}},
    {WIDE("p \"\\\\\\\\\\\\\""), {WIDE("p"), WIDE("\\\\\\")}},
    {WIDE("p \"a\\\""), {WIDE("p"), WIDE("a\"")}},
    {WIDE("p a\\"), {WIDE("p"), WIDE("a\\")}},
    {WIDE("p a\\\\"), {WIDE("p"), WIDE("a\\\\")}},
    {WIDE("p \\\\\\\\"), {WIDE("p"), WIDE("\\\\\\\\")}},
    {WIDE("p \\\"a\\\""), {WIDE("p"), WIDE("\"a\"")}},
    // Empty arguments: a pair of quotes is one; blanks alone make none.
    {WIDE("p \"\" \"\""), {WIDE("p"), WIDE(""), WIDE("")}},
    {WIDE("p \"\""), {WIDE("p"), WIDE("")}},
    {WIDE("p a \"\" b"), {WIDE("p"), WIDE("a"), WIDE(""), WIDE("b")}},
    {WIDE("p \"\" a"), {WIDE("p"), WIDE(""), WIDE("a")}},
    {WIDE("p \"\" \"\" \"\""), {WIDE("p"), WIDE(""), WIDE(""), WIDE("")}},
    {WIDE("p a \"\" b \"\" c"), {WIDE("p"), WIDE("a"), WIDE(""), WIDE("b"), WIDE(""), WIDE("c")}},
    {WIDE("p a \"\""), {WIDE("p"), WIDE("a"), WIDE("")}},
    {WIDE("\"\" \"\" a"), {WIDE(""), WIDE(""), WIDE("a")}},
    {WIDE("p \"\"  \"\" "), {WIDE("p"), WIDE(""), WIDE("")}},
    {WIDE("p \"\" \"x y\" \"\""), {WIDE("p"), WIDE(""), WIDE("x y"), WIDE("")}},
    {WIDE("p \"a\" \"\" \"b\""), {WIDE("p"), WIDE("a"), WIDE(""), WIDE("b")}},
    {WIDE("p a   b"), {WIDE("p"), WIDE("a"), WIDE("b")}},
    {WIDE("p a "), {WIDE("p"), WIDE("a")}},
    // Quotes in runs, inside and outside quoted parts. The third quote of a run counts as a literal
    // one and ends quoting: "" inside a quoted part does not keep it open as the C runtime's rule
    // (2008 and later) does.
    {WIDE("p \"a\"\"b\""), {WIDE("p"), WIDE("a\"b")}},
    {WIDE("p \"a\"\"b c\""), {WIDE("p"), WIDE("a\"b"), WIDE("c")}},
    {WIDE("p a\"\"b"), {WIDE("p"), WIDE("ab")}},
    {WIDE("p a\"\"b c"), {WIDE("p"), WIDE("ab"), WIDE("c")}},
    {WIDE("p a\"\"\"b"), {WIDE("p"), WIDE("a\"b")}},
    {WIDE("p \"a\"\"\"b\""), {WIDE("p"), WIDE("a\"b")}},
    {WIDE("p \"\"\"\""), {WIDE("p"), WIDE("\"")}},
    {WIDE("p \"\"\" a"), {WIDE("p"), WIDE("\""), WIDE("a")}},
    {WIDE("p \"\"\"a b\"\"\""), {WIDE("p"), WIDE("\"a"), WIDE("b\"")}},
    {WIDE("p \"\"\"\"\"\""), {WIDE("p"), WIDE("\"\"")}},
    {WIDE("p \"\"\"\"\"\"\"\""), {WIDE("p"), WIDE("\"\"")}},
    {WIDE("p \"a\\\\\"\"b\""), {WIDE("p"), WIDE("a\\\"b")}},
    {WIDE("p \" \"\" \""), {WIDE("p"), WIDE(" \""), WIDE("")}},
    {WIDE("p \"a\"b\"c d\""), {WIDE("p"), WIDE("abc d")}},
    {WIDE("p \"a\" \"b\"c"), {WIDE("p"), WIDE("a"), WIDE("bc")}},
    {WIDE("p a\"b c\"d e"), {WIDE("p"), WIDE("ab cd"), WIDE("e")}},
    {WIDE("p \"a b"), {WIDE("p"), WIDE("a b")}},
    // Tabs separate like blanks; other control units do not.
    {WIDE("p a\tb"), {WIDE("p"), WIDE("a"), WIDE("b")}},
    {WIDE("p \"a\tb\""), {WIDE("p"), WIDE("a\tb")}},
    {WIDE("p\t\"\t\""), {WIDE("p"), WIDE("\t")}},
    {WIDE("p a\vb \"c\vd\""), {WIDE("p"), WIDE("a\vb"), WIDE("c\vd")}},
    // Units beyond ASCII stand as they are, a pair of surrogates included.
    {WIDE("p \u00E9 \u00FC \u65E5\u672C"), {WIDE("p"), WIDE("\u00E9"), WIDE("\u00FC"), WIDE("\u65E5\u672C")}},
    {WIDE("p \"\u00E9\\\"\u00FC\""), {WIDE("p"), WIDE("\u00E9\"\u00FC")}},
    {WIDE("p \U0001F600 \"x\U0001F600 y\""), {WIDE("p"), WIDE("\U0001F600"), WIDE("x\U0001F600 y")}},
};

TEST(CommandLineSplit, GivesWhatWindowsGives) {
    for (const SplitCase& c : kSplitCases) {
        SCOPED_TRACE(narrow(c.line));
        int count = 0;
        // The vectors are left unreleased: the targets release them differently (LocalFree, free).
        WideChar** split = os.CommandLineToArgvW(c.line, &count);
        ASSERT_NE(split, nullptr);
        std::vector<std::string> got, expected;
        for (int i = 0; i < count; ++i) got.push_back(narrow(split[i]));
        for (const WideString& argument : c.arguments) expected.push_back(narrow(argument.c_str()));
        EXPECT_EQ(got, expected);
    }
}

#ifdef _WIN32
// The Windows layer splits with the project's own code, so that a start loads no shell32; here
// each line, and the empty one that names the program, is held to the system's own call as well.
TEST(CommandLineSplit, TheWindowsLayerGivesWhatShell32Gives) {
    std::vector<const WideChar*> lines = {WIDE("")};
    for (const SplitCase& c : kSplitCases) lines.push_back(c.line);
    for (const WideChar* line : lines) {
        SCOPED_TRACE(narrow(line));
        int count = 0, systemCount = 0;
        WideChar** split = os.CommandLineToArgvW(line, &count);
        WideChar** system = CommandLineToArgvW(line, &systemCount);
        ASSERT_NE(split, nullptr);
        ASSERT_NE(system, nullptr);
        std::vector<std::string> got, expected;
        for (int i = 0; i < count; ++i) got.push_back(narrow(split[i]));
        for (int i = 0; i < systemCount; ++i) expected.push_back(narrow(system[i]));
        EXPECT_EQ(got, expected);
        std::free(split);
        LocalFree(system);
    }
}
#endif

}  // namespace
