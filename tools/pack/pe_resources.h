// The resource section the packer writes into a Windows launcher: the application manifest,
// the version resource made from the texts, and the icons of an .ico file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pack/texts.h"

namespace pack {

// Resource types, as the format numbers them.
constexpr std::uint32_t kTypeIcon = 3;
constexpr std::uint32_t kTypeGroupIcon = 14;
constexpr std::uint32_t kTypeVersion = 16;
constexpr std::uint32_t kTypeManifest = 24;

// The first field of a version resource's fixed part.
constexpr std::uint32_t kFixedVersionSignature = 0xFEEF04BDu;

// What a manifest may ask Windows for: run as the caller, or elevated.
constexpr const char* kExecutionLevels[] = {"asInvoker", "highestAvailable", "requireAdministrator"};

struct IconImage {
    std::uint8_t width, height, colors, reserved;
    std::uint16_t planes, bitCount;
    std::string data;
    bool operator==(const IconImage&) const = default;
};

// The first eight bytes of an image's entry, laid out alike in an .ico file's directory and in
// an icon group: width, height, colours, reserved, planes, bits per pixel.
void readIconEntryHeader(const std::string& bytes, std::size_t at, IconImage& image);

// Whether an icon image's bytes start as one does: a PNG file or a bitmap's header.
bool isIconImageData(const std::string& data);

// The images of an .ico file; false with the reason when the bytes are not a valid one.
bool parseIco(const std::string& bytes, std::vector<IconImage>& images, std::string& reason);

// The .rsrc section's bytes for a section placed at rva (its data entries hold addresses); the
// manifest asks for executionLevel, one of kExecutionLevels.
std::string buildResources(const Texts& texts, const std::vector<IconImage>& icons, const std::string& executionLevel,
                           std::uint32_t rva);

// Ours, drawn by tools/make_icon.py at build time.
extern const unsigned char DefaultIcon[];
extern const std::size_t DefaultIconSize;

}  // namespace pack
