// The archive's whole-tree rule.
#include "format/archive_tree.h"

#include <cstring>

#include "format/case_folding_table.h"
#include "format/heap_sort.h"

namespace {

constexpr char32_t kSeparator = U'\\';

// Unicode's simple case folding, code point by code point, joins the letters that NTFS's
// upper-case table joins and a few more (the Kelvin sign and k, the capital and the small
// sharp s), which only refuses more. The one letter that table joins and folding keeps apart,
// the dotless i (upper-cased to I), is joined by hand. The table is the project's own, so a
// verdict does not depend on the host.
char32_t foldFromTable(char32_t code) {
    constexpr char32_t kDotlessI = 0x131;
    if (code == kDotlessI) return U'i';
    // The last run that starts at or before code.
    std::size_t low = 0, high = sizeof kCaseFoldingRuns / sizeof kCaseFoldingRuns[0];
    while (low < high) {
        std::size_t middle = low + (high - low) / 2;
        if (kCaseFoldingRuns[middle].first <= code) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    if (low == 0) return code;
    const CaseFoldingRun& run = kCaseFoldingRuns[low - 1];
    if (code > run.last || (code - run.first) % run.stride != 0) return code;
    return static_cast<char32_t>(static_cast<std::int64_t>(code) + run.delta);
}

struct Cursor {
    const unsigned char* units;
    std::uint32_t length;
    std::uint32_t at;
};

// How names are put in order: as Windows or as Linux compares them, and where the separator
// goes among the other units.
struct Order {
    bool caseless;
    std::uint32_t separatorKey;
};

// The order a whole archive is sorted in: the separator read as '/', which no name holds, so
// that a block's names, which the packer writes sorted by their UTF-8 paths, are found in order.
constexpr std::uint32_t kSeparatorAsSlash = U'/' + 1;
// The order names taken one at a time are kept in: the separator below every other unit, so
// that a folder's names follow the name of the folder itself.
constexpr std::uint32_t kSeparatorFirst = 0;

char16_t unitAt(const unsigned char* units, std::uint32_t i) {
    return static_cast<char16_t>(units[2 * i] | (units[2 * i + 1] << 8));
}

// The next code point's key. A surrogate pair is the one letter it stands for.
std::uint32_t nextKey(Cursor& cursor, const Order& order) {
    char32_t code = unitAt(cursor.units, cursor.at++);
    if (code >= 0xD800 && code <= 0xDBFF && cursor.at < cursor.length) {
        char32_t low = unitAt(cursor.units, cursor.at);
        if (low >= 0xDC00 && low <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (low - 0xDC00);
            ++cursor.at;
        }
    }
    if (code == kSeparator) return order.separatorKey;
    if (order.caseless) {
        // Names are compared by the thousand at each start: ASCII folds without the table.
        if (code < 0x80) {
            if (code >= U'A' && code <= U'Z') code += 0x20;
        } else {
            code = foldFromTable(code);
        }
    }
    return static_cast<std::uint32_t>(code) + 1;
}

// How many units the two begin with alike, 8 bytes at a time: names in one folder share long
// beginnings, and units alike compare alike in every order.
std::uint32_t unitsAlike(const unsigned char* a, const unsigned char* b, std::uint32_t units) {
    std::size_t bytes = 2 * std::size_t{units}, i = 0;
    for (; i + 8 <= bytes; i += 8) {
        std::uint64_t x = 0, y = 0;
        std::memcpy(&x, a + i, 8);
        std::memcpy(&y, b + i, 8);
        // Both targets are little-endian: the lowest differing bit lies in the first differing byte.
        if (x != y) return static_cast<std::uint32_t>((i + static_cast<std::size_t>(__builtin_ctzll(x ^ y)) / 8) / 2);
    }
    for (; i < bytes; ++i) {
        if (a[i] != b[i]) return static_cast<std::uint32_t>(i / 2);
    }
    return units;
}

// How two names compare: their order, and whether a is b's beginning (a prefix of b, in
// code points), and then whether a separator follows it in b, so that b needs a folder
// where a is.
struct Comparison {
    int order;
    bool aBeginsB;
    bool folderOfB;
};

Comparison compareNames(const TreeName& a, const TreeName& b, const Order& order) {
    std::uint32_t alike = unitsAlike(a.units, b.units, a.length < b.length ? a.length : b.length);
    // A surrogate pair whose second half differs is compared whole.
    if (alike > 0) {
        char16_t last = unitAt(a.units, alike - 1);
        if (last >= 0xD800 && last <= 0xDBFF) --alike;
    }
    Cursor x{a.units, a.length, alike}, y{b.units, b.length, alike};
    while (x.at < x.length && y.at < y.length) {
        std::uint32_t kx = nextKey(x, order), ky = nextKey(y, order);
        if (kx != ky) return {kx < ky ? -1 : 1, false, false};
    }
    if (x.at < x.length) return {1, false, false};
    if (y.at < y.length) {
        Cursor z = y;
        return {-1, true, unitAt(z.units, z.at) == kSeparator};
    }
    return {0, true, false};
}

void heapSort(const TreeName* names, std::uint32_t* sorted, std::uint32_t count, const Order& order) {
    heapSortOrder(sorted, count, [&](std::uint32_t a, std::uint32_t b) {
        return compareNames(names[a], names[b], order).order;
    });
}

// A block's names come nearly in order (but for the main file, and on Windows the capitals
// that folding moves). One pass keeps the names in order and sets each other aside; those are
// heap-sorted and merged back from the end. Names in order cost about two comparisons each,
// and no input more than O(n log n). `sorted` has room for 2 * count positions.
void sortNames(const TreeName* names, std::uint32_t* sorted, std::uint32_t count, const Order& order) {
    std::uint32_t kept = 0, aside = 0;
    std::uint32_t* setAside = sorted + count;
    auto before = [&](std::uint32_t a, std::uint32_t b) { return compareNames(names[a], names[b], order).order <= 0; };
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t name = sorted[i];
        if (kept == 0 || before(sorted[kept - 1], name)) {
            sorted[kept++] = name;
        } else if (kept == 1 || before(sorted[kept - 2], name)) {
            // The name before was the one out of place: it goes aside, this one takes its place.
            setAside[aside++] = sorted[kept - 1];
            sorted[kept - 1] = name;
        } else {
            setAside[aside++] = name;
        }
    }
    heapSort(names, setAside, aside, order);
    for (std::uint32_t to = count; aside > 0;) {
        if (kept > 0 && !before(sorted[kept - 1], setAside[aside - 1])) {
            sorted[--to] = sorted[--kept];
        } else {
            sorted[--to] = setAside[--aside];
        }
    }
}

constexpr const char* kTwice = "is in the archive twice";
constexpr const char* kTwiceCaseless = "is in the archive twice (letter case aside, as Windows compares names)";
constexpr const char* kFileWhereFolder = "is a file, and another entry needs a folder of that name";
constexpr const char* kFolderWhereFile = "needs a folder where another entry is a file";

const char* twice(bool caseless) { return caseless ? kTwiceCaseless : kTwice; }

}  // namespace

char32_t archiveNameFold(char32_t code) { return code < 0x80 && (code < U'A' || code > U'Z') ? code : foldFromTable(code); }

const char* archiveTreeProblem(const TreeName* names, std::uint32_t count, bool caseless, std::uint32_t* order,
                               std::uint32_t& offender) {
    const Order sorting{caseless, kSeparatorAsSlash};
    for (std::uint32_t i = 0; i < count; ++i) order[i] = i;
    sortNames(names, order, count, sorting);
    // In that order a name's twin lies next to it. The names between a file and a name inside a
    // folder of its name all begin with the file's name: a stack of the names that begin the
    // one at hand holds the file when that name comes. Each name is pushed and popped once.
    std::uint32_t* stack = order + count;
    std::uint32_t depth = 0;
    for (std::uint32_t i = 0; i < count; ++i) {
        std::uint32_t name = order[i];
        if (i > 0 && compareNames(names[order[i - 1]], names[name], sorting).order == 0) {
            std::uint32_t other = order[i - 1];
            offender = other > name ? other : name;  // the later one: the first was good until it came
            return twice(caseless);
        }
        Comparison top{};
        while (depth > 0 && !(top = compareNames(names[stack[depth - 1]], names[name], sorting)).aBeginsB) --depth;
        if (depth > 0 && top.folderOfB) {
            offender = stack[depth - 1];
            return kFileWhereFolder;
        }
        stack[depth++] = name;
    }
    return nullptr;
}

const char* archiveTreeAdd(const TreeName* names, std::uint32_t* sorted, std::uint32_t count, std::uint32_t next,
                           bool caseless) {
    const Order keeping{caseless, kSeparatorFirst};
    // The first place whose name does not come before the new one.
    std::uint32_t low = 0, high = count;
    while (low < high) {
        std::uint32_t middle = low + (high - low) / 2;
        if (compareNames(names[sorted[middle]], names[next], keeping).order < 0) {
            low = middle + 1;
        } else {
            high = middle;
        }
    }
    // The names before keep the rule: a file that the new name would need as a folder lies
    // right before it, a name inside the new one as a folder right after it.
    if (low < count) {
        Comparison after = compareNames(names[next], names[sorted[low]], keeping);
        if (after.order == 0) return twice(caseless);
        if (after.folderOfB) return kFileWhereFolder;
    }
    if (low > 0 && compareNames(names[sorted[low - 1]], names[next], keeping).folderOfB) return kFolderWhereFile;
    std::memmove(sorted + low + 1, sorted + low, sizeof(std::uint32_t) * (count - low));
    sorted[low] = next;
    return nullptr;
}
