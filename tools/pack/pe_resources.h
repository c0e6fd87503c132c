// The resource section the packer writes into a Windows launcher: the application manifest,
// the version resource made from the texts, and the icons of an .ico file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pack/texts.h"

namespace pack {

struct IconImage {
    std::uint8_t width, height, colors, reserved;
    std::uint16_t planes, bitCount;
    std::string data;
};

// The images of an .ico file; false with the reason when the bytes are not a valid one.
bool parseIco(const std::string& bytes, std::vector<IconImage>& images, std::string& reason);

// The .rsrc section's bytes for a section placed at rva (its data entries hold addresses).
std::string buildResources(const Texts& texts, const std::vector<IconImage>& icons, std::uint32_t rva);

// Ours, drawn by tools/make_icon.py at build time.
extern const unsigned char DefaultIcon[];
extern const std::size_t DefaultIconSize;

}  // namespace pack
