// What the names of one archive may be together: the rule that the packer applies when it
// writes or checks a block, and that the launcher applies to its index and as it unpacks.
// Each name alone keeps the archive name rule (archive_name.h); together, as the file
// systems the archive is placed on take them:
// - no name twice;
// - no file where another entry needs a folder ("a" and "a\b").
// On Windows two names are one when they differ only in letter case; there names are compared
// through Unicode's simple case folding (archiveNameFold), elsewhere unit by unit.
//
// Pure: no system calls, no memory of its own.
#pragma once

#include <cstddef>
#include <cstdint>

// Whether this system's file systems take two names that differ only in letter case for one.
#ifdef _WIN32
constexpr bool kNamesAreCaseless = true;
#else
constexpr bool kNamesAreCaseless = false;
#endif

// A code point as Windows compares names: two that fold alike are one letter.
char32_t archiveNameFold(char32_t code);

// A name as the tree rule reads it: `length` UTF-16 units, little-endian, as an index and an
// archive hold them.
struct TreeName {
    const unsigned char* units;
    std::uint32_t length;
};

// Null when the names keep the rule; otherwise why not, in words that follow
// "archive name "x" " for names[offender] (e.g. "is in the archive twice"). `order` is the
// caller's memory for 2 * count positions. The names' positions are sorted there: names that
// come nearly in order, as a block's do, cost about one comparison each; any others at most
// O(n log n) comparisons. `caseless` compares as Windows does.
const char* archiveTreeProblem(const TreeName* names, std::uint32_t count, bool caseless, std::uint32_t* order,
                               std::uint32_t& offender);

// The same rule for names taken one at a time, as an archive is read: `sorted` holds the
// positions of the `count` names before names[next] in the rule's order, with room for one
// more. Null when names[next] keeps the rule with them, and its position is then added to
// `sorted`; otherwise why not, about names[next]. A binary search and the name's neighbours
// decide; adding moves the positions after it, so n names cost O(n log n) comparisons and
// O(n^2) moves of 4 bytes at worst.
const char* archiveTreeAdd(const TreeName* names, std::uint32_t* sorted, std::uint32_t count, std::uint32_t next,
                           bool caseless);
