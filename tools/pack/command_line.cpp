// The packer's options, each once, with the commands it goes with and where its value goes.
#include "tools/pack/command_line.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <thread>

#include <zstd.h>

#include "format/archive_index.h"
#include "tools/pack/launcher_image.h"

namespace pack {

bool Arguments::gave(const char* flag) const { return std::find(given.begin(), given.end(), flag) != given.end(); }

namespace {

constexpr unsigned kLaunchers = kPackingApp | kPlacingBlock;
constexpr unsigned kEveryCommand = kPackingApp | kPlacingBlock | kListing | kVerifying | kExtracting;

// Puts an option's value (empty for an option that takes none) into the arguments. False after
// a usage error.
using Take = bool (*)(Arguments& args, const std::string& value);

bool usageError(const std::string& problem) {
    std::fprintf(stderr, "zorvel-pack: %s\n%s", problem.c_str(), usageText().c_str());
    return false;
}

template <std::string Arguments::*field>
bool takeText(Arguments& args, const std::string& value) {
    args.*field = value;
    return true;
}

template <std::vector<std::string> Arguments::*field>
bool addText(Arguments& args, const std::string& value) {
    (args.*field).push_back(value);
    return true;
}

template <std::uint32_t launchOption>
bool setLaunchOption(Arguments& args, const std::string&) {
    args.launchOptions |= launchOption;
    return true;
}

// --console sets no launch option: it changes the kind of the Windows image (its subsystem),
// not what the launcher does.
bool setConsole(Arguments& args, const std::string&) {
    args.console = true;
    return true;
}

bool setHelp(Arguments& args, const std::string&) {
    args.help = true;
    return true;
}

bool setPackerVersion(Arguments& args, const std::string&) {
    args.packerVersion = true;
    return true;
}

bool parseNumber(const std::string& text, int low, int high, int& value) {
    char* end = nullptr;
    long parsed = std::strtol(text.c_str(), &end, 10);
    if (end == text.c_str() || *end != 0 || parsed < low || parsed > high) return false;
    value = static_cast<int>(parsed);
    return true;
}

bool takeLevel(Arguments& args, const std::string& value) {
    if (parseNumber(value, 1, ZSTD_maxCLevel(), args.options.level)) return true;
    return usageError("--level takes a whole number from 1 to " + std::to_string(ZSTD_maxCLevel()));
}

bool takeThreads(Arguments& args, const std::string& value) {
    if (parseNumber(value, 0, 256, args.options.threads)) return true;
    return usageError("--threads takes a whole number from 0 to 256");
}

bool takeFrames(Arguments& args, const std::string& value) {
    if (parseNumber(value, 1, static_cast<int>(kMostIndexFrames), args.options.frames)) return true;
    return usageError("--frames takes a whole number from 1 to " + std::to_string(kMostIndexFrames));
}

// Every option the parser takes, in the order --help lists them.
struct OptionSpec {
    const char* flag;
    const char* value;  // the value's name in the usage; null for an option that takes none
    unsigned commands;
    const char* help;
    Take take;
    bool namesCommand = false;  // --list, --verify, --extract: the option is the command
};
const OptionSpec kOptions[] = {
    {"--app", "DIR", kPackingApp, "the application directory", takeText<&Arguments::app>},
    {"--main", "REL", kPackingApp, "its main file, the program a start runs, relative to --app",
     takeText<&Arguments::mainFile>},
    {"--block", "FILE", kPlacingBlock, "a block to place as it stands, instead of --app and --main",
     takeText<&Arguments::block>},
    {"--target", "linux-x64|linux-arm64|windows-x64", kLaunchers, "the launcher's target; without it, the block alone is written",
     takeText<&Arguments::target>},
    {"--out", "FILE", kLaunchers, "the launcher or block to write", takeText<&Arguments::out>},
    // With --block they pack nothing, but lines that give them have always been taken: a warning.
    {"--level", "N", kLaunchers, "zstd level, 1 to 22 (19)", takeLevel},
    {"--threads", "N", kLaunchers, "compression threads, 0 to 256 (one a processor)", takeThreads},
    {"--frames", "N", kLaunchers, "zstd frames the archive is cut into, 1 to 4096 (one per 16 MiB, up to 8)",
     takeFrames},
    {"--company", "TEXT", kLaunchers, "the company the launcher names", takeText<&Arguments::company>},
    {"--product", "TEXT", kLaunchers, "the product the launcher names (after --out)", takeText<&Arguments::product>},
    {"--version", "A.B.C.D", kLaunchers, "the application's version", takeText<&Arguments::version>},
    {"--spec", "TEMPLATE", kLaunchers, "the folder the application is unpacked into", takeText<&Arguments::spec>},
    {"--icon", "FILE.ico", kLaunchers, "the Windows launcher's icon", takeText<&Arguments::icon>},
    {"--stub", "FILE", kLaunchers, "the stub to build on (beside the packer)", takeText<&Arguments::stub>},
    {"--keep-old-versions", nullptr, kLaunchers, "leaves the folders of other builds in place",
     setLaunchOption<kLaunchOptionKeepOldVersions>},
    {"--no-progress", nullptr, kLaunchers, "shows no progress while unpacking", setLaunchOption<kLaunchOptionNoProgress>},
    {"--verify-every-start", nullptr, kLaunchers, "reads every file at every start",
     setLaunchOption<kLaunchOptionVerifyEveryStart>},
    {"--console", nullptr, kLaunchers, "a Windows console program rather than a window program", setConsole},
    {"--arg", "TEXT", kLaunchers, "a fixed argument for the child (again for more)",
     addText<&Arguments::fixedArguments>},
    {"--env", "NAME=VALUE", kLaunchers, "a variable for the child (again for more)", addText<&Arguments::fixedVariables>},
    {"--list", "FILE", kListing, "lists a block, or a packed launcher of any target", takeText<&Arguments::list>, true},
    {"--verify", "FILE", kVerifying, "checks every part of a block or launcher", takeText<&Arguments::verify>, true},
    {"--extract", "FILE", kExtracting, "writes the files of a block or launcher into a new or empty folder",
     takeText<&Arguments::extract>, true},
    {"--to", "DIR", kExtracting, "the folder --extract writes into", takeText<&Arguments::to>},
    {"--help", nullptr, kEveryCommand, "this text", setHelp},
    {"-h", nullptr, kEveryCommand, "the same", setHelp},
    {"--packer-version", nullptr, kEveryCommand, "the packer's own version", setPackerVersion},
};

const char kUsageLines[] =
    "usage: zorvel-pack --app DIR --main REL --target linux-x64|linux-arm64|windows-x64 --out FILE [options]\n"
    "       zorvel-pack --block FILE --target ... --out FILE [options]   (a block as it stands)\n"
    "       zorvel-pack --app DIR --main REL --out FILE [--level N] [--threads N] [--frames N]   (the block alone)\n"
    "       zorvel-pack --list FILE      (a block, or a packed launcher of any target)\n"
    "       zorvel-pack --verify FILE    (checks every part of a block or launcher)\n"
    "       zorvel-pack --extract FILE --to DIR   (its files, into a new or empty folder)\n"
    "       zorvel-pack --help | --packer-version\n";

const char kUsageNotes[] =
    "--arg puts a fixed argument after the child's first (the launcher's path) and before the user's;\n"
    "--env sets a variable for the child. Both may hold {BUILD_DIR}, the folder the application is\n"
    "unpacked into, and the placeholders of --spec. An interpreter and its script, on Windows:\n"
    "  --main node.exe --arg \"{BUILD_DIR}\\app\\main.js\"\n"
    "--version is the application's; --packer-version prints this packer's own.\n";

const OptionSpec* findOption(const std::string& flag) {
    for (const OptionSpec& option : kOptions) {
        if (flag == option.flag) return &option;
    }
    return nullptr;
}

const char* commandName(unsigned command) {
    switch (command) {
        case kPlacingBlock: return "--block";
        case kListing: return "--list";
        case kVerifying: return "--verify";
        case kExtracting: return "--extract";
        default: return "packing";
    }
}

// "--level=3" as "--level 3", for an option of the table that takes a value; a value given
// apart ("--arg --x=1") is left as it is.
std::vector<std::string> splitJoinedValues(const std::vector<std::string>& argv) {
    std::vector<std::string> split;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string& word = argv[i];
        const OptionSpec* option = i > 0 ? findOption(word) : nullptr;
        std::size_t equals = word.find('=');
        const OptionSpec* joined = i > 0 && option == nullptr && word.rfind("--", 0) == 0 && equals != std::string::npos
                                       ? findOption(word.substr(0, equals))
                                       : nullptr;
        if (joined != nullptr && joined->value != nullptr) {
            split.push_back(word.substr(0, equals));
            split.push_back(word.substr(equals + 1));
            continue;
        }
        split.push_back(word);
        if (option != nullptr && option->value != nullptr && i + 1 < argv.size()) split.push_back(argv[++i]);
    }
    return split;
}

// Which command the line asks for: false after a usage error when it names an option the table
// does not hold, leaves one without its value, or names two commands. A line with --block and
// no other command places that block.
bool findCommand(const std::vector<std::string>& argv, unsigned& command) {
    command = kPackingApp;
    bool block = false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const OptionSpec* option = findOption(argv[i]);
        // A stray word is named as what it is, not as an option that lacks its value.
        if (option == nullptr) return usageError("unknown option " + argv[i]);
        if (option->value != nullptr && ++i >= argv.size()) return usageError(argv[i - 1] + " needs a value");
        block = block || option->commands == kPlacingBlock;
        if (!option->namesCommand) continue;
        if (command != kPackingApp && command != option->commands) {
            return usageError("give one of --list, --verify and --extract");
        }
        command = option->commands;
    }
    if (command == kPackingApp && block) command = kPlacingBlock;
    return true;
}

// What each command needs beyond the table's own rules. False after a usage error.
bool commandIsComplete(const Arguments& args) {
    switch (args.command) {
        case kListing:
            return !args.list.empty() || usageError("--list needs a name that is not empty");
        case kVerifying:
            return !args.verify.empty() || usageError("--verify, --extract and --to need a name that is not empty");
        case kExtracting:
            if (!args.gave("--to")) return usageError("--to goes with --extract, and --extract needs it");
            return (!args.extract.empty() && !args.to.empty()) ||
                   usageError("--verify, --extract and --to need a name that is not empty");
        case kPlacingBlock:
            if (args.out.empty()) return usageError("--out is needed");
            if (args.target.empty()) return usageError("--block needs --target: a block is placed into a launcher");
            if (args.gave("--level") || args.gave("--threads")) {
                std::fprintf(stderr, "zorvel-pack: warning: --level and --threads are not used with --block: the "
                                     "block is placed as it stands, not packed again\n");
            }
            if (args.gave("--frames")) {
                std::fprintf(stderr, "zorvel-pack: warning: --frames is not used with --block: the block is "
                                     "placed as it stands, not packed again\n");
            }
            break;
        default:
            if (args.out.empty() || args.app.empty() || args.mainFile.empty()) {
                return usageError("--app, --main and --out are all needed");
            }
            break;
    }
    if (!args.target.empty()) {
        return pack::findTarget(args.target) != nullptr || usageError("--target is " + pack::targetNames(", ", " or "));
    }
    // The block alone: what only a launcher keeps has nowhere to go.
    if (!args.stub.empty() || !args.icon.empty()) return usageError("--stub and --icon need --target");
    if (args.launchOptions != 0 || args.console) {
        return usageError("--keep-old-versions, --no-progress, --verify-every-start and --console need --target");
    }
    if (!args.fixedArguments.empty() || !args.fixedVariables.empty()) {
        return usageError("--arg and --env need --target: they are kept in the launcher, not in the block");
    }
    return true;
}

}  // namespace

std::string usageText() {
    std::string text = kUsageLines;
    text += "options:\n";
    for (const OptionSpec& option : kOptions) {
        std::string shown = std::string("  ") + option.flag + (option.value != nullptr ? std::string(" ") + option.value : "");
        if (shown.size() < 32) shown.resize(32, ' ');
        text += shown + " " + option.help + "\n";
    }
    return text + kUsageNotes;
}

bool readCommandLine(const std::vector<std::string>& typed, Arguments& args) {
    const std::vector<std::string> argv = splitJoinedValues(typed);
    args.options.threads = static_cast<int>(std::thread::hardware_concurrency());
    if (!findCommand(argv, args.command)) return false;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const OptionSpec* option = findOption(argv[i]);
        if ((option->commands & args.command) == 0) {
            return usageError(std::string(option->flag) + " does not go with " + commandName(args.command));
        }
        std::string value = option->value != nullptr ? argv[++i] : std::string();
        if (!option->take(args, value)) return false;
        if (!args.gave(option->flag)) args.given.push_back(option->flag);
    }
    if (args.help || args.packerVersion) return true;
    return commandIsComplete(args);
}

}  // namespace pack
