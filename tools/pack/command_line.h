// The packer's command line: one table of every option, from which the parser, the usage that
// --help prints and the check that an option goes with its command are all made.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "tools/pack/archive.h"
#include "tools/pack/texts.h"

namespace pack {

// What a line asks for. Each option of the table names the commands it goes with.
enum Command : unsigned {
    kPackingApp = 1u << 0,    // --app and --main: a launcher, or the block alone
    kPlacingBlock = 1u << 1,  // --block: a block made elsewhere, placed into a launcher as it stands
    kListing = 1u << 2,
    kVerifying = 1u << 3,
    kExtracting = 1u << 4,
};

// A command line as read, each option's value where the table puts it.
struct Arguments {
    unsigned command = kPackingApp;
    std::string app, mainFile, block, target, out, stub, icon;
    std::string list, verify, extract, to;
    // Without --product, the product is named after --out; without --spec, the folder is
    // named after the product and the build.
    std::string company = kDefaultCompany, product, version = kDefaultVersion, spec;
    std::uint32_t launchOptions = 0;  // kLaunchOption bits
    bool console = false;
    // --arg and --env, in the order given.
    std::vector<std::string> fixedArguments, fixedVariables;
    Options options;
    bool help = false;
    bool packerVersion = false;
    std::vector<std::string> given;  // every option the line gives, once each

    bool gave(const char* flag) const;
};

// Reads the line (its first word the program's name) into args. False after a usage error,
// printed with the usage: a run that ends with exit code 2. After --help or --packer-version
// nothing else is required of the line.
bool readCommandLine(const std::vector<std::string>& argv, Arguments& args);

// What --help prints: the forms of the line, every option of the table, and notes.
std::string usageText();

}  // namespace pack
