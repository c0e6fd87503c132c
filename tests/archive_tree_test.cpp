// The archive's whole-tree rule: a table of archives, each with the verdict under both ways of
// comparing names and the name the verdict is about.
#include "format/archive_tree.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// The offender is a position in the list of names, and means something only when there is a
// problem.
struct Verdict {
    const char* problem;  // null when the names keep the rule
    std::size_t offender;
};

// The tree entries point into the strings of `bytes`, so both must live together and `bytes` must
// not grow or change once the entries are made. Moving the whole is fine, as the strings stay
// where they are; a copy's entries would still point into the original.
struct Names {
    std::vector<std::string> bytes;
    std::vector<TreeName> tree;
};

Names treeNames(const std::vector<std::u16string>& names) {
    // All strings are made up front: adding them one by one could move the earlier ones and leave
    // their entries dangling.
    Names held{std::vector<std::string>(names.size()), {}};
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (char16_t unit : names[i]) {
            // Low byte first, so u'a' becomes 61 00.
            held.bytes[i] += static_cast<char>(unit & 0xFF);
            held.bytes[i] += static_cast<char>(unit >> 8);
        }
        // Added only once the string is complete, as appending may move its bytes. The length
        // counts UTF-16 units, half the number of bytes.
        held.tree.push_back(
            {reinterpret_cast<const unsigned char*>(held.bytes[i].data()), static_cast<std::uint32_t>(names[i].size())});
    }
    return held;
}

// The names added one at a time, as the unpacker reads them: the position of the first one
// refused and why, or null.
Verdict firstRefused(const std::vector<std::u16string>& names, bool caseless) {
    Names held = treeNames(names);
    // Carries the names taken so far from one call to the next, so all calls must share it.
    std::vector<std::uint32_t> sorted(names.size() + 1);
    for (std::uint32_t i = 0; i < names.size(); ++i) {
        // Names come in list order: at step i, i names have been taken and name i is the new one.
        if (const char* problem = archiveTreeAdd(held.tree.data(), sorted.data(), i, i, caseless)) return {problem, i};
    }
    return {nullptr, 0};
}

Verdict verdictOf(const std::vector<std::u16string>& names, bool caseless) {
    Names held = treeNames(names);
    // Working space for the check, two slots for each name.
    std::vector<std::uint32_t> order(2 * names.size());
    // No case in the table expects 99, so a check that reports a problem without setting the
    // offender fails the comparison.
    std::uint32_t offender = 99;
    const char* problem = archiveTreeProblem(held.tree.data(), static_cast<std::uint32_t>(held.tree.size()), caseless,
                                             order.data(), offender);
    return {problem, offender};
}

constexpr const char* kTwice = "is in the archive twice";
constexpr const char* kTwiceCaseless = "is in the archive twice (letter case aside, as Windows compares names)";
constexpr const char* kFileAndFolder = "is a file, and another entry needs a folder of that name";
// Met only when names are taken one at a time and the file came first; the whole-archive check
// blames the file instead, whichever came first.
constexpr const char* kFolderAndFile = "needs a folder where another entry is a file";

struct TreeCase {
    const char* what;
    std::vector<std::u16string> names;
    Verdict exact;     // as Linux compares names
    Verdict caseless;  // as Windows does
};

const std::vector<TreeCase>& treeCases() {
    // For a name given twice the offender is the later one; for a file that is also a folder it is
    // the file, before or after the entry below it. Folders that differ only in case may stand
    // side by side, as long as no full names collide. In "names between the file and its folder",
    // blank, '!' and '.' all come before '\' in code order, so a plain sort parts "a" from "a\b"
    // and comparing neighbours alone would miss the conflict.
    static const std::vector<TreeCase> cases = {
        {"one file", {u"a"}, {nullptr, 0}, {nullptr, 0}},
        {"no file", {}, {nullptr, 0}, {nullptr, 0}},
        {"files in folders", {u"app", u"lib\\a", u"lib\\b", u"lib\\sub\\c"}, {nullptr, 0}, {nullptr, 0}},
        {"one name twice", {u"app", u"a.txt", u"b", u"a.txt"}, {kTwice, 3}, {kTwiceCaseless, 3}},
        {"one name twice in a folder", {u"app", u"d\\x", u"d\\x"}, {kTwice, 2}, {kTwiceCaseless, 2}},
        {"names that differ in case", {u"app", u"README", u"readme"}, {nullptr, 0}, {kTwiceCaseless, 2}},
        {"folders that differ in case", {u"app", u"Lib\\a", u"lib\\b"}, {nullptr, 0}, {nullptr, 0}},
        {"one file in folders that differ in case", {u"app", u"Lib\\a", u"lib\\A"}, {nullptr, 0}, {kTwiceCaseless, 2}},
        {"beyond ASCII in case", {u"\u00C9t\u00E9", u"\u00E9T\u00C9"}, {nullptr, 0}, {kTwiceCaseless, 1}},
        {"the Kelvin sign and k", {u"\u212A", u"k"}, {nullptr, 0}, {kTwiceCaseless, 1}},
        {"the dotless i and I", {u"\u0131", u"I"}, {nullptr, 0}, {kTwiceCaseless, 1}},
        {"a surrogate pair in case", {u"\xD801\xDC00", u"\xD801\xDC28"}, {nullptr, 0}, {kTwiceCaseless, 1}},
        {"a file and a folder", {u"app", u"a", u"a\\b"}, {kFileAndFolder, 1}, {kFileAndFolder, 1}},
        {"a folder first, then a file", {u"app", u"a\\b", u"a"}, {kFileAndFolder, 2}, {kFileAndFolder, 2}},
        {"a file where a folder deeper down needs one", {u"a\\b\\c", u"a\\b"}, {kFileAndFolder, 1}, {kFileAndFolder, 1}},
        {"names between the file and its folder", {u"a", u"a\\b", u"a!", u"a.txt", u"a b"}, {kFileAndFolder, 0},
         {kFileAndFolder, 0}},
        {"a file and a folder in other cases", {u"App", u"app\\x"}, {nullptr, 0}, {kFileAndFolder, 0}},
        {"a name that begins as another", {u"ab", u"a", u"a.b\\c"}, {nullptr, 0}, {nullptr, 0}},
        {"a folder's name as a file's start", {u"lib", u"libs\\a"}, {nullptr, 0}, {nullptr, 0}},
    };
    return cases;
}

}  // namespace

TEST(ArchiveTree, JudgesEachArchiveAsTheFileSystemsWould) {
    for (const TreeCase& c : treeCases()) {
        for (bool caseless : {false, true}) {
            const Verdict& expected = caseless ? c.caseless : c.exact;
            Verdict found = verdictOf(c.names, caseless);
            const char* way = caseless ? " (caseless)" : " (exact)";
            if (expected.problem == nullptr) {
                // Read for the message only on failure, when the found problem is not null. The
                // offender is not compared, as it has no meaning here.
                EXPECT_EQ(found.problem, nullptr) << c.what << way << ": " << found.problem;
                continue;
            }
            ASSERT_NE(found.problem, nullptr) << c.what << way;
            EXPECT_STREQ(found.problem, expected.problem) << c.what << way;
            EXPECT_EQ(found.offender, expected.offender) << c.what << way;
        }
    }
}

// Taken one at a time, the first name refused is the first whose arrival breaks the rule,
// judged by the whole-archive check of the names up to it.
TEST(ArchiveTree, NamesTakenOneAtATimeAreRefusedWhereTheRuleBreaks) {
    for (const TreeCase& c : treeCases()) {
        for (bool caseless : {false, true}) {
            // The number of names stands for "none refused", since no position can equal it.
            std::size_t expected = c.names.size();
            // Tries ever longer beginnings of the list and stops at the first that breaks the
            // rule; its last name, k - 1, is the one to be refused. The table's offender would not
            // do: for "a" and then "a\b" it is the file at 0, but the rule breaks only when the
            // name at 1 arrives.
            for (std::size_t k = 1; k <= c.names.size() && expected == c.names.size(); ++k) {
                std::vector<std::u16string> first(c.names.begin(), c.names.begin() + static_cast<std::ptrdiff_t>(k));
                if (verdictOf(first, caseless).problem != nullptr) expected = k - 1;
            }
            Verdict found = firstRefused(c.names, caseless);
            const char* way = caseless ? " (caseless)" : " (exact)";
            if (expected == c.names.size()) {
                EXPECT_EQ(found.problem, nullptr) << c.what << way << ": " << found.problem;
                continue;
            }
            ASSERT_NE(found.problem, nullptr) << c.what << way;
            // Only the position is compared, because the reason may be worded from the new name's
            // side; the four checks after the loop fix the wording.
            EXPECT_EQ(found.offender, expected) << c.what << way;
        }
    }
    // The same two names in either order: the reason describes the one that arrives last.
    EXPECT_STREQ(firstRefused({u"a", u"a\\b"}, false).problem, kFolderAndFile);
    EXPECT_STREQ(firstRefused({u"a\\b", u"a"}, false).problem, kFileAndFolder);
    EXPECT_STREQ(firstRefused({u"a", u"A"}, true).problem, kTwiceCaseless);
    EXPECT_STREQ(firstRefused({u"a", u"a"}, false).problem, kTwice);
}

// Names in every order: the verdict does not depend on where the sort put them.
TEST(ArchiveTree, FindsAConflictWhereverItLies) {
    std::vector<std::u16string> names;
    // 500 distinct names in 26 folders, "da" to "dz". The last letter differs in each and has no
    // case, so none collide under either comparison.
    for (int i = 0; i < 500; ++i) names.push_back(u"d" + std::u16string(1, static_cast<char16_t>(u'a' + i % 26)) + u"\\f" +
                                                   std::u16string(1, static_cast<char16_t>(0x4E00 + i)));
    // Shows the list is good before anything is added, so a problem found below comes from the
    // added name.
    ASSERT_EQ(verdictOf(names, true).problem, nullptr);
    // Front, middle and end: the twin of name 123 thus comes once before it and twice after it.
    for (std::size_t at : {std::size_t{0}, std::size_t{250}, names.size()}) {
        std::vector<std::u16string> withTwin = names;
        withTwin.insert(withTwin.begin() + static_cast<std::ptrdiff_t>(at), names[123]);
        EXPECT_NE(verdictOf(withTwin, false).problem, nullptr) << at;
        std::vector<std::u16string> withFile = names;
        // "dq" is already the folder of names 16, 42, 68 and so on, so as a file it conflicts
        // wherever it is put in.
        withFile.insert(withFile.begin() + static_cast<std::ptrdiff_t>(at), u"dq");
        EXPECT_STREQ(verdictOf(withFile, false).problem, kFileAndFolder) << at;
    }
}

// The fold takes whole code points, not UTF-16 units: 0x10400 lies beyond one unit, and the
// table's surrogate pair case depends on it. The dotless i folds to the same 'i' as 'I' does,
// while the separator and letters without case stay as they are.
TEST(ArchiveTree, FoldsAsWindowsComparesNames) {
    EXPECT_EQ(archiveNameFold(U'A'), U'a');
    EXPECT_EQ(archiveNameFold(U'a'), U'a');
    EXPECT_EQ(archiveNameFold(U'\\'), U'\\');
    EXPECT_EQ(archiveNameFold(0x00C9), char32_t{0x00E9});
    EXPECT_EQ(archiveNameFold(0x0131), U'i');
    EXPECT_EQ(archiveNameFold(0x10400), char32_t{0x10428});
    EXPECT_EQ(archiveNameFold(0x6F22), char32_t{0x6F22});
}
