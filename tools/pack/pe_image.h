// PE32+ images as data: a parser that turns a stub's bytes into a small model, changes to
// the model (sections added at the end), and a builder that lays the model out again with
// every alignment, size, directory and the checksum computed in one place.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pack/image_writer.h"

namespace pack {

struct PeSection {
    std::string name;  // at most 8 bytes
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t characteristics = 0;
    // A section of the stub keeps its file place and its raw bytes (a multiple of the file
    // alignment); an added one is laid out by the builder from its pieces.
    std::uint32_t rawOffset = 0;
    std::string raw;
    std::vector<Piece> pieces;
    bool added = false;
};

struct PeImage {
    std::string headers;  // the file's first SizeOfHeaders bytes
    std::uint32_t ntOffset = 0;       // "PE\0\0"
    std::uint32_t optionalOffset = 0;
    std::uint32_t sectionTableOffset = 0;
    std::uint32_t stubTableEnd = 0;   // where the stub's own section table ends
    std::uint32_t sectionAlignment = 0;
    std::uint32_t fileAlignment = 0;
    std::vector<PeSection> sections;
    // Set by the changes; the builder writes them into the data directory.
    std::uint32_t resourceRva = 0;
    std::uint32_t resourceSize = 0;
    // The kind of program, read from the stub; the builder writes it back.
    std::uint16_t subsystem = 0;
    // A signed image's certificate table (Authenticode), appended after the last section: a
    // file offset and a size, both 0 when the image is not signed. The builder writes none.
    std::uint32_t certificateTableOffset = 0;
    std::uint32_t certificateTableSize = 0;
};

constexpr std::uint16_t kSubsystemWindows = 2;  // windowed: no console of its own
constexpr std::uint16_t kSubsystemConsole = 3;  // shares its caller's console, or gets one

constexpr std::uint32_t kSectionInitializedData = 0x00000040;
constexpr std::uint32_t kSectionMemoryRead = 0x40000000;

// A section as any image's table names it.
struct PeSectionPlace {
    std::string name;
    std::uint32_t virtualAddress = 0;
    std::uint32_t virtualSize = 0;
    std::uint32_t rawOffset = 0;
    std::uint32_t rawSize = 0;
    std::uint32_t characteristics = 0;
};

// Where the parts of any PE image lie (PE32 or PE32+, any machine, with symbols or data after
// its sections): enough to read a directory's bytes. Only the section table is known to lie in
// the file; everything found through it is checked when it is read.
struct PeLayout {
    std::uint32_t ntOffset = 0;
    std::uint16_t machine = 0;
    std::uint16_t magic = 0;
    bool hasSymbols = false;
    std::uint32_t optionalOffset = 0;
    std::uint32_t optionalSize = 0;
    std::uint32_t sectionTableOffset = 0;
    std::uint32_t sectionCount = 0;
    std::uint32_t headerSize = 0;
    std::uint32_t directoriesOffset = 0;
    std::uint32_t directoryCount = 0;  // those that the optional header has room for
    std::vector<PeSectionPlace> sections;
};

constexpr std::uint32_t kDirectoryResource = 2;

// False with the reason when the bytes hold no PE headers and section table.
bool readPeLayout(const std::string& bytes, PeLayout& layout, std::string& reason);

// Data directory `index`; false when the image has none there (or it is empty).
bool directoryOf(const std::string& bytes, const PeLayout& layout, std::uint32_t index, std::uint32_t& rva,
                 std::uint32_t& size);

// Where address rva lies in a file of fileSize bytes, and how many bytes from there on its
// section's file data holds; false when no section's file data holds rva.
bool fileRangeFrom(const PeLayout& layout, std::uint64_t fileSize, std::uint32_t rva, std::uint64_t& at,
                   std::uint64_t& length);

// The size bytes at address rva, all from the file data of one section; false when no
// section's file data holds them all.
bool bytesAtAddress(const std::string& bytes, const PeLayout& layout, std::uint32_t rva, std::uint32_t size,
                    std::string& out);

// Reads a stub or a launcher; false with the reason when the bytes are not a PE32+ image laid
// out as the packer lays one out (no symbols, nothing after the last section but a sound
// certificate table).
bool parsePe(const std::string& bytes, PeImage& image, std::string& reason);

// Whether the image names a certificate table: signed after it was laid out.
bool isSigned(const PeImage& image);

const PeSection* findSection(const PeImage& image, const std::string& name);

// The virtual address the next added section gets.
std::uint32_t nextSectionAddress(const PeImage& image);

// Adds read-only initialised data at the end of the image.
void addDataSection(PeImage& image, const std::string& name, std::vector<Piece> pieces);

// The laid-out file, and where its checksum goes. False with a reason when the headers have
// no room for the section table.
bool buildPe(const PeImage& image, std::vector<Piece>& pieces, std::uint64_t& checksumAt, std::string& reason);

}  // namespace pack
