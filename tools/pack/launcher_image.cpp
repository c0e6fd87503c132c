// Stub in, launcher out: the parts of the image are laid out by the format's builder and
// written in one pass.
#include "tools/pack/launcher_image.h"

#include <cstdio>
#include <system_error>

#include "format/attached_container.h"
#include "format/build_folder_rule.h"
#include "tools/pack/archive.h"
#include "tools/pack/build_identity.h"
#include "tools/pack/container.h"
#include "tools/pack/fixed_command.h"
#include "tools/pack/main_program_identity.h"

namespace fs = std::filesystem;

namespace pack {
namespace {

constexpr TargetInfo kTargets[] = {
    {Target::LinuxX64, "linux-x64", "zorvel-stub-linux-x64", false, kElfMachineX64, "x86-64"},
    {Target::LinuxArm64, "linux-arm64", "zorvel-stub-linux-arm64", false, kElfMachineArm64, "arm64"},
    {Target::WindowsX64, "windows-x64", "zorvel-stub-windows-x64.exe", true, 0, "x64"},
};

constexpr char kStubSection[] = ".zvstub";
constexpr char kResourceSection[] = ".rsrc";

bool refuse(const fs::path& file, const std::string& reason) {
    std::fprintf(stderr, "zorvel-pack: %s: %s\n", displayPath(file).c_str(), reason.c_str());
    return false;
}

// What Explorer shows of a Windows launcher and the elevation its manifest asks for, read
// back as a main program's would be, each field with where it came from: its main program is
// the block's first entry, and the default product is the launcher's own name.
void showLauncherIdentity(const fs::path& file, const std::string& bytes, const std::string& block) {
    MainProgramIdentity launcher, program;
    std::vector<std::string> warnings;
    std::string reason;
    if (!readMainProgramIdentity(bytes, launcher, warnings, reason)) {
        std::printf("resources: %s\n", reason.c_str());
        return;
    }
    for (const std::string& warning : warnings) std::printf("resources: %s\n", warning.c_str());
    std::string mainProgram;
    std::vector<std::string> programWarnings;
    // A main program that cannot be read gave nothing; the block's listing tells its damage.
    if (!firstEntryOfBlock(block, mainProgram) ||
        !readMainProgramIdentity(mainProgram, program, programWarnings, reason)) {
        program = MainProgramIdentity{};
    }
    showIdentity(launcher, program, defaultIdentity(productFromOutput(utf8Text(file.u8string()))));
}

std::u16string textOf(const WideChar* text) {
    std::u16string out;
    for (const WideChar* unit = text; *unit != 0; ++unit) out += static_cast<char16_t>(*unit);
    return out;
}

const TargetInfo& infoOf(Target target) {
    for (const TargetInfo& info : kTargets) {
        if (info.target == target) return info;
    }
    return kTargets[0];
}

// The Linux machine an ELF image is built for, by the name its target gives it.
const char* machineNameOf(std::uint16_t elfMachine) {
    for (const TargetInfo& info : kTargets) {
        if (!info.windows && info.elfMachine == elfMachine) return info.machineName;
    }
    return "another machine";
}

}  // namespace

const TargetInfo* findTarget(const std::string& name) {
    for (const TargetInfo& target : kTargets) {
        if (name == target.name) return &target;
    }
    return nullptr;
}

std::string targetNames(const char* between, const char* last) {
    std::string names;
    constexpr std::size_t count = sizeof kTargets / sizeof kTargets[0];
    for (std::size_t i = 0; i < count; ++i) {
        if (i > 0) names += i + 1 == count ? last : between;
        names += kTargets[i].name;
    }
    return names;
}

bool planLauncher(Target target, const fs::path& stub, const fs::path& icon, const Texts& texts, LauncherPlan& plan) {
    plan.target = target;
    plan.texts = texts;
    std::string bytes;
    if (!readWholeFile(stub, bytes)) return false;
    std::string reason;
    if (target == Target::WindowsX64) {
        if (!parsePe(bytes, plan.pe, reason)) return refuse(stub, "not a Windows launcher stub: " + reason);
        if (findSection(plan.pe, kStubSection) == nullptr) return refuse(stub, "not a Zorvel onefile stub (no .zvstub section)");
        if (findSection(plan.pe, kContainerSection) != nullptr) return refuse(stub, "holds an application already (a .zvdata section)");
        if (findSection(plan.pe, kResourceSection) != nullptr) return refuse(stub, "has resources already (a .rsrc section)");
        // Signing comes after packing: a signature made for the stub would not match the launcher.
        if (isSigned(plan.pe)) return refuse(stub, "is signed; pack an unsigned stub and sign the launcher afterwards");
        std::string iconBytes;
        if (icon.empty()) {
            iconBytes.assign(reinterpret_cast<const char*>(DefaultIcon), DefaultIconSize);
        } else if (!readWholeFile(icon, iconBytes)) {
            return false;
        }
        if (!parseIco(iconBytes, plan.icons, reason)) return refuse(icon.empty() ? fs::path("default icon") : icon, reason);
    } else {
        if (!icon.empty()) return refuse(icon, "--icon is for a Windows target only");
        if (!parseElf(bytes, plan.elf, reason)) return refuse(stub, "not a Linux launcher stub: " + reason);
        const TargetInfo& wanted = infoOf(target);
        if (plan.elf.machine != wanted.elfMachine) {
            return refuse(stub, std::string("is not a stub for ") + wanted.name + " (it is built for " +
                                    machineNameOf(plan.elf.machine) + ")");
        }
        if (!hasSection(plan.elf, kStubSection)) return refuse(stub, "not a Zorvel onefile stub (no .zvstub section)");
        if (hasSection(plan.elf, kContainerSection)) return refuse(stub, "holds an application already (a .zvdata section)");
    }
    return true;
}

bool isLauncherImage(const std::string& bytes) {
    return bytes.compare(0, 2, "MZ") == 0 || bytes.compare(0, 4, "\x7f" "ELF") == 0;
}

bool readLauncherContainer(const fs::path& file, const std::string& bytes, LauncherData& data) {
    std::string& container = data.container;
    std::string& kind = data.kind;
    std::string& signature = data.signature;
    std::string reason;
    kind = "one for both uses (Linux programs have no kinds)";
    if (bytes.compare(0, 2, "MZ") == 0) {
        PeImage pe;
        if (!parsePe(bytes, pe, reason)) return refuse(file, "not a launcher: " + reason);
        kind = pe.subsystem == kSubsystemConsole  ? "console (console subsystem)"
               : pe.subsystem == kSubsystemWindows ? "windowed (GUI subsystem)"
                                                  : "subsystem " + std::to_string(pe.subsystem);
        // The certificate table lies past the sections, so the data section reads as it was
        // written. What the signature covers is left to the tools that check signatures.
        signature = isSigned(pe) ? "signed (a certificate table of " + std::to_string(pe.certificateTableSize) +
                                       " bytes; not verified here)"
                                 : "none";
        const PeSection* section = findSection(pe, kContainerSection);
        if (section == nullptr) return refuse(file, "no .zvdata section: not a packed launcher");
        container = section->raw.substr(0, section->virtualSize);
    } else {
        ElfImage elf;
        if (!parseElf(bytes, elf, reason)) return refuse(file, "not a launcher: " + reason);
        const ElfSection* section = nullptr;
        for (const ElfSection& candidate : elf.sections) {
            if (candidate.name == kContainerSection) section = &candidate;
        }
        if (section == nullptr) return refuse(file, "no .zvdata section: not a packed launcher");
        // A section without file contents (SHT_NOBITS) may name any range.
        std::uint64_t offset = getNumber(section->header, 24, 8);
        std::uint64_t size = getNumber(section->header, 32, 8);
        if (offset > bytes.size() || size > bytes.size() - offset) return refuse(file, "damaged .zvdata section");
        container = bytes.substr(offset, size);
    }
    if (!readAttachedContainer(reinterpret_cast<const unsigned char*>(container.data()), container.size(), data.parts)) {
        return refuse(file, "damaged .zvdata section");
    }
    return true;
}

bool readLauncherData(const fs::path& file, const std::string& bytes, std::string& block) {
    LauncherData data;
    if (!readLauncherContainer(file, bytes, data)) return false;
    const AttachedParts& parts = data.parts;
    std::printf("kind: %s\n", data.kind.c_str());
    if (!data.signature.empty()) std::printf("signature: %s\n", data.signature.c_str());
    const char* names[kTextCount] = {"spec", "company", "product", "file version", "product version"};
    for (int i = 0; i < kTextCount; ++i) std::printf("%s: %s\n", names[i], utf16ToUtf8(textOf(parts.texts[i])).c_str());
    // The version resource may show the main program's versions; the folder keeps the options'.
    std::printf("folder version: %s ({VERSION} and {FILE_VERSION}: --version, or the default)\n",
                utf16ToUtf8(textOf(parts.texts[kTextFileVersion])).c_str());
    std::printf("old versions: %s\n", (parts.launchOptions & kLaunchOptionKeepOldVersions) ? "kept" : "removed");
    std::printf("build: %s\n", parts.buildDigest == nullptr
                                   ? "not recorded"
                                   : toHex(std::string(reinterpret_cast<const char*>(parts.buildDigest), kBuildDigestSize)).c_str());
    std::u16string spec = textOf(parts.texts[kTextSpec]);
    std::size_t leaf = lastComponentStart(spec.c_str());
    if (!specNamesBuildFolder(spec.c_str())) {
        std::printf("layout: the last part of the spec names no version: no other build is ever removed\n");
    } else {
        std::printf("layout: one folder per build in %s; %s\n", utf16ToUtf8(spec.substr(0, leaf - 1)).c_str(),
                    (parts.launchOptions & kLaunchOptionKeepOldVersions)
                        ? "other builds there are kept"
                        : "a start that writes removes other builds of this application there that nobody runs");
    }
    // {CACHE_DIR} moves at run time; the listing names the variable that moves it.
    std::u16string folded = spec;
    for (char16_t& unit : folded) unit = unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit;
    std::printf("cache folder: %s\n", folded.find(u"{CACHE_DIR}") != std::u16string::npos
                                          ? "{CACHE_DIR} is ZORVEL_ONEFILE_CACHE_DIR when a start finds it set to an "
                                            "absolute path, else the user's cache folder"
                                          : "the spec holds no {CACHE_DIR}: ZORVEL_ONEFILE_CACHE_DIR moves nothing");
    std::printf("progress: %s\n", (parts.launchOptions & kLaunchOptionNoProgress) ? "never shown" : "shown on a slow first start");
    std::printf("verification: %s\n", (parts.launchOptions & kLaunchOptionVerifyEveryStart)
                                           ? "every file's contents at every start"
                                           : "contents of files whose metadata changed since the last verified start");
    showFixedCommand(parts);
    block.assign(reinterpret_cast<const char*>(parts.block), static_cast<std::size_t>(parts.blockLength));
    if (bytes.compare(0, 2, "MZ") == 0) showLauncherIdentity(file, bytes, block);
    return true;
}

bool writeLauncher(LauncherPlan& plan, const std::string& index, const fs::path& block, const fs::path& output) {
    std::error_code error;
    std::uint64_t blockLength = fs::file_size(block, error);
    if (error) return refuse(block, "cannot be read: " + error.message());
    std::vector<Piece> container = containerPieces(plan.texts, plan.launchOptions, index, block, blockLength, plan.buildDigest);
    std::vector<Piece> pieces;
    std::uint64_t checksumAt = 0;
    if (plan.target == Target::WindowsX64) {
        if (plan.console) plan.pe.subsystem = kSubsystemConsole;
        addDataSection(plan.pe, kContainerSection, std::move(container));
        std::uint32_t resourceRva = nextSectionAddress(plan.pe);
        std::string resources = buildResources(plan.texts, plan.icons, plan.executionLevel, resourceRva);
        plan.pe.resourceRva = resourceRva;
        plan.pe.resourceSize = static_cast<std::uint32_t>(resources.size());
        addDataSection(plan.pe, kResourceSection, {Piece{std::move(resources), {}, 0}});
        std::string reason;
        if (!buildPe(plan.pe, pieces, checksumAt, reason)) return refuse(output, reason);
    } else {
        addDataSection(plan.elf, kContainerSection, std::move(container));
        buildElf(plan.elf, pieces);
    }
    if (!writePieces(pieces, output, checksumAt)) return false;
    // Executable for its owner and readable by all, as a linker leaves a program.
    fs::permissions(output, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                fs::perms::others_read | fs::perms::others_exec, error);
    return true;
}

}  // namespace pack
