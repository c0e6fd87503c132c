// The packer's image readers over arbitrary files: a PE stub, an ELF stub, a packed launcher
// of either target (zorvel-pack --list) and an icon. What the PE and ELF readers accept is
// also laid out again with a section added, as packing does.
//
// Input: one byte that picks the reader (its value modulo 4), then the file.
#include <string>
#include <vector>

#include "tests/fuzz/designed_end.h"
#include "tools/pack/elf_image.h"
#include "tools/pack/launcher_image.h"
#include "tools/pack/pe_image.h"
#include "tools/pack/pe_resources.h"

namespace {

std::vector<pack::Piece> smallSection() { return {pack::Piece{std::string(100, 'x'), {}, 0}}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string reason;
    switch (data[0] % 4) {
        case 0: {
            pack::PeImage image;
            // As packing goes on only with a stub: its mark there, no data or resources yet.
            if (!pack::parsePe(bytes, image, reason) || pack::findSection(image, ".zvstub") == nullptr ||
                pack::findSection(image, ".zvdata") != nullptr || pack::findSection(image, ".rsrc") != nullptr) {
                break;
            }
            pack::addDataSection(image, ".zvdata", smallSection());
            std::vector<pack::Piece> pieces;
            std::uint64_t checksumAt = 0;
            pack::buildPe(image, pieces, checksumAt, reason);
            break;
        }
        case 1: {
            pack::ElfImage image;
            if (!pack::parseElf(bytes, image, reason) || !pack::hasSection(image, ".zvstub") ||
                pack::hasSection(image, ".zvdata")) {
                break;
            }
            pack::addDataSection(image, ".zvdata", smallSection());
            std::vector<pack::Piece> pieces;
            pack::buildElf(image, pieces);
            break;
        }
        case 2: {
            std::string block;
            bool image = bytes.compare(0, 2, "MZ") == 0 || bytes.compare(0, 4, "\x7f" "ELF") == 0;
            if (image) pack::readLauncherData("fuzz.launcher", bytes, block);
            break;
        }
        default: {
            std::vector<pack::IconImage> icons;
            pack::parseIco(bytes, icons, reason);
            break;
        }
    }
    return 0;
}
