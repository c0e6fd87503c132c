// What a Windows launcher takes from its main program where no option gives it: the icon
// group, the texts and versions of the version resource, and the execution level its manifest
// asks for. The program's resource tree is read as data from a file anyone may have made.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "tools/pack/launcher_image.h"
#include "tools/pack/pe_resources.h"

namespace pack {

// A version resource: its fixed part's versions and its first string table's texts, each
// text empty where the program has none, or none a launcher can carry.
struct ProgramVersion {
    bool present = false;
    std::uint16_t fileVersion[4] = {};
    std::uint16_t productVersion[4] = {};
    std::u16string company, product, description, copyright, fileVersionWords, productVersionWords;
};

struct MainProgramIdentity {
    std::vector<IconImage> icons;  // the first icon group's images; empty when it has none
    ProgramVersion version;
    std::string executionLevel;  // one of kExecutionLevels; empty when the manifest names none
};

// Reads the identity out of a program's bytes. A part that cannot be read is left out with a
// warning (in words that follow the file's name); false with the reason when the program must
// be refused: the execution level it asks for cannot be known, and a launcher that asked for
// the wrong one could not start it. A file that is no Windows image has no identity.
bool readMainProgramIdentity(const std::string& bytes, MainProgramIdentity& identity,
                             std::vector<std::string>& warnings, std::string& reason);

// The same for the main file of an application directory: the warnings printed, false after a
// message. A main file that is missing or no plain file is left to the archive's checks.
bool readMainProgramIdentity(const std::filesystem::path& appDirectory, const std::string& mainFile,
                             MainProgramIdentity& identity);

// What the bytes of a file named fileName are when they are no program that Windows x64 starts
// as a process of its own ("a batch file ...", "a script ...", "a library (DLL)", a program for
// another machine, a driver); empty when they are one: a PE image of an x64 or x86 program for
// the windowed or console subsystem.
std::string whyNoWindowsProgram(const std::string& bytes, const std::string& fileName);

// For a Windows target: false after a message naming the main file when it is no Windows
// program, saying how an interpreter is packed with its script. A main file that is missing or
// no plain file is left to the archive's checks.
bool mainIsWindowsProgram(const std::filesystem::path& appDirectory, const std::string& mainFile);

// Which options the user gave, so that the main program gives only the others.
struct GivenIdentity {
    bool company = false;
    bool product = false;
    bool version = false;
    bool icon = false;
};

// Puts what the main program gives into the plan (texts, icons, execution level) where the
// options gave nothing.
void takeMainProgramIdentity(const MainProgramIdentity& identity, const GivenIdentity& given, LauncherPlan& plan);

// A launcher's identity as the version resource, icon group and manifest written from these
// will hold it.
MainProgramIdentity identityOf(const Texts& texts, const std::vector<IconImage>& icons, const std::string& executionLevel);

// What the packer gives a launcher where no option and no main program gives anything, the
// product being the name of --out.
MainProgramIdentity defaultIdentity(const std::string& product);

// Prints each field of a launcher's identity with where it came from, told by comparing its
// value with the main program's and the default's: while packing, and in --list.
void showIdentity(const MainProgramIdentity& launcher, const MainProgramIdentity& program,
                  const MainProgramIdentity& defaults);

}  // namespace pack
