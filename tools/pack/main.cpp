// zorvel-pack: writes a finished launcher for an application directory from a prebuilt stub,
// or the attached-data block alone, or lists, verifies or extracts a block or launcher.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/run_time_calls.h"
#endif

#include <zstd.h>

#include "format/attached_container.h"
#include "tools/pack/archive.h"
#include "tools/pack/build_identity.h"
#include "tools/pack/extract.h"
#include "tools/pack/fixed_command.h"
#include "tools/pack/launcher_image.h"
#include "tools/pack/long_path_warning.h"
#include "tools/pack/main_program_identity.h"

namespace fs = std::filesystem;

namespace {

// The commands; each option names those it goes with.
enum Command : unsigned {
    kPacking = 1u << 0,  // a launcher, or the block alone
    kListing = 1u << 1,
    kVerifying = 1u << 2,
    kExtracting = 1u << 3,
};
constexpr unsigned kEveryCommand = kPacking | kListing | kVerifying | kExtracting;

// Every option the parser takes, in the order --help lists them: the parser, the usage text
// and the check that an option goes with its command all read this table.
struct OptionSpec {
    const char* flag;
    const char* value;  // the value's name in the usage; null for an option that takes none
    unsigned commands;
    const char* help;
    bool namesCommand = false;  // --list, --verify, --extract: the option is the command
};
constexpr OptionSpec kOptions[] = {
    {"--app", "DIR", kPacking, "the application directory"},
    {"--main", "REL", kPacking, "its main file, the program a start runs, relative to --app"},
    {"--block", "FILE", kPacking, "a block to place as it stands, instead of --app and --main"},
    {"--target", "linux-x64|windows-x64", kPacking, "the launcher's target; without it, the block alone is written"},
    {"--out", "FILE", kPacking, "the launcher or block to write"},
    {"--level", "N", kPacking, "zstd level, 1 to 22 (19)"},
    {"--threads", "N", kPacking, "compression threads, 0 to 256 (one a processor)"},
    {"--company", "TEXT", kPacking, "the company the launcher names"},
    {"--product", "TEXT", kPacking, "the product the launcher names (after --out)"},
    {"--version", "A.B.C.D", kPacking, "the application's version"},
    {"--spec", "TEMPLATE", kPacking, "the folder the application is unpacked into"},
    {"--icon", "FILE.ico", kPacking, "the Windows launcher's icon"},
    {"--stub", "FILE", kPacking, "the stub to build on (beside the packer)"},
    {"--keep-old-versions", nullptr, kPacking, "leaves the folders of other builds in place"},
    {"--no-progress", nullptr, kPacking, "shows no progress while unpacking"},
    {"--verify-every-start", nullptr, kPacking, "reads every file at every start"},
    {"--console", nullptr, kPacking, "a Windows console program rather than a window program"},
    {"--arg", "TEXT", kPacking, "a fixed argument for the child (again for more)"},
    {"--env", "NAME=VALUE", kPacking, "a variable for the child (again for more)"},
    {"--list", "FILE", kListing, "lists a block, or a packed launcher of either target", true},
    {"--verify", "FILE", kVerifying, "checks every part of a block or launcher", true},
    {"--extract", "FILE", kExtracting, "writes the files of a block or launcher into a new or empty folder", true},
    {"--to", "DIR", kExtracting, "the folder --extract writes into"},
    {"--help", nullptr, kEveryCommand, "this text"},
    {"-h", nullptr, kEveryCommand, "the same"},
    {"--packer-version", nullptr, kEveryCommand, "the packer's own version"},
};

const char kUsageLines[] =
    "usage: zorvel-pack --app DIR --main REL --target linux-x64|windows-x64 --out FILE [options]\n"
    "       zorvel-pack --block FILE --target ... --out FILE [options]\n"
    "       zorvel-pack --app DIR --main REL --out FILE [--level N] [--threads N]   (the block alone)\n"
    "       zorvel-pack --list FILE      (a block, or a packed launcher of either target)\n"
    "       zorvel-pack --verify FILE    (checks every part of a block or launcher)\n"
    "       zorvel-pack --extract FILE --to DIR   (its files, into a new or empty folder)\n"
    "       zorvel-pack --help | --packer-version\n";

const char kUsageNotes[] =
    "--arg puts a fixed argument after the child's first (the launcher's path) and before the user's;\n"
    "--env sets a variable for the child. Both may hold {BUILD_DIR}, the folder the application is\n"
    "unpacked into, and the placeholders of --spec. An interpreter and its script, on Windows:\n"
    "  --main node.exe --arg \"{BUILD_DIR}\\app\\main.js\"\n";

// The usage: its lines, every option of the table with what it does, and the notes.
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

const OptionSpec* findOption(const std::string& flag) {
    for (const OptionSpec& option : kOptions) {
        if (flag == option.flag) return &option;
    }
    return nullptr;
}

const char* commandName(unsigned command) {
    return command == kListing ? "--list" : command == kVerifying ? "--verify" : command == kExtracting ? "--extract" : "packing";
}

// Prints the problem and the usage; false, for a run that ends with exit code 2.
bool usageError(const std::string& problem) {
    std::fprintf(stderr, "zorvel-pack: %s\n%s", problem.c_str(), usageText().c_str());
    return false;
}

// Which command the line asks for, from the table: false after a usage error when it names
// an option the table does not hold, leaves one without its value, names two commands, or
// gives an option that does not go with its command.
bool readCommand(const std::vector<std::string>& argv, unsigned& command) {
    command = kPacking;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const OptionSpec* option = findOption(argv[i]);
        // A stray word is named as what it is, not as an option that lacks its value.
        if (option == nullptr) return usageError("unknown option " + argv[i]);
        if (option->value != nullptr && ++i >= argv.size()) return usageError(argv[i - 1] + " needs a value");
        if (!option->namesCommand) continue;
        if (command != kPacking && command != option->commands) {
            return usageError(std::string("give one of --list, --verify and --extract"));
        }
        command = option->commands;
    }
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const OptionSpec* option = findOption(argv[i]);
        if ((option->commands & command) == 0) {
            return usageError(std::string(option->flag) + " does not go with " + commandName(command));
        }
        if (option->value != nullptr) ++i;
    }
    return true;
}

bool parseNumber(const char* text, int low, int high, int& value) {
    char* end = nullptr;
    long parsed = std::strtol(text, &end, 10);
    if (end == text || *end != 0 || parsed < low || parsed > high) return false;
    value = static_cast<int>(parsed);
    return true;
}

// The folder of this program, where the stubs lie in a release folder.
fs::path ownFolder() {
#ifdef _WIN32
    std::vector<wchar_t> buffer(32768);
    DWORD length = GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
    return fs::path(std::wstring(buffer.data(), length)).parent_path();
#else
    std::error_code error;
    return fs::read_symlink("/proc/self/exe", error).parent_path();
#endif
}

struct Arguments {
    std::string app, mainFile, out, list, block, target, stub, icon;
    // Without --product, the product is named after --out; without --spec, the folder is
    // named after the product and the build (defaultSpec).
    std::string company = pack::kDefaultCompany, product, version = pack::kDefaultVersion, spec;
    bool haveSpec = false;
    bool haveProduct = false;
    bool haveCompany = false;
    bool haveVersion = false;
    std::uint32_t launchOptions = 0;  // kLaunchOption bits
    bool console = false;
    // --arg and --env, in the order given.
    std::vector<std::string> fixedArguments, fixedVariables;
};

// Options that take no value, and the launch option each sets. --console sets none: it
// changes the kind of the Windows image (its subsystem), not what the launcher does.
struct Switch {
    const char* flag;
    std::uint32_t launchOption;
    bool consoleKind;
};
constexpr Switch kSwitches[] = {
    {"--keep-old-versions", kLaunchOptionKeepOldVersions, false},
    {"--no-progress", kLaunchOptionNoProgress, false},
    {"--verify-every-start", kLaunchOptionVerifyEveryStart, false},
    {"--console", 0, true},
};

const Switch* findSwitch(const std::string& flag) {
    for (const Switch& candidate : kSwitches) {
        if (flag == candidate.flag) return &candidate;
    }
    return nullptr;
}

// Reads the command line into args and options. False when the run ends here: exitCode is 0
// after --help, 2 after a usage error (which has been printed).
bool readOptions(const std::vector<std::string>& argv, Arguments& args, pack::Options& options, int& exitCode) {
    exitCode = 2;
    options.threads = static_cast<int>(std::thread::hardware_concurrency());
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& flag = argv[i];
        if (const Switch* option = findSwitch(flag)) {
            args.launchOptions |= option->launchOption;
            args.console = args.console || option->consoleKind;
            continue;
        }
        std::string* text = flag == "--app"       ? &args.app
                            : flag == "--main"    ? &args.mainFile
                            : flag == "--out"     ? &args.out
                            : flag == "--list"    ? &args.list
                            : flag == "--block"   ? &args.block
                            : flag == "--target"  ? &args.target
                            : flag == "--stub"    ? &args.stub
                            : flag == "--icon"    ? &args.icon
                            : flag == "--company" ? &args.company
                            : flag == "--product" ? &args.product
                            : flag == "--version" ? &args.version
                            : flag == "--spec"    ? &args.spec
                                                  : nullptr;
        std::vector<std::string>* list = flag == "--arg"   ? &args.fixedArguments
                                         : flag == "--env" ? &args.fixedVariables
                                                           : nullptr;
        // readCommand has held every option to the table: the rest take a value.
        if (text == nullptr && list == nullptr && flag != "--level" && flag != "--threads") continue;
        if (i + 1 >= argv.size()) return usageError(flag + " needs a value");
        const std::string& value = argv[++i];
        if (list != nullptr) {
            list->push_back(value);
        } else if (text != nullptr) {
            *text = value;
            if (flag == "--spec") args.haveSpec = true;
            if (flag == "--product") args.haveProduct = true;
            if (flag == "--company") args.haveCompany = true;
            if (flag == "--version") args.haveVersion = true;
        } else if (flag == "--level") {
            if (!parseNumber(value.c_str(), 1, ZSTD_maxCLevel(), options.level)) {
                return usageError("--level takes a whole number from 1 to " + std::to_string(ZSTD_maxCLevel()));
            }
        } else {
            if (!parseNumber(value.c_str(), 0, 256, options.threads)) return usageError("--threads takes a whole number from 0 to 256");
        }
    }
    if (!args.list.empty()) return true;  // --list reads one file and asks for nothing else
    if (args.list.empty() && std::find(argv.begin(), argv.end(), "--list") != argv.end()) {
        return usageError("--list needs a name that is not empty");
    }

    if (!args.block.empty() && (!args.app.empty() || !args.mainFile.empty())) {
        return usageError("give either --app and --main, or --block");
    }
    if (args.out.empty() || (args.block.empty() && (args.app.empty() || args.mainFile.empty()))) {
        return usageError(args.block.empty() ? "--app, --main and --out are all needed" : "--out is needed");
    }
    if (args.target.empty()) {
        if (!args.block.empty()) return usageError("--block needs --target: a block is placed into a launcher");
        if (!args.stub.empty() || !args.icon.empty()) return usageError("--stub and --icon need --target");
        if (args.launchOptions != 0 || args.console) {
            return usageError("--keep-old-versions, --no-progress, --verify-every-start and --console need --target");
        }
        if (!args.fixedArguments.empty() || !args.fixedVariables.empty()) {
            return usageError("--arg and --env need --target: they are kept in the launcher, not in the block");
        }
    } else if (args.target != "windows-x64" && args.target != "linux-x64") {
        return usageError("--target is linux-x64 or windows-x64");
    }
    return true;
}

// --verify FILE, or --extract FILE --to DIR, which take no other option. False when the command
// line asks for neither; otherwise exitCode is the run's.
bool inspectFile(const std::vector<std::string>& argv, int& exitCode) {
    auto given = [&](const char* flag) { return std::find(argv.begin() + 1, argv.end(), flag) != argv.end(); };
    if (!given("--verify") && !given("--extract")) return false;
    exitCode = 2;
    std::string verify, extract, to;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& flag = argv[i];
        std::string* text = flag == "--verify" ? &verify : flag == "--extract" ? &extract : flag == "--to" ? &to : nullptr;
        if (text == nullptr) continue;  // --help and --packer-version, answered before
        if (i + 1 >= argv.size()) return !usageError(flag + " needs a value");
        *text = argv[++i];
    }
    if (given("--verify") == given("--extract")) return !usageError("give either --verify or --extract");
    if (given("--extract") != given("--to")) return !usageError("--to goes with --extract, and --extract needs it");
    if ((verify.empty() && extract.empty()) || (given("--to") && to.empty())) {
        return !usageError("--verify, --extract and --to need a name that is not empty");
    }
    exitCode = given("--verify") ? pack::verifyFile(verify) : pack::extractFile(extract, to);
    return true;
}

// A block as written without --target, or a packed launcher of either target.
int listFile(const std::string& name) {
    fs::path path = pack::pathFromUtf8(name);
    std::string bytes;
    if (!pack::readWholeFile(path, bytes)) return 1;
    if (!pack::isLauncherImage(bytes)) return pack::listBlock(path, bytes) ? 0 : 1;
    std::string block;
    if (!pack::readLauncherData(path, bytes, block)) return 1;
    return pack::listBlock(path, block) ? 0 : 1;
}

bool forWindows(const Arguments& args) { return args.target == "windows-x64"; }

// A Windows launcher wears its main program's icon, names, versions and execution level where
// no option gives them. False after a message when the main program is refused.
bool takeIdentity(const Arguments& args, pack::LauncherPlan& plan) {
    pack::MainProgramIdentity identity;
    if (!args.app.empty() && (!pack::mainIsWindowsProgram(pack::pathFromUtf8(args.app), args.mainFile) ||
                              !pack::readMainProgramIdentity(pack::pathFromUtf8(args.app), args.mainFile, identity))) {
        return false;
    }
    pack::takeMainProgramIdentity(identity, {args.haveCompany, args.haveProduct, args.haveVersion, !args.icon.empty()},
                                  plan);
    pack::showIdentity(pack::identityOf(plan.texts, plan.icons, plan.executionLevel), identity,
                       pack::defaultIdentity(pack::productFromOutput(args.out)));
    return true;
}

// Checks the texts and reads the stub, before anything is written. Without --target there is
// nothing to plan. False when the run ends here, with its exit code in exitCode.
bool planOutput(Arguments& args, pack::LauncherPlan& plan, int& exitCode) {
    if (args.target.empty()) return true;
    bool windows = forWindows(args);
    pack::Texts texts;
    if (!args.haveProduct) args.product = pack::productFromOutput(args.out);
    // The default spec needs the block's digest: a stand-in of the same form until then.
    std::string spec = args.haveSpec ? args.spec : pack::defaultSpec(args.product, std::string(16, '\0'), windows);
    if (!pack::takeText("--spec", spec, kMaxTextUnits, texts.spec) ||
        !pack::takeText("--company", args.company, 1023, texts.company) ||
        !pack::takeText("--product", args.product, 1023, texts.product) || !pack::takeVersion(args.version, texts)) {
        exitCode = 2;
        return false;
    }
    for (const std::string& argument : args.fixedArguments) {
        if (!pack::takeFixedArgument(argument, texts)) {
            exitCode = 2;
            return false;
        }
    }
    for (const std::string& variable : args.fixedVariables) {
        if (!pack::takeFixedVariable(variable, texts)) {
            exitCode = 2;
            return false;
        }
    }
    if (args.haveSpec) pack::warnAboutSharedSpec(spec, windows);
    fs::path stub = !args.stub.empty() ? pack::pathFromUtf8(args.stub)
                                       : ownFolder() / (windows ? "zorvel-stub-windows-x64.exe" : "zorvel-stub-linux-x64");
    if (!pack::planLauncher(windows ? pack::Target::WindowsX64 : pack::Target::LinuxX64, stub,
                            args.icon.empty() ? fs::path() : pack::pathFromUtf8(args.icon), texts, plan)) {
        exitCode = 1;
        return false;
    }
    if (windows && !takeIdentity(args, plan)) {
        exitCode = 1;
        return false;
    }
    // {COMPANY}, {PRODUCT} and the versions are what the main program gave, where it gave them.
    if (!pack::fixedCommandFits(plan.texts)) {
        exitCode = 2;
        return false;
    }
    plan.launchOptions = args.launchOptions;
    plan.console = args.console;
    return true;
}

double secondsSince(std::chrono::steady_clock::time_point start) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Writes the block of --app: the output itself, or beside a launcher's output on the way to
// it. False after a message.
bool writeAppBlock(const Arguments& args, const pack::Options& options, const fs::path& blockOut, std::string& index) {
    auto start = std::chrono::steady_clock::now();
    std::vector<pack::Entry> entries;
    pack::Summary summary;
    if (!pack::collectEntries(pack::pathFromUtf8(args.app), args.mainFile, entries)) return false;
    if (forWindows(args) && !pack::refuseCaseConflicts(entries)) return false;
    if (!pack::treeIsGood(entries, forWindows(args))) return false;
    if (forWindows(args) && !args.haveSpec) pack::warnAboutLongPaths(entries, args.product, args.version);
    if (!pack::writeBlock(entries, blockOut, options, summary)) return false;
    index = summary.index;
    double ratio = summary.bytesIn > 0 ? 100.0 * static_cast<double>(summary.bytesOut) / static_cast<double>(summary.bytesIn) : 0;
    std::printf("packed %zu entries: %llu bytes in, %llu bytes out (%.1f%%), level %d, %.2f s -> %s\n",
                summary.entries, static_cast<unsigned long long>(summary.bytesIn),
                static_cast<unsigned long long>(summary.bytesOut), ratio, options.level, secondsSince(start),
                args.out.c_str());
    return true;
}

// Places the block into the planned launcher. False after a message.
bool writeLauncherWith(const Arguments& args, pack::LauncherPlan& plan, const std::string& index, const fs::path& block,
                       const fs::path& out) {
    auto start = std::chrono::steady_clock::now();
    bool written = pack::digestBlockFile(block, plan.buildDigest);
    if (written && !args.haveSpec) {
        pack::utf8ToUtf16(pack::defaultSpec(args.product, plan.buildDigest, forWindows(args)), plan.texts.spec);
    }
    written = written && pack::writeLauncher(plan, index, block, out);
    std::error_code error;
    // The block written from --app was only a step on the way.
    if (args.block.empty()) fs::remove(block, error);
    if (!written) return false;
    std::printf("wrote %s launcher in %.2f s: %s (%llu bytes)\n", args.target.c_str(), secondsSince(start),
                args.out.c_str(), static_cast<unsigned long long>(fs::file_size(out, error)));
    return true;
}

// The block of --app, or the one given with --block, and the launcher around it when there is
// a target. The exit code.
int writeOutput(const Arguments& args, const pack::Options& options, pack::LauncherPlan& plan) {
    const fs::path out = pack::pathFromUtf8(args.out);
    fs::path block = pack::pathFromUtf8(args.block);
    std::string index;  // a block placed as it stands has none
    if (args.block.empty()) {
        block = out;
        if (!args.target.empty()) block += ".block";
        if (!writeAppBlock(args, options, block, index)) return 1;
    } else if (!pack::blockNamesAreGood(block, forWindows(args))) {
        // A block placed as it stands was not written by this packer: its names are held to
        // the rule a launcher holds them to.
        return 1;
    }
    if (!args.target.empty() && !writeLauncherWith(args, plan, index, block, out)) return 1;
    return 0;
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

// Whether the line gives the option itself, not as another option's value.
bool hasOption(const std::vector<std::string>& argv, const char* flag) {
    for (std::size_t i = 1; i < argv.size(); ++i) {
        if (argv[i] == flag) return true;
        const OptionSpec* option = findOption(argv[i]);
        if (option != nullptr && option->value != nullptr) ++i;
    }
    return false;
}

int run(const std::vector<std::string>& typed) {
    const std::vector<std::string> argv = splitJoinedValues(typed);
    Arguments args;
    pack::Options options;
    pack::LauncherPlan plan;
    int exitCode = 0;
    unsigned command = kPacking;
    if (!readCommand(argv, command)) return 2;
    if (hasOption(argv, "--help") || hasOption(argv, "-h")) {
        std::fputs(usageText().c_str(), stdout);
        return 0;
    }
    if (hasOption(argv, "--packer-version")) {
        std::printf("zorvel-pack %s\n", ZORVEL_SOURCE_REVISION);
        return 0;
    }
    if (inspectFile(argv, exitCode)) return exitCode;
    if (!readOptions(argv, args, options, exitCode)) return exitCode;
    if (!args.list.empty()) return listFile(args.list);
    if (!planOutput(args, plan, exitCode)) return exitCode;
    return writeOutput(args, options, plan);
}

}  // namespace

#ifdef _WIN32
// Arguments arrive as UTF-16 and are taken as UTF-8 from here on, as on Linux.
int wmain(int argc, wchar_t** argv) {
    // Like the launcher, the packer is often run from a folder of downloads: no library is taken
    // from its folder.
    windows::restrictLibrarySearch();
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i) {
        std::u16string text(reinterpret_cast<const char16_t*>(argv[i]));
        arguments.push_back(pack::utf16ToUtf8(text));
    }
    return run(arguments);
}
#else
int main(int argc, char** argv) { return run(std::vector<std::string>(argv, argv + argc)); }
#endif
