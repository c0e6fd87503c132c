// The fault sweep: whole starts of a small application through launcherMain, on real disk,
// with one call of the operation table failing at a time.
//
// A scenario is first run clean, counting the calls of every operation. Then, for each
// operation and each of its calls in that run, the scenario runs again in a process of its
// own with that call failing. A run may succeed (its child must then have found every file
// whole, and the launcher ends as the child did: each scenario's child ends its own way, with
// a code or a crash), lose sight of its child where the wait or the reading of its exit code
// failed (exit 1 with the line that says so), end with one of the launcher's messages and
// exit 2, or abort where the launcher aborts on purpose; anything else is a finding: a crash,
// a hang, a wrong or missing message, a child started beside a missing or damaged file, a
// temporary file left.
// After each faulty run a clean start in the same folder must put everything right.
//
//   fault_sweep            the subset the test runs (see chosenCalls): every operation that a
//                          scenario calls, at its first call, and at its last in a cold start
//   fault_sweep --full     every call of every operation, with every error of its row
//   fault_sweep --scenario NAME   one scenario only
//
// The child runs are this program again: --run SCRATCH SCENARIO OPERATION CALL ERROR.
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "launcher/file_placement.h"
#include "launcher/main.h"
#include "platform/platform.h"
#include "tests/archive_builder.h"
#include "tests/fault_sweep/operation_faults.h"
#include "tests/fault_sweep/self_run.h"
#include "tools/pack/container.h"

namespace fs = std::filesystem;

namespace {

// ---- The application and its scenarios ---------------------------------------------------------

constexpr char kMainName[] = "app.exe";
constexpr char kLargeName[] = "data\\large.bin";

// Five files: the program, a file in a subfolder, an empty one (a package's __init__.py), one
// that spans several of the decoder's 128 KiB buffers, and a small text.
std::vector<ArchiveEntrySpec> applicationFiles() {
    std::string module;
    for (int i = 0; i < 200; ++i) module += "module line " + std::to_string(i) + "\n";
    return {
        {kMainName, noise(24 * 1024, 7)},
        {"lib\\module.dll", module},
        {"lib\\__init__.py", ""},
        {kLargeName, noise(400 * 1000, 11)},
        {"readme.txt", "Velmorand\n"},
    };
}

// Empty: no target folder, which the start makes and writes each file into under its name.
// FolderEmpty: the folder there with nothing in it, so that every file goes through a move.
enum class Before { Empty, FolderEmpty, Whole, Damaged, FolderGone };

// The exit code of a child that crashed, as the platform reports it: on Linux the layer's
// 128 + the signal (SIGSEGV), on Windows the exception's code (an access violation).
#ifdef _WIN32
constexpr Dword kCrashedChild = 0xC0000005u;
#else
constexpr Dword kCrashedChild = 128 + 11;
#endif

struct Scenario {
    const char* name;
    bool withIndex;
    Before before;
    int refusedMoves;  // MoveFileExW refused this often at first, as a scanner or another start would
    Dword childExit;   // how the stand-in child ends; the launcher must end the same way
    bool closingThreads = false;  // every written file closed and moved on the closing threads
};

const Scenario Scenarios[] = {
    {"cold", true, Before::Empty, 0, 0},
    {"cold-closing-threads", true, Before::Empty, 0, 0, true},
    {"warm", true, Before::Whole, 0, 7},
    {"repair", true, Before::Damaged, 0, 255},
    {"warm-noindex", false, Before::Whole, 0, kCrashedChild},
    {"move-race", true, Before::FolderEmpty, 3, 0},
    // A subfolder lost since the last start: its folder made again inside a target that is there.
    {"folder-gone", true, Before::FolderGone, 0, 42},
};

const Scenario* scenarioByName(const std::string& name) {
    for (const Scenario& scenario : Scenarios) {
        if (name == scenario.name) return &scenario;
    }
    return nullptr;
}

fs::path entryPath(const fs::path& target, const std::string& name) {
    fs::path path = target;
    std::string part;
    for (char c : name + "\\") {
        if (c == '\\') {
            path /= part;
            part.clear();
        } else {
            part += c;
        }
    }
    return path;
}

// What is wrong with the files below target; empty when every file is whole.
std::string filesProblem(const fs::path& target) {
    std::string problem;
    for (const ArchiveEntrySpec& entry : applicationFiles()) {
        fs::path path = entryPath(target, entry.name);
        std::error_code error;
        if (!fs::is_regular_file(path, error)) {
            problem += "missing " + entry.name + "; ";
        } else if (readFileBytes(path) != entry.contents) {
            problem += "wrong " + entry.name + "; ";
        }
    }
    return problem;
}

std::vector<std::string> leftTemporaries(const fs::path& target) {
    std::vector<std::string> found;
    std::error_code error;
    if (!fs::exists(target, error)) return found;
    for (auto it = fs::recursive_directory_iterator(target, error); !error && it != fs::recursive_directory_iterator();
         it.increment(error)) {
        std::string name = it->path().filename().string();
        if (name.size() > 8 && name.compare(name.size() - 8, 8, ".partial") == 0) found.push_back(it->path().string());
    }
    return found;
}

// ---- The child run: one start of the launcher -----------------------------------------------------

struct ChildSetting {
    fs::path scratch;
    fs::path target;
    // Never released: a decoder thread may still read it while exit runs the destructors, as
    // it may read the launcher's own image.
    const std::string* container = nullptr;
    Dword exitCode = 0;
    // Set by a wait that saw the child's end: until then it runs, and reports itself still
    // active, as a real child would to a launcher that did not wait.
    bool ended = false;
} Child;

PlatformOperations Real;
char FakeProcess;
char FakeThread;

const unsigned char* containerSection(const char* name, std::uint64_t* length) {
    if (std::strcmp(name, ".zvdata") != 0) return Real.findImageSection(name, length);
    *length = Child.container->size();
    return reinterpret_cast<const unsigned char*>(Child.container->data());
}

// No child starts: what it would find is recorded instead; it ends when waited for, with the
// scenario's code.
Bool startNoChild(const WideChar* application, WideChar*, void*, void*, Bool, Dword, void*, const WideChar*,
                  StartupInfo*, ProcessInformation* information) {
    std::string problem = filesProblem(Child.target);
    fs::path expected = entryPath(Child.target, kMainName);
    if (application == nullptr || fs::path(std::basic_string<WideChar>(application)) != expected) {
        problem += "started something else than " + expected.string() + "; ";
    }
    std::ofstream(Child.scratch / "child.txt", std::ios::binary) << (problem.empty() ? "whole" : problem);
    information->process = &FakeProcess;
    information->thread = &FakeThread;
    information->processId = 1;
    information->threadId = 1;
    return kTrue;
}

bool isFake(Handle handle) { return handle == &FakeProcess || handle == &FakeThread; }

Dword waitForObject(Handle object, Dword milliseconds) {
    if (!isFake(object)) return Real.WaitForSingleObject(object, milliseconds);
    Child.ended = true;
    return win::kWaitObject0;
}
Bool exitCodeOf(Handle process, Dword* code) {
    if (!isFake(process)) return Real.GetExitCodeProcess(process, code);
    *code = Child.ended ? Child.exitCode : win::kStillActive;
    return kTrue;
}
Bool closeObject(Handle object) { return isFake(object) ? kTrue : Real.CloseHandle(object); }
Bool terminate(Handle process, unsigned code) { return isFake(process) ? kTrue : Real.TerminateProcess(process, code); }
Bool assignToJob(Handle job, Handle process) { return isFake(process) ? kTrue : Real.AssignProcessToJobObject(job, process); }
Dword resume(Handle thread) { return isFake(thread) ? 1 : Real.ResumeThread(thread); }

int RefusalsLeft = 0;
Bool moveSometimesRefused(const WideChar* existing, const WideChar* replacement, Dword flags) {
    if (RefusalsLeft > 0) {
        --RefusalsLeft;
        setLastErrorCode(win::kErrorSharingViolation);
        return kFalse;
    }
    return Real.MoveFileExW(existing, replacement, flags);
}

// arguments: SCRATCH SCENARIO OPERATION CALL ERROR; OPERATION "-" for a clean run, "check" for
// the clean start after a faulty one (no refused moves either).
int childMain(char** arguments) {
    endCrashesQuietly();
    Child.scratch = arguments[0];
    Child.target = Child.scratch / "app";
    const Scenario* scenario = scenarioByName(arguments[1]);
    std::string operation = arguments[2];
    if (scenario == nullptr) return 90;
    Child.exitCode = scenario->childExit;
    Child.container = new std::string(readFileBytes(Child.scratch / (scenario->withIndex ? "container-index.bin" : "container-block.bin")));
    RefusalsLeft = operation == "check" ? 0 : scenario->refusedMoves;
    if (scenario->closingThreads) {
        ClosingThreadsAfter = 0;
        SlowCloseMicroseconds = 0;
    }

    Real = os;
    os.findImageSection = containerSection;
    os.CreateProcessW = startNoChild;
    os.WaitForSingleObject = waitForObject;
    os.GetExitCodeProcess = exitCodeOf;
    os.CloseHandle = closeObject;
    os.TerminateProcess = terminate;
    os.AssignProcessToJobObject = assignToJob;
    os.ResumeThread = resume;
    os.MoveFileExW = moveSometimesRefused;
    installOperationWrappers();
    if (operation != "-" && operation != "check") {
        int id = operationByName(operation);
        if (id < 0) return 91;
        armFault(id, std::strtoull(arguments[3], nullptr, 10), static_cast<Dword>(std::strtoul(arguments[4], nullptr, 10)),
                 (Child.scratch / "fired").string());
    }
    int code = launcherMain();
    if (operation == "-") {
        std::ofstream counts(Child.scratch / "counts.txt");
        for (int i = 0; i < kOperationCount; ++i) counts << operationFault(i).name << ' ' << callCount(i) << '\n';
    }
    return code;
}

// ---- The sweep ---------------------------------------------------------------------------------------

enum class Outcome { Success, Message, Abort, Finding };

struct Tally {
    int callsFaulted = 0;
    int runs = 0;
    int success = 0;
    int message = 0;
    int abort = 0;
    int finding = 0;
    int missed = 0;  // runs in which the call was never made (a count that varies from run to run)
};

struct Sweep {
    fs::path scratch;
    fs::path target;
    bool full = false;
    int timeoutSeconds = 30;
    std::map<int, Tally> tallies;
    std::vector<std::string> findings;
    int processes = 0;
} State;

std::string normalised(std::string text) {
    text.erase(std::remove(text.begin(), text.end(), '\r'), text.end());
    return text;
}

bool startsWith(const std::string& text, const std::string& prefix) { return text.compare(0, prefix.size(), prefix) == 0; }

// "message ([Error N] text)\n"
bool isSystemErrorLine(const std::string& line, const std::string& message) {
    std::string head = message + " ([Error ";
    if (!startsWith(line, head) || line.size() < head.size() + 4) return false;
    std::size_t at = head.size();
    if (line[at] == '-') ++at;
    std::size_t digits = at;
    while (at < line.size() && line[at] >= '0' && line[at] <= '9') ++at;
    return at > digits && line.compare(at, 2, "] ") == 0 && line.compare(line.size() - 2, 2, ")\n") == 0 &&
           line.find('\n') == line.size() - 1;
}

// Exactly one of the launcher's messages, on its stream, and nothing else.
bool isOneLauncherMessage(const std::string& rawOut, const std::string& rawErr) {
    std::string out = normalised(rawOut);
    std::string err = normalised(rawErr);
    static const char* const kOnStandardOutput[] = {
        "Error, failed to register signal handler.\n",
        "Error, couldn't find attached data header.\n",
        "Error, couldn't allocate memory.\n",
        "Error, couldn't decode attached data.\n",
    };
    if (err.empty()) {
        for (const char* message : kOnStandardOutput) {
            if (out == message) return true;
        }
        return false;
    }
    if (!out.empty()) return false;
    // The open failure, and where a folder was refused, one line that says why.
    std::string openHead = "Error, failed to open '" + State.target.string();
    std::string openTail = "' for writing.\n";
    std::size_t firstEnd = err.find('\n') + 1;
    std::string first = err.substr(0, firstEnd), rest = err.substr(firstEnd);
    bool explained = rest.empty() || (startsWith(rest, "The folder '") && rest.find('\n') == rest.size() - 1);
    if (startsWith(first, openHead) && first.size() > openTail.size() &&
        first.compare(first.size() - openTail.size(), openTail.size(), openTail) == 0 && explained) {
        return true;
    }
    return isSystemErrorLine(err, "Error, couldn't unpack file to target path.") ||
           isSystemErrorLine(err, "Error, couldn't launch child");
}

// The launcher ended as its child did: with its exit code, or, for a crash's code on
// Windows, as a crash with that code.
bool endedAsChild(const SelfRun& run, Dword childExit) {
    if (static_cast<Dword>(run.code) != childExit) return false;
    return run.ending == Ending::Exited || (run.ending == Ending::Crashed && childExit == kCrashedChild);
}

// A child whose end cannot be known: exit code 1, and the line that says why.
bool endedUnknown(const SelfRun& run, int operation, bool fired) {
    if (!fired || run.ending != Ending::Exited || run.code != 1 || !run.out.empty()) return false;
    std::string err = normalised(run.err);
    return (operation == kOp_WaitForSingleObject && isSystemErrorLine(err, "Error, couldn't wait for child")) ||
           (operation == kOp_GetExitCodeProcess && isSystemErrorLine(err, "Error, couldn't read child's exit code"));
}

// What an abort may leave: nothing, the spec message, and on Windows the C runtime's note.
bool isAbortOutput(const std::string& rawOut, const std::string& rawErr) {
    if (!normalised(rawOut).empty()) return false;
    std::string err = normalised(rawErr);
    if (startsWith(err, "Error, couldn't runtime expand spec '")) err.erase(0, err.find('\n') + 1);
    return err.find("Error, ") == std::string::npos;
}

std::vector<std::string> childArguments(const Scenario& scenario, const std::string& operation, std::uint64_t call,
                                        Dword error) {
    return {"--run", State.scratch.string(), scenario.name, operation, std::to_string(call), std::to_string(error)};
}

SelfRun runChild(const Scenario& scenario, const std::string& operation, std::uint64_t call = 0, Dword error = 0) {
    std::error_code ignored;
    fs::remove(State.scratch / "child.txt", ignored);
    fs::remove(State.scratch / "fired", ignored);
    ++State.processes;
    return runSelf(childArguments(scenario, operation, call, error), State.scratch / "out.txt",
                   State.scratch / "err.txt", State.timeoutSeconds);
}

std::string childSaw() { return readFileBytes(State.scratch / "child.txt"); }

std::string describe(const SelfRun& run) {
    const char* endings[] = {"exited", "aborted", "crashed", "timed out"};
    std::string text = std::string(endings[static_cast<int>(run.ending)]) + " " + std::to_string(run.code);
    if (!run.out.empty()) text += ", stdout: " + normalised(run.out).substr(0, 200);
    if (!run.err.empty()) text += ", stderr: " + normalised(run.err).substr(0, 200);
    return text;
}

// A clean start of the scenario's launcher in the folder as it is: it must succeed, its
// child must find every file whole, and nothing temporary may be left. Empty when it did.
std::string cleanStartProblem(const Scenario& scenario) {
    SelfRun run = runChild(scenario, "check");
    std::string problem;
    if (!endedAsChild(run, scenario.childExit) || !run.out.empty() || !run.err.empty()) {
        problem += "clean start " + describe(run) + "; ";
    }
    if (childSaw() != "whole") problem += "clean start's child saw: " + childSaw() + "; ";
    for (const std::string& left : leftTemporaries(State.target)) problem += "left after clean start: " + left + "; ";
    return problem;
}

// Puts the folder into the state the scenario begins with.
void prepare(const Scenario& scenario) {
    std::error_code ignored;
    if (scenario.before == Before::Empty || scenario.before == Before::FolderEmpty) {
        fs::remove_all(State.target, ignored);
        if (scenario.before == Before::FolderEmpty) fs::create_directories(State.target, ignored);
        return;
    }
    if (!filesProblem(State.target).empty() || !leftTemporaries(State.target).empty()) {
        fs::remove_all(State.target, ignored);
        static const Scenario kCold = Scenarios[0];
        std::string problem = cleanStartProblem(kCold);
        if (!problem.empty()) {
            std::fprintf(stderr, "fault_sweep: cannot set up %s: %s\n", scenario.name, problem.c_str());
            std::exit(1);
        }
    }
    if (scenario.before == Before::Damaged) {
        std::fstream file(entryPath(State.target, kLargeName), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(1000);
        file << "damaged";
    } else if (scenario.before == Before::FolderGone) {
        fs::remove_all(State.target / "lib", ignored);
    }
}

Outcome judge(const Scenario& scenario, int operation, const SelfRun& run, std::string& why) {
    bool fired = fs::exists(State.scratch / "fired");
    std::string saw = childSaw();
    if (!saw.empty() && saw != "whole") why += "child started while: " + saw + "; ";
    if (run.ending == Ending::TimedOut) {
        why += "no end within " + std::to_string(State.timeoutSeconds) + " s; ";
        return Outcome::Finding;
    }
    for (const std::string& left : leftTemporaries(State.target)) why += "left: " + left + "; ";
    if (!why.empty()) return Outcome::Finding;
    bool unknown = endedUnknown(run, operation, fired);
    if (endedAsChild(run, scenario.childExit) || unknown) {
        if (saw != "whole") why += "success without a child; ";
        if (!unknown && (!run.out.empty() || !run.err.empty())) why += "output on success; ";
        return why.empty() ? Outcome::Success : Outcome::Finding;
    }
    if (run.ending == Ending::Exited && run.code == 2) {
        if (isOneLauncherMessage(run.out, run.err)) return Outcome::Message;
        why += "not one of the messages; ";
        return Outcome::Finding;
    }
    if (run.ending == Ending::Aborted && fired && operationFault(operation).mayAbort && isAbortOutput(run.out, run.err)) {
        return Outcome::Abort;
    }
    why += "unexpected end; ";
    return Outcome::Finding;
}

// The calls of a clean run's count that are faulted. The full sweep takes every call. The
// test's subset, sized for process starts under Wine, takes the first call of every
// operation in every scenario, and the last call as well in the first scenario (a cold
// start, where the most operations are called) and, in every scenario, of the wait: the
// child's wait is its last call where the start is quiet enough to count on.
std::vector<std::uint64_t> chosenCalls(std::uint64_t count, bool firstScenario, int operation) {
    bool withLast = firstScenario || operation == kOp_WaitForSingleObject;
    std::vector<std::uint64_t> calls;
    if (State.full) {
        for (std::uint64_t k = 1; k <= count; ++k) calls.push_back(k);
    } else {
        calls.push_back(1);
        if (withLast && count > 1) calls.push_back(count);
    }
    return calls;
}

std::vector<Dword> chosenErrors(int operation) {
    const std::vector<Dword>& errors = operationFault(operation).errors;
    if (State.full || errors.empty()) return errors;
    return {errors.front()};
}

std::map<int, std::uint64_t> cleanCounts(const Scenario& scenario) {
    prepare(scenario);
    SelfRun run = runChild(scenario, "-");
    std::string problem;
    if (!endedAsChild(run, scenario.childExit) || childSaw() != "whole") {
        std::fprintf(stderr, "fault_sweep: the clean run of %s failed: %s, child saw '%s'\n", scenario.name,
                     describe(run).c_str(), childSaw().c_str());
        std::exit(1);
    }
    std::map<int, std::uint64_t> counts;
    std::ifstream in(State.scratch / "counts.txt");
    std::string name;
    std::uint64_t count = 0;
    while (in >> name >> count) counts[operationByName(name)] = count;
    return counts;
}

void sweepScenario(const Scenario& scenario) {
    auto started = std::chrono::steady_clock::now();
    int before = State.processes;
    std::map<int, std::uint64_t> counts = cleanCounts(scenario);
    std::printf("%s: calls in a clean run:", scenario.name);
    for (auto [operation, count] : counts) {
        if (count > 0) std::printf(" %s %llu", operationFault(operation).name, static_cast<unsigned long long>(count));
    }
    std::printf("\n");
    for (auto [operation, count] : counts) {
        std::vector<Dword> errors = chosenErrors(operation);
        if (errors.empty() || count == 0) continue;
        Tally& tally = State.tallies[operation];
        for (std::uint64_t call : chosenCalls(count, &scenario == &Scenarios[0], operation)) {
            ++tally.callsFaulted;
            for (Dword error : errors) {
                prepare(scenario);
                SelfRun run = runChild(scenario, operationFault(operation).name, call, error);
                bool fired = fs::exists(State.scratch / "fired");
                std::string why;
                Outcome outcome = judge(scenario, operation, run, why);
                std::string repair = cleanStartProblem(scenario);
                if (!repair.empty()) {
                    outcome = Outcome::Finding;
                    why += repair;
                }
                ++tally.runs;
                if (!fired) ++tally.missed;
                switch (outcome) {
                    case Outcome::Success: ++tally.success; break;
                    case Outcome::Message: ++tally.message; break;
                    case Outcome::Abort: ++tally.abort; break;
                    case Outcome::Finding:
                        ++tally.finding;
                        State.findings.push_back(std::string(scenario.name) + " " + operationFault(operation).name + " call " +
                                                 std::to_string(call) + " error " + std::to_string(error) + ": " + why +
                                                 " (" + describe(run) + ")");
                        std::printf("FINDING %s\n", State.findings.back().c_str());
                        break;
                }
            }
        }
    }
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s: %d processes in %.1f s\n", scenario.name, State.processes - before, seconds);
    std::fflush(stdout);
}

void writeContainers() {
    std::vector<ArchiveEntrySpec> files = applicationFiles();
    std::string block = attachedBlockOf(files);
    fs::path blockFile = State.scratch / "block.bin";
    std::ofstream(blockFile, std::ios::binary) << block;
    pack::Texts texts{State.target.u16string(), u"Zorvel", u"Velmorand", u"1.12.3.0", {1, 12, 3, 0}};
    for (bool withIndex : {true, false}) {
        std::vector<pack::Piece> pieces =
            pack::containerPieces(texts, 0, withIndex ? archiveIndex(files) : std::string(), blockFile, block.size());
        std::ofstream(State.scratch / (withIndex ? "container-index.bin" : "container-block.bin"), std::ios::binary)
            << pieces[0].bytes << block;
    }
}

void printTable() {
    std::printf("\n%-26s %7s %6s %8s %8s %6s %8s %7s\n", "operation", "calls", "runs", "success", "message", "abort",
                "finding", "missed");
    Tally total;
    for (auto& [operation, tally] : State.tallies) {
        std::printf("%-26s %7d %6d %8d %8d %6d %8d %7d\n", operationFault(operation).name, tally.callsFaulted, tally.runs,
                    tally.success, tally.message, tally.abort, tally.finding, tally.missed);
        total.callsFaulted += tally.callsFaulted;
        total.runs += tally.runs;
        total.success += tally.success;
        total.message += tally.message;
        total.abort += tally.abort;
        total.finding += tally.finding;
        total.missed += tally.missed;
    }
    std::printf("%-26s %7d %6d %8d %8d %6d %8d %7d\n", "total", total.callsFaulted, total.runs, total.success,
                total.message, total.abort, total.finding, total.missed);
}

int sweepMain(int argc, char** argv) {
    std::string only;
    for (int i = 1; i < argc; ++i) {
        std::string option = argv[i];
        if (option == "--full") {
            State.full = true;
        } else if (option == "--scenario" && i + 1 < argc) {
            only = argv[++i];
        } else if (option == "--timeout" && i + 1 < argc) {
            State.timeoutSeconds = std::atoi(argv[++i]);
        } else {
            std::fprintf(stderr, "usage: fault_sweep [--full] [--scenario NAME] [--timeout SECONDS]\n");
            return 2;
        }
    }
    // The folders must be the user's alone, or the launcher refuses them.
    auto stamp = std::chrono::system_clock::now().time_since_epoch().count();
    State.scratch = fs::temp_directory_path() / ("zorvel-sweep-" + std::to_string(stamp));
    fs::create_directories(State.scratch);
#ifndef _WIN32
    fs::permissions(State.scratch, fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                       fs::perms::others_read | fs::perms::others_exec);
#endif
    State.target = State.scratch / "app";
    writeContainers();
    auto started = std::chrono::steady_clock::now();
    for (const Scenario& scenario : Scenarios) {
        if (only.empty() || only == scenario.name) sweepScenario(scenario);
    }
    printTable();
    double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    std::printf("%s sweep: %d processes in %.1f s, %zu findings\n", State.full ? "full" : "subset", State.processes,
                seconds, State.findings.size());
    for (const std::string& finding : State.findings) std::printf("FINDING %s\n", finding.c_str());
    std::error_code ignored;
    if (State.findings.empty()) fs::remove_all(State.scratch, ignored);
    return State.findings.empty() ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 7 && std::strcmp(argv[1], "--run") == 0) return childMain(argv + 2);
    return sweepMain(argc, argv);
}
