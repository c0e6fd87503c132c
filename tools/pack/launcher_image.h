// A finished launcher from a stub: the container (texts and block) added to a copy of the
// stub and, for Windows, the resources. Checked in two steps so that a bad stub or icon is
// refused before the (long) compression starts.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "format/attached_container.h"
#include "tools/pack/elf_image.h"
#include "tools/pack/pe_image.h"
#include "tools/pack/pe_resources.h"
#include "tools/pack/texts.h"

namespace pack {

enum class Target { LinuxX64, WindowsX64, LinuxArm64 };

// What the packer knows of each target: the name --target takes, the stub found beside the
// packer, and for a Linux target the ELF machine its stub must be built for. Every packer
// writes every target, whatever machine it runs on.
struct TargetInfo {
    Target target;
    const char* name;
    const char* stubName;
    bool windows;
    std::uint16_t elfMachine;  // 0 for Windows
    const char* machineName;   // as messages name it
};

// The target --target names, or null.
const TargetInfo* findTarget(const std::string& name);
// "linux-x64, linux-arm64 or windows-x64", for messages; with '|' between for the usage.
std::string targetNames(const char* between, const char* last);

struct LauncherPlan {
    Target target;
    Texts texts;
    std::uint32_t launchOptions = 0;  // kLaunchOption bits
    std::string buildDigest;          // 16 bytes (build_identity.h); the launcher's marker names it
    // A Windows launcher of the console kind (console subsystem) instead of the windowed one.
    // Linux programs have one kind: there it changes nothing.
    bool console = false;
    PeImage pe;
    ElfImage elf;
    std::vector<IconImage> icons;
    std::string executionLevel = "asInvoker";  // what the Windows launcher's manifest asks for
};

// Reads and checks the stub (and the icon, empty for ours); false after a message.
bool planLauncher(Target target, const std::filesystem::path& stub, const std::filesystem::path& icon,
                  const Texts& texts, LauncherPlan& plan);

// True for a file that begins as a Windows or a Linux program does; a block begins otherwise.
bool isLauncherImage(const std::string& bytes);

// The container found in a packed launcher's data section, and how the image describes itself.
// parts point into container: the struct stays where it was filled.
struct LauncherData {
    std::string container;
    AttachedParts parts;
    std::string kind;       // console, windowed, or one for both uses (Linux)
    std::string signature;  // Windows images only
};

// Finds and reads the container of a packed launcher of either target. False after a message
// naming the file when it is no launcher or its data section is missing or damaged.
bool readLauncherContainer(const std::filesystem::path& file, const std::string& bytes, LauncherData& data);

// The data section of a packed launcher of either target, read back: the texts printed, the
// block copied out. False after a message when the file is no launcher or its data section
// is missing or damaged.
bool readLauncherData(const std::filesystem::path& file, const std::string& bytes, std::string& block);

// Writes the launcher around the block file, with the archive's index beside it (none for a
// block placed as it stands); false after a message, leaving no output.
bool writeLauncher(LauncherPlan& plan, const std::string& index, const std::filesystem::path& block,
                   const std::filesystem::path& output);

}  // namespace pack
