// ELF64 reading and laying out, with the field offsets of the ELF format.
#include "tools/pack/elf_image.h"

namespace pack {
namespace {

constexpr std::size_t kHeaderSize = 64;
constexpr std::size_t kSectionHeaderSize = 64;
constexpr std::uint64_t kPage = 4096;
// Section header fields.
constexpr std::size_t kName = 0;
constexpr std::size_t kType = 4;
constexpr std::size_t kFlags = 8;
constexpr std::size_t kOffset = 24;
constexpr std::size_t kSize = 32;
constexpr std::size_t kAlign = 48;
constexpr std::uint32_t kTypeProgbits = 1;
constexpr std::uint32_t kTypeNobits = 8;

bool fail(std::string& reason, const std::string& text) {
    reason = text;
    return false;
}

}  // namespace

bool parseElf(const std::string& bytes, ElfImage& image, std::string& reason) {
    image = ElfImage{};
    if (bytes.size() < kHeaderSize || bytes.compare(0, 4, "\x7f" "ELF") != 0) return fail(reason, "not an ELF file");
    if (bytes[4] != 2 || bytes[5] != 1) return fail(reason, "not a 64-bit little-endian ELF file");
    image.machine = static_cast<std::uint16_t>(getNumber(bytes, 18, 2));
    if (image.machine != kElfMachineX64 && image.machine != kElfMachineArm64) {
        return fail(reason, "not an x86-64 or arm64 program");
    }
    std::uint64_t tableAt = getNumber(bytes, 0x28, 8);
    std::uint64_t entrySize = getNumber(bytes, 0x3A, 2);
    std::uint64_t count = getNumber(bytes, 0x3C, 2);
    image.namesIndex = static_cast<std::uint16_t>(getNumber(bytes, 0x3E, 2));
    if (entrySize != kSectionHeaderSize || count == 0 || image.namesIndex >= count) {
        return fail(reason, "has no usable section header table");
    }
    if (tableAt > bytes.size() || count * kSectionHeaderSize != bytes.size() - tableAt) {
        return fail(reason, "its section header table is not at its end");
    }
    std::string names;
    for (std::uint64_t i = 0; i < count; ++i) {
        ElfSection section;
        section.header = bytes.substr(tableAt + i * kSectionHeaderSize, kSectionHeaderSize);
        image.sections.push_back(std::move(section));
    }
    const std::string& namesHeader = image.sections[image.namesIndex].header;
    std::uint64_t namesAt = getNumber(namesHeader, kOffset, 8);
    std::uint64_t namesSize = getNumber(namesHeader, kSize, 8);
    if (namesAt > tableAt || namesSize > tableAt - namesAt) return fail(reason, "section names outside the file");
    names = bytes.substr(namesAt, namesSize);
    for (ElfSection& section : image.sections) {
        std::uint64_t nameAt = getNumber(section.header, kName, 4);
        if (nameAt >= names.size()) return fail(reason, "a section name outside the name table");
        section.name = names.c_str() + nameAt;
        // Compared without a sum, which a huge offset would carry past zero.
        std::uint64_t offset = getNumber(section.header, kOffset, 8);
        std::uint64_t size = getNumber(section.header, kSize, 8);
        if (getNumber(section.header, kType, 4) != kTypeNobits && (offset > tableAt || size > tableAt - offset)) {
            return fail(reason, "section " + section.name + " lies outside the file");
        }
    }
    image.contents = bytes.substr(0, tableAt);
    return true;
}

bool hasSection(const ElfImage& image, const std::string& name) {
    for (const ElfSection& section : image.sections) {
        if (section.name == name) return true;
    }
    return false;
}

void addDataSection(ElfImage& image, const std::string& name, std::vector<Piece> pieces) {
    ElfSection section;
    section.name = name;
    section.header.assign(kSectionHeaderSize, '\0');
    setNumber(section.header, kType, kTypeProgbits, 4);
    setNumber(section.header, kFlags, 0, 8);  // not allocated: the loader leaves it alone
    setNumber(section.header, kSize, sizeOf(pieces), 8);
    setNumber(section.header, kAlign, kPage, 8);
    section.pieces = std::move(pieces);
    section.added = true;
    image.sections.push_back(std::move(section));
}

void buildElf(const ElfImage& image, std::vector<Piece>& pieces) {
    pieces.clear();
    pieces.push_back(Piece{image.contents, {}, 0});
    std::uint64_t end = image.contents.size();
    std::vector<std::string> headers;
    for (const ElfSection& section : image.sections) headers.push_back(section.header);

    for (std::size_t i = 0; i < image.sections.size(); ++i) {
        const ElfSection& section = image.sections[i];
        if (!section.added) continue;
        std::uint64_t at = alignUp(end, kPage);
        pieces.push_back(Piece{std::string(at - end, '\0'), {}, 0});
        for (const Piece& piece : section.pieces) pieces.push_back(piece);
        setNumber(headers[i], kOffset, at, 8);
        end = at + sizeOf(section.pieces);
    }

    // A fresh name table holding every name, the added ones included.
    std::string names(1, '\0');
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
        if (image.sections[i].name.empty()) {
            setNumber(headers[i], kName, 0, 4);
            continue;
        }
        setNumber(headers[i], kName, names.size(), 4);
        names += image.sections[i].name;
        names += '\0';
    }
    setNumber(headers[image.namesIndex], kOffset, end, 8);
    setNumber(headers[image.namesIndex], kSize, names.size(), 8);
    end += names.size();
    std::uint64_t tableAt = alignUp(end, 8);
    names.resize(names.size() + (tableAt - end), '\0');
    pieces.push_back(Piece{names, {}, 0});

    std::string table;
    for (const std::string& header : headers) table += header;
    pieces.push_back(Piece{table, {}, 0});
    // The ELF header: where the table lies and how many entries it has.
    setNumber(pieces[0].bytes, 0x28, tableAt, 8);
    setNumber(pieces[0].bytes, 0x3C, headers.size(), 2);
}

}  // namespace pack
