// The packer's image readers over arbitrary files: a PE stub, an ELF stub, a packed launcher
// of either target (zorvel-pack --list), an icon and a main program whose identity (icons,
// version resource, manifest) a Windows launcher takes. What the PE and ELF readers accept is
// also laid out again with a section added, as packing does; an identity read is laid out as
// the launcher's resources.
//
// Input: one byte that picks the reader (its value modulo 5), then the file.
#include <string>
#include <vector>

#include "tests/fuzz/designed_end.h"
#include "tools/pack/elf_image.h"
#include "tools/pack/launcher_image.h"
#include "tools/pack/main_program_identity.h"
#include "tools/pack/pe_image.h"
#include "tools/pack/pe_resources.h"

namespace {

std::vector<pack::Piece> smallSection() { return {pack::Piece{std::string(100, 'x'), {}, 0}}; }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    std::string bytes(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string reason;
    switch (data[0] % 5) {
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
        case 4: {
            pack::MainProgramIdentity identity;
            std::vector<std::string> warnings;
            if (!pack::readMainProgramIdentity(bytes, identity, warnings, reason)) break;
            pack::Texts texts{u"{TEMP}/x", u"Zorvel", u"x", u"1.12.3.0", {1, 12, 3, 0}};
            pack::LauncherPlan plan;
            plan.texts = texts;
            plan.icons.resize(1);
            pack::GivenIdentity given;
            pack::takeMainProgramIdentity(identity, given, plan);
            pack::buildResources(plan.texts, plan.icons, plan.executionLevel, 0x10000);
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
