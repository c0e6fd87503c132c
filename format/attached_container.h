// The container that the packer writes into a launcher's image (the ".zvdata" section): a
// small directory of named parts, then the parts. All numbers little-endian.
//
//   offset 0   8 bytes   magic "ZVPARTS\0"
//          8   2         format version (1)
//         10   2         number of directory entries N
//         12   4         zero
//         16   24 * N    entries: kind (4), zero (4), offset (8), length (8); offsets count
//                        from the container's first byte
//
// Parts: the texts (kind 1), the attached-data block (kind 2, "ZVQ", zstd frame, padding,
// trailer) and, optional, the archive's index (kind 3, format/archive_index.h) and the
// launch options (kind 4: one 4-byte word of kLaunchOption bits; absent means none) and the
// build's digest (kind 5: 16 bytes that tell this build from others of the application) and
// the command fixed at pack time (kind 6, below; absent means none). A reader takes the kinds
// it knows and passes over the others. Texts part: five texts in the order spec, company,
// product, file version, product version; each a 4-byte count of UTF-16 units, the units, one
// zero unit, then zero bytes up to a multiple of 4.
//
// Command part: a 4-byte count of fixed arguments A, a 4-byte count of variables V, then A + V
// texts laid out as in the texts part, each of at most kMaxCommandTextUnits units: the
// arguments in order (an empty one is an argument too), then each variable as NAME=VALUE, its
// name at least one unit long and without '='. The texts may hold the placeholders of
// support/fixed_text.h. A container without this part (every one written before it existed)
// has no fixed arguments and sets no variables.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/wide_char.h"

constexpr char kContainerSection[] = ".zvdata";
constexpr char kContainerMagic[8] = {'Z', 'V', 'P', 'A', 'R', 'T', 'S', '\0'};
constexpr std::uint16_t kContainerVersion = 1;
constexpr std::size_t kContainerHeaderSize = 16;
constexpr std::size_t kContainerEntrySize = 24;

enum PartKind : std::uint32_t {
    kPartTexts = 1,
    kPartBlock = 2,
    kPartIndex = 3,
    kPartOptions = 4,
    kPartBuildDigest = 5,
    kPartCommand = 6,
};
constexpr std::uint64_t kBuildDigestSize = 16;

// What a launcher does beside its main sequence, chosen at pack time. Unknown bits are kept
// for later launchers and ignored.
enum LaunchOption : std::uint32_t {
    kLaunchOptionKeepOldVersions = 1u << 0,  // never removes other builds of the application
    kLaunchOptionNoProgress = 1u << 1,       // never shows that a slow first start is working
    kLaunchOptionVerifyEveryStart = 1u << 2, // checks every file by its contents at every start
};

enum TextIndex { kTextSpec, kTextCompany, kTextProduct, kTextFileVersion, kTextProductVersion, kTextCount };

// The longest text a launcher takes: the spec must fit its 4096-unit path buffer.
constexpr std::uint32_t kMaxTextUnits = 4095;
// The longest fixed argument or variable: a command line, and a variable's value, hold 32767.
constexpr std::uint32_t kMaxCommandTextUnits = 32767;

struct AttachedParts {
    const unsigned char* block;
    std::uint64_t blockLength;
    const unsigned char* index;  // null when the container has none
    std::uint64_t indexLength;
    const WideChar* texts[kTextCount];  // zero-terminated, pointing into the container
    std::uint32_t launchOptions;        // kLaunchOption bits; 0 when the container has none
    const unsigned char* buildDigest;   // kBuildDigestSize bytes; null when the container has none
    // The command fixed at pack time: where its first text lies (read them in turn with
    // takeCommandText), null when the container has none; and how many arguments and variables.
    const unsigned char* command;
    std::uint32_t fixedArgumentCount;
    std::uint32_t fixedVariableCount;
};

// Reads a container in place. False when it is damaged: a wrong magic or version, an entry
// outside the container, a part missing or given twice, a text without its terminator, too
// long, or with a zero unit inside, an options part that is not 4 bytes, a digest part that is
// not kBuildDigestSize bytes, a command part whose texts are cut short, damaged as a text would
// be or too long, or hold a variable without its name and '='.
bool readAttachedContainer(const unsigned char* bytes, std::uint64_t length, AttachedParts& parts);

// The fixed command's text at `at` (parts.command first, then what the call before left in
// it), zero-terminated in place; moves `at` on to the next text. Only as many calls as the
// part holds texts: the reader has checked those, and nothing past them.
const WideChar* takeCommandText(const unsigned char*& at);

// ---- Writing (the packer's) ----
struct ContainerContents {
    const std::u16string* texts[kTextCount];  // in TextIndex order
    const std::vector<std::u16string>& fixedArguments;
    const std::vector<std::u16string>& fixedVariables;  // each NAME=VALUE
    std::uint32_t launchOptions;  // no part when 0
    const std::string& index;  // no part when empty
    const std::string& buildDigest;  // no part when empty, else kBuildDigestSize bytes
};
// The container up to its block: the directory and every other part. The block, blockLength
// bytes, follows it directly.
std::string containerHead(const ContainerContents& contents, std::uint64_t blockLength);
