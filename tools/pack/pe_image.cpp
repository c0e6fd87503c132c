// PE32+ reading and laying out. Offsets are those of the PE/COFF format: the COFF header
// follows "PE\0\0", the optional header follows it, the section table follows that.
#include "tools/pack/pe_image.h"

#include <algorithm>

namespace pack {
namespace {

constexpr std::uint16_t kMachineAmd64 = 0x8664;
constexpr std::uint16_t kOptionalMagicPe32 = 0x10B;
constexpr std::uint16_t kOptionalMagicPe32Plus = 0x20B;
constexpr std::uint32_t kSectionHeaderSize = 40;
// Optional header fields (PE32+).
constexpr std::uint32_t kSizeOfInitializedData = 8;
constexpr std::uint32_t kSectionAlignmentField = 32;
constexpr std::uint32_t kFileAlignmentField = 36;
// Where the sections the packer adds start in the file: on a page, so that a loader can map
// them straight from the file instead of reading them into memory at every start (Wine reads
// a section whose data does not start on a page: 25 MB of attached data cost a warm start
// there some 27 ms). A multiple of every file alignment a stub may have.
constexpr std::uint32_t kAddedSectionFileAlignment = 4096;
constexpr std::uint32_t kSizeOfImage = 56;
constexpr std::uint32_t kSizeOfHeaders = 60;
constexpr std::uint32_t kCheckSum = 64;
constexpr std::uint32_t kSubsystem = 68;
constexpr std::uint32_t kNumberOfRvaAndSizes = 108;
constexpr std::uint32_t kDataDirectories = 112;
// Indexes into the data directories, not offsets: each entry is 8 bytes, an address and a size, so
// entry 2 starts 112 + 16 = 128 bytes into the optional header.
constexpr std::uint32_t kResourceDirectory = 2;
constexpr std::uint32_t kSecurityDirectory = 4;

bool fail(std::string& reason, const std::string& text) {
    reason = text;
    return false;
}

// A signing tool appends the table after the image, at an offset that is a multiple of 8, and
// names it in the data directory (with a file offset, not an address): the table must be the
// file's last bytes, after the last section and at most the zeros that align it, and be made
// of whole certificate entries.
bool certificateTableIsSound(const std::string& bytes, const PeImage& image, std::uint64_t sectionsEnd,
                             std::string& reason) {
    std::uint64_t at = image.certificateTableOffset;
    std::uint64_t size = image.certificateTableSize;
    // The first test has to come first, since the differences are unsigned and would wrap for a
    // table that starts inside the sections. With sections ending at 0x5A03 the one offset
    // accepted is 0x5A08, after five bytes of padding, and the size must reach exactly to the end
    // of the file.
    if (at < sectionsEnd || at % 8 != 0 || at - sectionsEnd >= 8 || at > bytes.size() || size != bytes.size() - at) {
        return fail(reason, "its certificate table is not where a signature goes (the file's last bytes, "
                            "right after the last section)");
    }
    for (std::uint64_t i = sectionsEnd; i < at; ++i) {
        if (bytes[i] != 0) return fail(reason, "has data after its last section, before its certificate table");
    }
    // Each entry: its length (4 bytes, header included), revision (2), type (2); entries start
    // at multiples of 8.
    for (std::uint64_t entry = at; entry < bytes.size();) {
        // With fewer than 8 bytes left there is no whole entry header, and the length counts as 0,
        // which the next line refuses. That lower limit also keeps the loop moving, as a zero
        // length would never advance it. A length of 0x5A9 puts the next entry 0x5B0 further on.
        std::uint64_t length = bytes.size() - entry >= 8 ? getNumber(bytes, entry, 4) : 0;
        if (length < 8 || length > bytes.size() - entry) return fail(reason, "its certificate table is damaged");
        entry += alignUp(length, 8);
    }
    return true;
}

}  // namespace

// One non-zero field is enough, so a half-filled directory entry goes through the certificate
// check instead of passing as unsigned.
bool isSigned(const PeImage& image) { return image.certificateTableOffset != 0 || image.certificateTableSize != 0; }

bool readPeLayout(const std::string& bytes, PeLayout& layout, std::string& reason) {
    layout = PeLayout{};
    if (bytes.size() < 0x40 || bytes[0] != 'M' || bytes[1] != 'Z') return fail(reason, "not a Windows executable (no MZ header)");
    layout.ntOffset = static_cast<std::uint32_t>(getNumber(bytes, 0x3C, 4));
    if (bytes.size() < 24 || layout.ntOffset > bytes.size() - 24 ||
        bytes.compare(layout.ntOffset, 4, std::string("PE\0\0", 4)) != 0) {
        return fail(reason, "not a PE image (no PE signature)");
    }
    std::uint32_t coff = layout.ntOffset + 4;
    layout.machine = static_cast<std::uint16_t>(getNumber(bytes, coff, 2));
    layout.sectionCount = static_cast<std::uint32_t>(getNumber(bytes, coff + 2, 2));
    layout.hasSymbols = getNumber(bytes, coff + 8, 4) != 0 || getNumber(bytes, coff + 12, 4) != 0;
    layout.optionalSize = static_cast<std::uint32_t>(getNumber(bytes, coff + 16, 2));
    layout.optionalOffset = coff + 20;
    layout.sectionTableOffset = layout.optionalOffset + layout.optionalSize;
    if (layout.optionalSize < 2 || layout.sectionTableOffset > bytes.size()) return fail(reason, "optional header too short");
    layout.magic = static_cast<std::uint16_t>(getNumber(bytes, layout.optionalOffset, 2));
    if (layout.magic != kOptionalMagicPe32 && layout.magic != kOptionalMagicPe32Plus) {
        return fail(reason, "not a PE32 or PE32+ image");
    }
    // PE32 has a 4-byte base of data and 4-byte sizes where PE32+ has 8-byte sizes: its
    // directories start 16 bytes earlier.
    std::uint32_t countField = layout.magic == kOptionalMagicPe32Plus ? kNumberOfRvaAndSizes : kNumberOfRvaAndSizes - 16;
    if (layout.optionalSize < countField + 4) return fail(reason, "optional header too short");
    std::uint64_t count = getNumber(bytes, layout.optionalOffset + countField, 4);
    layout.directoriesOffset = layout.optionalOffset + countField + 4;
    layout.directoryCount = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(count, (layout.optionalSize - countField - 4) / 8));
    layout.headerSize = static_cast<std::uint32_t>(getNumber(bytes, layout.optionalOffset + kSizeOfHeaders, 4));
    std::uint64_t tableEnd = std::uint64_t{layout.sectionTableOffset} + std::uint64_t{layout.sectionCount} * kSectionHeaderSize;
    if (tableEnd > bytes.size()) return fail(reason, "section table outside the file");
    for (std::uint32_t i = 0; i < layout.sectionCount; ++i) {
        std::uint32_t at = layout.sectionTableOffset + i * kSectionHeaderSize;
        PeSectionPlace place;
        place.name = bytes.substr(at, 8);
        place.name.resize(place.name.find('\0') == std::string::npos ? 8 : place.name.find('\0'));
        place.virtualSize = static_cast<std::uint32_t>(getNumber(bytes, at + 8, 4));
        place.virtualAddress = static_cast<std::uint32_t>(getNumber(bytes, at + 12, 4));
        place.rawSize = static_cast<std::uint32_t>(getNumber(bytes, at + 16, 4));
        place.rawOffset = static_cast<std::uint32_t>(getNumber(bytes, at + 20, 4));
        place.characteristics = static_cast<std::uint32_t>(getNumber(bytes, at + 36, 4));
        layout.sections.push_back(std::move(place));
    }
    return true;
}

bool directoryOf(const std::string& bytes, const PeLayout& layout, std::uint32_t index, std::uint32_t& rva,
                 std::uint32_t& size) {
    rva = size = 0;
    if (index >= layout.directoryCount) return false;
    std::uint64_t at = layout.directoriesOffset + std::uint64_t{index} * 8;
    rva = static_cast<std::uint32_t>(getNumber(bytes, at, 4));
    size = static_cast<std::uint32_t>(getNumber(bytes, at + 4, 4));
    return rva != 0 || size != 0;
}

bool fileRangeFrom(const PeLayout& layout, std::uint64_t fileSize, std::uint32_t rva, std::uint64_t& at,
                   std::uint64_t& length) {
    for (const PeSectionPlace& section : layout.sections) {
        // What lies past the section's file data is zeros in memory: nothing is read from there.
        std::uint64_t inFile = section.virtualSize > 0 ? std::min(section.rawSize, section.virtualSize) : section.rawSize;
        if (rva < section.virtualAddress || rva - section.virtualAddress >= inFile) continue;
        std::uint64_t offsetInSection = rva - section.virtualAddress;
        at = std::uint64_t{section.rawOffset} + offsetInSection;
        if (at >= fileSize) return false;
        length = std::min(inFile - offsetInSection, fileSize - at);
        return true;
    }
    return false;
}

bool bytesAtAddress(const std::string& bytes, const PeLayout& layout, std::uint32_t rva, std::uint32_t size,
                    std::string& out) {
    std::uint64_t at = 0, length = 0;
    if (!fileRangeFrom(layout, bytes.size(), rva, at, length) || size > length) return false;
    out = bytes.substr(static_cast<std::size_t>(at), size);
    return true;
}

bool parsePe(const std::string& bytes, PeImage& image, std::string& reason) {
    image = PeImage{};
    PeLayout layout;
    if (!readPeLayout(bytes, layout, reason)) return false;
    image.ntOffset = layout.ntOffset;
    if (layout.machine != kMachineAmd64) return fail(reason, "not an x64 image");
    if (layout.hasSymbols) return fail(reason, "carries a symbol table (not a stripped stub)");
    image.optionalOffset = layout.optionalOffset;
    image.sectionTableOffset = layout.sectionTableOffset;
    if (layout.magic != kOptionalMagicPe32Plus) return fail(reason, "not a PE32+ image");
    if (layout.optionalSize < kDataDirectories + 16 * 8) return fail(reason, "optional header too short");
    if (getNumber(bytes, image.optionalOffset + kNumberOfRvaAndSizes, 4) < 16) return fail(reason, "too few data directories");
    std::uint32_t sectionCount = layout.sectionCount;
    image.sectionAlignment = static_cast<std::uint32_t>(getNumber(bytes, image.optionalOffset + kSectionAlignmentField, 4));
    image.fileAlignment = static_cast<std::uint32_t>(getNumber(bytes, image.optionalOffset + kFileAlignmentField, 4));
    auto powerOfTwo = [](std::uint32_t value) { return value != 0 && (value & (value - 1)) == 0; };
    if (!powerOfTwo(image.sectionAlignment) || !powerOfTwo(image.fileAlignment) || image.fileAlignment < 0x200 ||
        image.sectionAlignment < image.fileAlignment) {
        return fail(reason, "unusual section or file alignment");
    }
    std::uint64_t security = image.optionalOffset + kDataDirectories + kSecurityDirectory * 8;
    image.certificateTableOffset = static_cast<std::uint32_t>(getNumber(bytes, security, 4));
    image.certificateTableSize = static_cast<std::uint32_t>(getNumber(bytes, security + 4, 4));
    std::uint32_t headerSize = layout.headerSize;
    if (headerSize > bytes.size() || image.sectionTableOffset + sectionCount * kSectionHeaderSize > headerSize) {
        return fail(reason, "section table outside the headers");
    }
    image.headers = bytes.substr(0, headerSize);
    image.subsystem = static_cast<std::uint16_t>(getNumber(bytes, image.optionalOffset + kSubsystem, 2));

    std::uint64_t end = headerSize;
    for (const PeSectionPlace& place : layout.sections) {
        PeSection section;
        section.name = place.name;
        section.virtualSize = place.virtualSize;
        section.virtualAddress = place.virtualAddress;
        std::uint32_t rawSize = place.rawSize;
        section.rawOffset = place.rawOffset;
        section.characteristics = place.characteristics;
        if (rawSize > 0) {
            // The builder writes the stub's sections back to back, as the linker laid them, and
            // puts the sections it adds on a page, after zeros.
            bool afterPadding = section.rawOffset > end && section.rawOffset % kAddedSectionFileAlignment == 0 &&
                                section.rawOffset <= bytes.size() &&
                                bytes.find_first_not_of('\0', end) >= section.rawOffset;
            if ((section.rawOffset != end && !afterPadding) || rawSize > bytes.size() - section.rawOffset) {
                return fail(reason, "section " + section.name + " lies outside the file, out of order or after a gap");
            }
            section.raw = bytes.substr(section.rawOffset, rawSize);
            end = section.rawOffset + rawSize;
        }
        if (!image.sections.empty() && section.virtualAddress < nextSectionAddress(image)) {
            return fail(reason, "sections out of order in memory");
        }
        image.sections.push_back(std::move(section));
    }
    if (isSigned(image)) {
        if (!certificateTableIsSound(bytes, image, end, reason)) return false;
    } else if (end != bytes.size()) {
        return fail(reason, "has data after its last section");
    }
    image.stubTableEnd = image.sectionTableOffset + sectionCount * kSectionHeaderSize;
    return true;
}

// The first match, or null. The pointer leads into image.sections, so adding a section may
// invalidate it.
const PeSection* findSection(const PeImage& image, const std::string& name) {
    for (const PeSection& section : image.sections) {
        if (section.name == name) return &section;
    }
    return nullptr;
}

// First aligned address after the last section, which must exist. A virtual size of 0 falls back
// to the size of the file data. For example, address 0x3000 with size 0x1234 and alignment 0x1000
// ends at 0x4234 and gives 0x5000.
std::uint32_t nextSectionAddress(const PeImage& image) {
    const PeSection& last = image.sections.back();
    std::uint32_t size = last.virtualSize > 0 ? last.virtualSize : static_cast<std::uint32_t>(last.raw.size());
    return static_cast<std::uint32_t>(alignUp(std::uint64_t{last.virtualAddress} + size, image.sectionAlignment));
}

// Appends a read-only data section behind the others in memory. Its place in the file is left open
// until buildPe, which recognises it by the added flag. The 32-bit virtual size cannot hold 4 GiB
// or more, but buildPe refuses pieces of that size.
void addDataSection(PeImage& image, const std::string& name, std::vector<Piece> pieces) {
    PeSection section;
    section.name = name;
    section.virtualAddress = nextSectionAddress(image);
    section.virtualSize = static_cast<std::uint32_t>(sizeOf(pieces));
    section.characteristics = kSectionInitializedData | kSectionMemoryRead;
    section.pieces = std::move(pieces);
    section.added = true;
    image.sections.push_back(std::move(section));
}

bool buildPe(const PeImage& image, std::vector<Piece>& pieces, std::uint64_t& checksumAt, std::string& reason) {
    std::string headers = image.headers;
    std::uint32_t tableEnd = image.sectionTableOffset + static_cast<std::uint32_t>(image.sections.size()) * kSectionHeaderSize;
    if (tableEnd > headers.size()) return fail(reason, "no room in the headers for the added sections");
    // The new entries may only take the place of padding.
    for (std::uint32_t at = image.stubTableEnd; at < tableEnd; ++at) {
        if (headers[at] != 0) return fail(reason, "no room in the headers for the added sections");
    }

    std::vector<Piece> body;
    std::uint64_t fileEnd = headers.size();
    std::uint64_t addedInitialized = 0;
    std::uint32_t imageEnd = 0;
    for (std::size_t i = 0; i < image.sections.size(); ++i) {
        const PeSection& section = image.sections[i];
        std::uint32_t rawOffset = section.rawOffset;
        std::uint64_t rawSize = section.raw.size();
        if (section.added) {
            std::uint64_t size = sizeOf(section.pieces);
            rawOffset = static_cast<std::uint32_t>(alignUp(fileEnd, std::max(image.fileAlignment, kAddedSectionFileAlignment)));
            rawSize = alignUp(size, image.fileAlignment);
            if (rawOffset > fileEnd) body.push_back(Piece{std::string(rawOffset - fileEnd, '\0'), {}, 0});
            for (const Piece& piece : section.pieces) body.push_back(piece);
            body.push_back(Piece{std::string(rawSize - size, '\0'), {}, 0});
            addedInitialized += rawSize;
        } else if (rawSize > 0) {
            if (rawOffset > fileEnd) body.push_back(Piece{std::string(rawOffset - fileEnd, '\0'), {}, 0});
            body.push_back(Piece{section.raw, {}, 0});
        }
        if (rawSize > 0) fileEnd = rawOffset + rawSize;
        if (rawSize > 0xFFFFFFFFu || fileEnd > 0xFFFFFFFFu) return fail(reason, "image would pass 4 GiB");
        std::uint32_t at = image.sectionTableOffset + static_cast<std::uint32_t>(i) * kSectionHeaderSize;
        std::string name = section.name;
        name.resize(8, '\0');
        headers.replace(at, 8, name);
        setNumber(headers, at + 8, section.virtualSize, 4);
        setNumber(headers, at + 12, section.virtualAddress, 4);
        setNumber(headers, at + 16, rawSize, 4);
        setNumber(headers, at + 20, rawSize > 0 ? rawOffset : 0, 4);
        setNumber(headers, at + 24, 0, 4);
        setNumber(headers, at + 28, 0, 4);
        setNumber(headers, at + 32, 0, 4);
        setNumber(headers, at + 36, section.characteristics, 4);
        std::uint32_t size = section.virtualSize > 0 ? section.virtualSize : static_cast<std::uint32_t>(rawSize);
        imageEnd = static_cast<std::uint32_t>(alignUp(std::uint64_t{section.virtualAddress} + size, image.sectionAlignment));
    }

    std::uint32_t coff = image.ntOffset + 4;
    std::uint32_t optional = image.optionalOffset;
    setNumber(headers, coff + 2, image.sections.size(), 2);
    setNumber(headers, coff + 4, 0, 4);  // no time stamp: the same inputs give the same bytes
    setNumber(headers, optional + kSizeOfInitializedData,
              getNumber(headers, optional + kSizeOfInitializedData, 4) + addedInitialized, 4);
    setNumber(headers, optional + kSizeOfImage, imageEnd, 4);
    setNumber(headers, optional + kCheckSum, 0, 4);
    setNumber(headers, optional + kSubsystem, image.subsystem, 2);
    std::uint32_t resource = optional + kDataDirectories + kResourceDirectory * 8;
    setNumber(headers, resource, image.resourceRva, 4);
    setNumber(headers, resource + 4, image.resourceSize, 4);
    // No certificate table is written: a signature of the stub would not match the new image.
    std::uint32_t security = optional + kDataDirectories + kSecurityDirectory * 8;
    setNumber(headers, security, 0, 4);
    setNumber(headers, security + 4, 0, 4);

    checksumAt = optional + kCheckSum;
    pieces.clear();
    pieces.push_back(Piece{std::move(headers), {}, 0});
    for (Piece& piece : body) pieces.push_back(std::move(piece));
    return true;
}

}  // namespace pack
