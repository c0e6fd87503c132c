// zorvel-pack: writes a finished launcher for an application directory from a prebuilt stub,
// or the attached-data block alone, or lists, verifies or extracts a block or launcher.
#include <chrono>
#include <cstdio>
#include <string>
#include <system_error>
#include <vector>

#ifdef _WIN32
#include <windows.h>

#include "platform/win32/run_time_calls.h"
#endif

#include "format/attached_container.h"
#include "tools/pack/archive.h"
#include "tools/pack/build_identity.h"
#include "tools/pack/command_line.h"
#include "tools/pack/extract.h"
#include "tools/pack/fixed_command.h"
#include "tools/pack/launcher_image.h"
#include "tools/pack/long_path_warning.h"
#include "tools/pack/main_program_identity.h"

namespace fs = std::filesystem;
using pack::Arguments;

namespace {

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

bool forWindows(const Arguments& args) {
    const pack::TargetInfo* target = pack::findTarget(args.target);
    return target != nullptr && target->windows;
}

// A Windows launcher wears its main program's icon, names, versions and execution level where
// no option gives them. False after a message when the main program is refused.
bool takeIdentity(const Arguments& args, pack::LauncherPlan& plan) {
    pack::MainProgramIdentity identity;
    if (!args.app.empty() && (!pack::mainIsWindowsProgram(pack::pathFromUtf8(args.app), args.mainFile) ||
                              !pack::readMainProgramIdentity(pack::pathFromUtf8(args.app), args.mainFile, identity))) {
        return false;
    }
    pack::takeMainProgramIdentity(identity, {args.gave("--company"), args.gave("--product"), args.gave("--version"), !args.icon.empty()},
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
    if (!args.gave("--product")) args.product = pack::productFromOutput(args.out);
    // The default spec needs the block's digest: a stand-in of the same form until then.
    std::string spec = args.gave("--spec") ? args.spec : pack::defaultSpec(args.product, std::string(16, '\0'), windows);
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
    if (args.gave("--spec")) pack::warnAboutSharedSpec(spec, windows);
    fs::path stub = !args.stub.empty() ? pack::pathFromUtf8(args.stub)
                                       : ownFolder() / pack::findTarget(args.target)->stubName;
    if (!pack::planLauncher(pack::findTarget(args.target)->target, stub,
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
    if (forWindows(args) && !args.gave("--spec")) pack::warnAboutLongPaths(entries, args.product, args.version);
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
    if (written && !args.gave("--spec")) {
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

int run(const std::vector<std::string>& argv) {
    Arguments args;
    if (!pack::readCommandLine(argv, args)) return 2;
    if (args.help) {
        std::fputs(pack::usageText().c_str(), stdout);
        return 0;
    }
    if (args.packerVersion) {
        std::printf("zorvel-pack %s\n", ZORVEL_SOURCE_REVISION);
        return 0;
    }
    if (args.command == pack::kListing) return listFile(args.list);
    if (args.command == pack::kVerifying) return pack::verifyFile(args.verify);
    if (args.command == pack::kExtracting) return pack::extractFile(args.extract, args.to);
    pack::LauncherPlan plan;
    int exitCode = 0;
    if (!planOutput(args, plan, exitCode)) return exitCode;
    return writeOutput(args, args.options, plan);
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
