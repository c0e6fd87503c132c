// The resource tree has three levels (type, name, language) of directories, whose offsets
// count from the tree's start, then data entries that hold addresses in the image. Each part
// read is checked against the bytes it is read from; a directory that points back up the tree
// is read as the level it is reached at, and is never followed further than three levels.
#include "tools/pack/main_program_identity.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <system_error>

#include "tools/pack/archive.h"
#include "tools/pack/image_writer.h"
#include "tools/pack/pe_image.h"
#include "tools/pack/texts.h"

namespace fs = std::filesystem;

namespace pack {
namespace {

constexpr std::uint32_t kHighBit = 0x80000000u;
// More than any icon group holds in practice; it bounds what a hostile group costs.
constexpr std::size_t kMostIconImages = 256;
constexpr std::size_t kMostTextUnits = 1023;  // as --company and --product
constexpr std::size_t kFixedVersionSize = 52;

bool fail(std::string& reason, const std::string& text) {
    reason = text;
    return false;
}

struct DirectoryEntry {
    bool named = false;  // a name string, not a number
    std::uint32_t id = 0;
    bool subdirectory = false;
    std::uint32_t offset = 0;
};

struct Resources {
    const std::string& image;
    const PeLayout& layout;
    std::string tree;  // from the resource directory to the end of its section's file data
};

bool readDirectory(const std::string& tree, std::uint32_t offset, std::vector<DirectoryEntry>& entries,
                   std::string& reason) {
    entries.clear();
    if (offset > tree.size() || tree.size() - offset < 16) return fail(reason, "a resource directory lies outside the resource section");
    std::uint64_t count = getNumber(tree, offset + 12, 2) + getNumber(tree, offset + 14, 2);
    if (count * 8 > tree.size() - offset - 16) return fail(reason, "a resource directory is cut short");
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint64_t at = offset + 16 + 8 * i;
        std::uint32_t name = static_cast<std::uint32_t>(getNumber(tree, at, 4));
        std::uint32_t target = static_cast<std::uint32_t>(getNumber(tree, at + 4, 4));
        entries.push_back({(name & kHighBit) != 0, name & ~kHighBit, (target & kHighBit) != 0, target & ~kHighBit});
    }
    return true;
}

// The named resources of one type; none when the image has no resources of that type.
bool namesOfType(const Resources& resources, std::uint32_t type, std::vector<DirectoryEntry>& names,
                 std::string& reason) {
    names.clear();
    std::vector<DirectoryEntry> types;
    if (!readDirectory(resources.tree, 0, types, reason)) return false;
    for (const DirectoryEntry& entry : types) {
        if (entry.named || entry.id != type) continue;
        if (!entry.subdirectory) return fail(reason, "a resource type leads to data instead of names");
        return readDirectory(resources.tree, entry.offset, names, reason);
    }
    return true;
}

// The data of a named resource in its first language.
bool dataOf(const Resources& resources, const DirectoryEntry& name, std::string& data, std::string& reason) {
    std::vector<DirectoryEntry> languages;
    if (!name.subdirectory) return fail(reason, "a resource name leads to data instead of languages");
    if (!readDirectory(resources.tree, name.offset, languages, reason)) return false;
    if (languages.empty()) return fail(reason, "a resource has no language");
    const DirectoryEntry& first = languages.front();
    if (first.subdirectory) return fail(reason, "a resource's language leads to another directory");
    if (first.offset > resources.tree.size() || resources.tree.size() - first.offset < 16) {
        return fail(reason, "a resource's data entry lies outside the resource section");
    }
    std::uint32_t rva = static_cast<std::uint32_t>(getNumber(resources.tree, first.offset, 4));
    std::uint32_t size = static_cast<std::uint32_t>(getNumber(resources.tree, first.offset + 4, 4));
    if (!bytesAtAddress(resources.image, resources.layout, rva, size, data)) {
        return fail(reason, "a resource's data lies outside the file");
    }
    return true;
}

// The first resource of a type: found false when there is none.
bool firstOfType(const Resources& resources, std::uint32_t type, bool& found, std::string& data, std::string& reason) {
    std::vector<DirectoryEntry> names;
    found = false;
    if (!namesOfType(resources, type, names, reason)) return false;
    if (names.empty()) return true;
    found = true;
    return dataOf(resources, names.front(), data, reason);
}

bool readIcons(const Resources& resources, std::vector<IconImage>& icons, std::string& reason) {
    std::string group;
    bool found = false;
    if (!firstOfType(resources, kTypeGroupIcon, found, group, reason)) return false;
    if (!found) return true;
    if (group.size() < 6 || getNumber(group, 0, 2) != 0 || getNumber(group, 2, 2) != 1) {
        return fail(reason, "its icon group does not start as one does");
    }
    std::size_t count = static_cast<std::size_t>(getNumber(group, 4, 2));
    if (count == 0) return fail(reason, "its icon group holds no images");
    if (count > kMostIconImages) return fail(reason, "its icon group holds more than " + std::to_string(kMostIconImages) + " images");
    if (group.size() < 6 + 14 * count) return fail(reason, "its icon group is cut short");
    std::vector<DirectoryEntry> names;
    if (!namesOfType(resources, kTypeIcon, names, reason)) return false;
    std::map<std::uint32_t, DirectoryEntry> byNumber;
    for (const DirectoryEntry& name : names) {
        if (!name.named) byNumber.emplace(name.id, name);
    }
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < count; ++i) {
        std::size_t at = 6 + 14 * i;
        std::uint32_t number = static_cast<std::uint32_t>(getNumber(group, at + 12, 2));
        std::string image = "image " + std::to_string(i + 1) + " of its icon group";
        auto named = byNumber.find(number);
        if (named == byNumber.end()) return fail(reason, image + " is missing");
        IconImage icon;
        if (!dataOf(resources, named->second, icon.data, reason)) return false;
        if (!isIconImageData(icon.data)) return fail(reason, image + " is neither a bitmap nor a PNG");
        // Images named twice in a group would otherwise be copied over and over.
        total += icon.data.size();
        if (total > resources.image.size()) return fail(reason, "its icon group names more image data than the file holds");
        readIconEntryHeader(group, at, icon);
        icons.push_back(std::move(icon));
    }
    return true;
}

// One node of a version resource: length, value length, type (1: text), key, value, children,
// each part on a 4-byte boundary.
struct VersionNode {
    std::u16string key;
    std::size_t valueAt = 0;
    std::size_t childrenAt = 0;
    std::size_t end = 0;
};

bool readVersionNode(const std::string& data, std::size_t at, std::size_t limit, VersionNode& node) {
    if (limit < at || limit - at < 6) return false;
    std::size_t length = static_cast<std::size_t>(getNumber(data, at, 2));
    if (length < 6 || length > limit - at) return false;
    node = VersionNode{};
    node.end = at + length;
    std::size_t valueLength = static_cast<std::size_t>(getNumber(data, at + 2, 2));
    bool text = getNumber(data, at + 4, 2) == 1;
    std::size_t unit = at + 6;
    for (;; unit += 2) {
        if (node.end - unit < 2) return false;  // no end to the key
        char16_t c = static_cast<char16_t>(getNumber(data, unit, 2));
        if (c == 0) break;
        node.key += c;
    }
    node.valueAt = std::min<std::size_t>(alignUp(unit + 2, 4), node.end);
    std::size_t valueBytes = text ? 2 * valueLength : valueLength;
    node.childrenAt = std::min<std::size_t>(alignUp(node.valueAt + valueBytes, 4), node.end);
    return true;
}

// The children of a node, in order; false when one is damaged. A zero length ends the list,
// as the padding some tools leave at the end does.
bool childrenOf(const std::string& data, const VersionNode& node, std::vector<VersionNode>& children) {
    children.clear();
    for (std::size_t at = node.childrenAt; node.end - at >= 6 && getNumber(data, at, 2) != 0;) {
        VersionNode child;
        if (!readVersionNode(data, at, node.end, child)) return false;
        at = std::min<std::size_t>(alignUp(child.end, 4), node.end);
        children.push_back(std::move(child));
    }
    return true;
}

// A string's value: the UTF-16 text up to its end or its node's end.
std::u16string textOf(const std::string& data, const VersionNode& node) {
    std::u16string text;
    for (std::size_t at = node.valueAt; node.end - at >= 2; at += 2) {
        char16_t c = static_cast<char16_t>(getNumber(data, at, 2));
        if (c == 0) break;
        text += c;
    }
    return text;
}

void versionParts(const std::string& fixed, std::size_t at, std::uint16_t parts[4]) {
    parts[0] = static_cast<std::uint16_t>(getNumber(fixed, at + 2, 2));
    parts[1] = static_cast<std::uint16_t>(getNumber(fixed, at, 2));
    parts[2] = static_cast<std::uint16_t>(getNumber(fixed, at + 6, 2));
    parts[3] = static_cast<std::uint16_t>(getNumber(fixed, at + 4, 2));
}

// The texts of the first string table (the first language the program has).
bool readVersionTexts(const std::string& data, const VersionNode& root, ProgramVersion& version,
                      std::vector<std::string>& warnings, std::string& reason) {
    std::vector<VersionNode> blocks, tables, strings;
    if (!childrenOf(data, root, blocks)) return fail(reason, "its version resource is damaged");
    for (const VersionNode& block : blocks) {
        if (block.key != u"StringFileInfo") continue;
        if (!childrenOf(data, block, tables)) return fail(reason, "its version resource's texts are damaged");
        if (tables.empty()) return true;
        if (!childrenOf(data, tables.front(), strings)) return fail(reason, "its version resource's texts are damaged");
        const std::pair<const char16_t*, std::u16string*> wanted[] = {
            {u"CompanyName", &version.company},          {u"ProductName", &version.product},
            {u"FileDescription", &version.description},  {u"LegalCopyright", &version.copyright},
            {u"FileVersion", &version.fileVersionWords}, {u"ProductVersion", &version.productVersionWords},
        };
        for (const VersionNode& string : strings) {
            for (const auto& [key, text] : wanted) {
                if (string.key != key || !text->empty()) continue;
                std::u16string value = textOf(data, string);
                std::string problem = textProblem(value, kMostTextUnits);
                if (problem.empty()) {
                    *text = value;
                } else if (!value.empty()) {
                    warnings.push_back("its version resource's " + utf16ToUtf8(key) + " " + problem + "; it is left out");
                }
            }
        }
        return true;
    }
    return true;
}

bool readVersion(const Resources& resources, ProgramVersion& version, std::vector<std::string>& warnings,
                 std::string& reason) {
    std::string data;
    bool found = false;
    if (!firstOfType(resources, kTypeVersion, found, data, reason)) return false;
    if (!found) return true;
    VersionNode root;
    if (!readVersionNode(data, 0, data.size(), root) || root.key != u"VS_VERSION_INFO" ||
        root.end - root.valueAt < kFixedVersionSize || getNumber(data, root.valueAt, 4) != kFixedVersionSignature) {
        return fail(reason, "its version resource is damaged (no fixed version part)");
    }
    versionParts(data, root.valueAt + 8, version.fileVersion);
    versionParts(data, root.valueAt + 16, version.productVersion);
    if (!readVersionTexts(data, root, version, warnings, reason)) return false;
    version.present = true;
    return true;
}

// A manifest is XML, mostly UTF-8; one saved as UTF-16 starts with its byte order mark.
std::string manifestText(const std::string& bytes) {
    bool little = bytes.compare(0, 2, "\xFF\xFE") == 0;
    bool big = bytes.compare(0, 2, "\xFE\xFF") == 0;
    if (!little && !big) return bytes;
    std::u16string text;
    for (std::size_t at = 2; at + 1 < bytes.size(); at += 2) {
        unsigned char first = static_cast<unsigned char>(bytes[at]), second = static_cast<unsigned char>(bytes[at + 1]);
        text += static_cast<char16_t>(little ? first | (second << 8) : (first << 8) | second);
    }
    return utf16ToUtf8(text);
}

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The level attribute's value in an element's attributes; false when it has none.
bool levelAttribute(const std::string& attributes, std::string& value) {
    for (std::size_t at = attributes.find("level"); at != std::string::npos; at = attributes.find("level", at + 1)) {
        if (at == 0 || !isSpace(attributes[at - 1])) continue;
        std::size_t next = at + 5;
        while (next < attributes.size() && isSpace(attributes[next])) ++next;
        if (next >= attributes.size() || attributes[next] != '=') continue;
        ++next;
        while (next < attributes.size() && isSpace(attributes[next])) ++next;
        if (next >= attributes.size() || (attributes[next] != '"' && attributes[next] != '\'')) return false;
        std::size_t close = attributes.find(attributes[next], next + 1);
        if (close == std::string::npos) return false;
        value = attributes.substr(next + 1, close - next - 1);
        return true;
    }
    return false;
}

bool readExecutionLevel(const Resources& resources, std::string& level, std::string& reason) {
    std::string bytes;
    bool found = false;
    if (!firstOfType(resources, kTypeManifest, found, bytes, reason)) return false;
    if (!found) return true;
    const std::string text = manifestText(bytes);
    const std::string element = "requestedExecutionLevel";
    std::size_t start = text.find(element);
    if (start == std::string::npos) return true;
    std::size_t end = text.find('>', start);
    if (end == std::string::npos) return fail(reason, "its manifest ends inside requestedExecutionLevel");
    std::string value;
    if (!levelAttribute(text.substr(start + element.size(), end - start - element.size()), value)) {
        return fail(reason, "its manifest's requestedExecutionLevel names no level");
    }
    for (const char* known : kExecutionLevels) {
        if (value == known) {
            level = value;
            return true;
        }
    }
    std::string shown = value.size() > 40 ? value.substr(0, 40) + "..." : value;
    return fail(reason, "its manifest asks for the execution level \"" + shown +
                            "\", which is none of asInvoker, highestAvailable and requireAdministrator");
}

std::string versionWords(const std::uint16_t parts[4]) {
    return std::to_string(parts[0]) + "." + std::to_string(parts[1]) + "." + std::to_string(parts[2]) + "." +
           std::to_string(parts[3]);
}

void showField(const char* name, const std::string& value, const char* origin) {
    if (value.empty()) {
        std::printf("  %s: %s\n", name, origin);
    } else {
        std::printf("  %s: %s (%s)\n", name, value.c_str(), origin);
    }
}

// Enough of a file for its headers and section table.
constexpr std::uint64_t kHeadersRead = 64 * 1024;

// A program's headers and sections without what may follow them (an installer's data, say):
// the resources lie in a section. False after a message.
bool readImageOf(const fs::path& file, std::string& bytes) {
    if (!readFileStart(file, kHeadersRead, bytes)) return false;
    PeLayout layout;
    std::string reason;
    // What cannot be read as an image is told about by the reader, from these bytes.
    if (bytes.compare(0, 2, "MZ") != 0 || !readPeLayout(bytes, layout, reason)) return true;
    std::uint64_t end = bytes.size();
    for (const PeSectionPlace& section : layout.sections) {
        end = std::max(end, std::uint64_t{section.rawOffset} + section.rawSize);
    }
    return end == bytes.size() || readFileStart(file, end, bytes);
}

constexpr char kFromMainProgram[] = "from the main program";

// Where a field's value came from, told by the value alone, so that the packer and --list
// say the same: the main program's when it has the field and the value is its, the default
// when the value is that, else the option that sets the field.
template <class Value>
std::string originOf(const Value& value, bool programHasIt, const Value& programs, const Value& defaults,
                     const char* defaultWords, const char* option) {
    if (programHasIt && value == programs) return kFromMainProgram;
    if (value == defaults) return defaultWords;
    return std::string("from ") + option;
}

std::string imagesWords(std::size_t count) { return std::to_string(count) + (count == 1 ? " image" : " images"); }

}  // namespace

bool readMainProgramIdentity(const std::string& bytes, MainProgramIdentity& identity,
                             std::vector<std::string>& warnings, std::string& reason) {
    identity = MainProgramIdentity{};
    if (bytes.compare(0, 2, "MZ") != 0) return true;
    PeLayout layout;
    std::string why;
    if (!readPeLayout(bytes, layout, why)) {
        warnings.push_back("not read as a Windows program (" + why + "); the launcher keeps its own icon and names");
        return true;
    }
    std::uint32_t rva = 0, size = 0;
    if (!directoryOf(bytes, layout, kDirectoryResource, rva, size)) return true;
    Resources resources{bytes, layout, {}};
    std::uint64_t at = 0, length = 0;
    if (!fileRangeFrom(layout, bytes.size(), rva, at, length)) {
        return fail(reason, "its resource directory lies outside the file, so the execution level it asks for is unknown");
    }
    resources.tree = bytes.substr(static_cast<std::size_t>(at), static_cast<std::size_t>(length));
    // Without the execution level a launcher could not start the program: that part refuses.
    // The others only dress the launcher, and are left out with a warning.
    if (!readExecutionLevel(resources, identity.executionLevel, why)) return fail(reason, why);
    if (!readIcons(resources, identity.icons, why)) {
        identity.icons.clear();
        warnings.push_back("its icon group cannot be read: " + why + "; it is left out");
    }
    ProgramVersion version;
    std::vector<std::string> versionWarnings;
    if (readVersion(resources, version, versionWarnings, why)) {
        identity.version = std::move(version);
        warnings.insert(warnings.end(), versionWarnings.begin(), versionWarnings.end());
    } else {
        warnings.push_back("its version resource cannot be read: " + why + "; it is left out");
    }
    return true;
}

namespace {

// The main program's file and its bytes. False with nothing read when --main names no regular
// file below the folder, which packing refuses on its own; false with `unreadable` set when the
// file cannot be read (readImageOf names why).
bool readMainFile(const fs::path& appDirectory, const std::string& mainFile, fs::path& relative, fs::path& file,
                  std::string& bytes, bool& unreadable) {
    unreadable = false;
    std::error_code error;
    if (!mainFileRelative(mainFile, relative)) return false;
    file = appDirectory / relative;
    if (!fs::is_regular_file(fs::symlink_status(file, error))) return false;
    unreadable = !readImageOf(file, bytes);
    return !unreadable;
}

}  // namespace

bool readMainProgramIdentity(const fs::path& appDirectory, const std::string& mainFile, MainProgramIdentity& identity) {
    identity = MainProgramIdentity{};
    fs::path relative, file;
    std::string bytes;
    bool unreadable = false;
    if (!readMainFile(appDirectory, mainFile, relative, file, bytes, unreadable)) return !unreadable;
    std::vector<std::string> warnings;
    std::string reason;
    bool read = readMainProgramIdentity(bytes, identity, warnings, reason);
    for (const std::string& warning : warnings) {
        std::fprintf(stderr, "zorvel-pack: warning: %s: %s\n", displayPath(file).c_str(), warning.c_str());
    }
    if (!read) std::fprintf(stderr, "zorvel-pack: %s: %s\n", displayPath(file).c_str(), reason.c_str());
    return read;
}

namespace {

constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kMachineI386 = 0x014C;
constexpr std::uint16_t kCharacteristicExecutable = 0x0002;
constexpr std::uint16_t kCharacteristicDll = 0x2000;
constexpr std::uint32_t kSubsystemAt = 68;  // in the optional header, PE32 and PE32+ alike

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + ('a' - 'A') : c);
    return text;
}

bool endsWith(const std::string& text, const char* ending) {
    std::string tail = ending;
    return text.size() >= tail.size() && text.compare(text.size() - tail.size(), tail.size(), tail) == 0;
}

}  // namespace

std::string whyNoWindowsProgram(const std::string& bytes, const std::string& fileName) {
    std::string name = lowered(fileName);
    if (endsWith(name, ".bat") || endsWith(name, ".cmd")) {
        return "a batch file, which Windows runs through cmd.exe with the command line it is given (a "
               "launcher's begins with the launcher's own path)";
    }
    if (bytes.compare(0, 2, "#!") == 0) return "a script (it begins with #!)";
    PeLayout layout;
    std::string reason;
    if (!readPeLayout(bytes, layout, reason)) return reason;
    std::uint32_t characteristics = static_cast<std::uint32_t>(getNumber(bytes, layout.ntOffset + 4 + 18, 2));
    if ((characteristics & kCharacteristicDll) != 0) return "a library (DLL)";
    if ((characteristics & kCharacteristicExecutable) == 0) return "a PE image that is not marked executable";
    if (layout.machine != kMachineAmd64 && layout.machine != kMachineI386) {
        char machine[16];
        std::snprintf(machine, sizeof machine, "0x%04X", layout.machine);
        return std::string("a program for another machine (") + machine + "), which Windows x64 does not run";
    }
    std::uint64_t subsystem = getNumber(bytes, layout.optionalOffset + kSubsystemAt, 2);
    if (subsystem != kSubsystemWindows && subsystem != kSubsystemConsole) {
        return "an image of subsystem " + std::to_string(subsystem) +
               " (a driver, an EFI image or the like), which Windows does not start as a process";
    }
    return "";
}

bool mainIsWindowsProgram(const fs::path& appDirectory, const std::string& mainFile) {
    fs::path relative, file;
    std::string bytes;
    bool unreadable = false;
    if (!readMainFile(appDirectory, mainFile, relative, file, bytes, unreadable)) return !unreadable;
    std::string why = whyNoWindowsProgram(bytes, utf8Text(relative.filename().u8string()));
    if (why.empty()) return true;
    std::fprintf(stderr,
                 "zorvel-pack: %s: not a Windows program: %s. A Windows launcher starts its main program as a "
                 "process of its own; to pack an interpreter with its script, give the interpreter as --main and "
                 "the script as a fixed argument: --main node.exe --arg \"{BUILD_DIR}\\app\\main.js\"\n",
                 displayPath(file).c_str(), why.c_str());
    return false;
}

void takeMainProgramIdentity(const MainProgramIdentity& identity, const GivenIdentity& given, LauncherPlan& plan) {
    Texts& texts = plan.texts;
    const ProgramVersion& version = identity.version;
    if (!given.company && !version.company.empty()) texts.company = version.company;
    if (!given.company && !version.copyright.empty()) texts.copyright = version.copyright;
    if (!given.product && !version.product.empty()) texts.product = version.product;
    if (!given.product && !version.description.empty()) texts.description = version.description;
    if (!given.version && version.present) {
        std::copy(version.fileVersion, version.fileVersion + 4, texts.fileVersionParts);
        std::copy(version.productVersion, version.productVersion + 4, texts.productVersionParts);
        utf8ToUtf16(versionWords(version.fileVersion), texts.fileVersion);
        utf8ToUtf16(versionWords(version.productVersion), texts.productVersion);
        texts.fileVersionWords = version.fileVersionWords;
        texts.productVersionWords = version.productVersionWords;
    }
    if (!given.icon && !identity.icons.empty()) plan.icons = identity.icons;
    if (!identity.executionLevel.empty()) plan.executionLevel = identity.executionLevel;
}

MainProgramIdentity identityOf(const Texts& texts, const std::vector<IconImage>& icons, const std::string& executionLevel) {
    MainProgramIdentity identity;
    ProgramVersion& version = identity.version;
    version.present = true;
    std::copy(fileVersionPartsOf(texts), fileVersionPartsOf(texts) + 4, version.fileVersion);
    std::copy(productVersionPartsOf(texts), productVersionPartsOf(texts) + 4, version.productVersion);
    version.company = texts.company;
    version.product = texts.product;
    version.description = descriptionOf(texts);
    version.copyright = texts.copyright;
    version.fileVersionWords = fileVersionWordsOf(texts);
    version.productVersionWords = productVersionWordsOf(texts);
    identity.icons = icons;
    identity.executionLevel = executionLevel;
    return identity;
}

MainProgramIdentity defaultIdentity(const std::string& product) {
    Texts texts;
    utf8ToUtf16(kDefaultCompany, texts.company);
    utf8ToUtf16(product, texts.product);
    takeVersion(kDefaultVersion, texts);
    std::vector<IconImage> icons;
    std::string reason;
    parseIco(std::string(reinterpret_cast<const char*>(DefaultIcon), DefaultIconSize), icons, reason);
    return identityOf(texts, icons, LauncherPlan{}.executionLevel);
}

void showIdentity(const MainProgramIdentity& launcher, const MainProgramIdentity& program,
                  const MainProgramIdentity& defaults) {
    const ProgramVersion &ours = launcher.version, &theirs = program.version, &plain = defaults.version;
    auto text = [](const std::u16string& value) { return utf16ToUtf8(value); };
    auto origin = [&](const std::u16string ProgramVersion::*field, const char* defaultWords, const char* option) {
        return originOf(ours.*field, !(theirs.*field).empty(), theirs.*field, plain.*field, defaultWords, option);
    };
    auto versionOrigin = [&](const std::uint16_t (ProgramVersion::*field)[4]) {
        return originOf(versionWords(ours.*field), theirs.present, versionWords(theirs.*field),
                        versionWords(plain.*field), "default", "--version");
    };
    std::printf("launcher identity:\n");
    showField("company", text(ours.company), origin(&ProgramVersion::company, "default", "--company").c_str());
    showField("product", text(ours.product), origin(&ProgramVersion::product, "default, from --out", "--product").c_str());
    // Without the program's description the launcher's is its product, wherever that came from.
    showField("description", text(ours.description),
              originOf(ours.description, !theirs.description.empty(), theirs.description, ours.product, "the product",
                       "--product")
                  .c_str());
    showField("copyright", text(ours.copyright), origin(&ProgramVersion::copyright, "none", "--company").c_str());
    showField("file version", text(ours.fileVersionWords), versionOrigin(&ProgramVersion::fileVersion).c_str());
    showField("product version", text(ours.productVersionWords), versionOrigin(&ProgramVersion::productVersion).c_str());
    showField("icon", imagesWords(launcher.icons.size()),
              originOf(launcher.icons, !program.icons.empty(), program.icons, defaults.icons, "default", "--icon").c_str());
    showField("execution level", launcher.executionLevel.empty() ? "none named" : launcher.executionLevel,
              originOf(launcher.executionLevel, !program.executionLevel.empty(), program.executionLevel,
                       defaults.executionLevel, "default", "the launcher's own manifest")
                  .c_str());
}

}  // namespace pack
