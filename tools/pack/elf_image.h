// ELF64 images as data, the same shape as the PE side: a parser into a small model, a
// change (a section added after everything the loader maps), a builder that lays it out.
// The added section is not part of any segment: the launcher maps it from its own file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pack/image_writer.h"

namespace pack {

struct ElfSection {
    std::string name;
    std::string header;  // the 64-byte section header as read (name offset rewritten on build)
    std::vector<Piece> pieces;  // an added section's contents
    bool added = false;
};

// The ELF machines of the Linux targets.
constexpr std::uint16_t kElfMachineX64 = 62;
constexpr std::uint16_t kElfMachineArm64 = 183;

struct ElfImage {
    std::uint16_t machine = 0;  // kElfMachineX64 or kElfMachineArm64
    std::string contents;  // the file up to its section header table
    std::vector<ElfSection> sections;
    std::uint16_t namesIndex = 0;  // the section holding the section names
};

bool parseElf(const std::string& bytes, ElfImage& image, std::string& reason);
bool hasSection(const ElfImage& image, const std::string& name);
void addDataSection(ElfImage& image, const std::string& name, std::vector<Piece> pieces);
// Contents, then each added section on a page boundary (so that it maps in place), then a
// new section name table and the section header table.
void buildElf(const ElfImage& image, std::vector<Piece>& pieces);

}  // namespace pack
