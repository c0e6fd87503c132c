// The child's command line: arbitrary arguments quoted and joined, then split again by the
// Windows rules, must come back unchanged (empty ones are dropped by design). The splitter
// here is written from the documented rules of the Microsoft C runtime (2008 and later),
// apart from the Linux layer's, which is compared with it on the same line.
//
// Input: UTF-16LE units, split at each zero unit into arguments. The first is the launcher's
// module path: a file's path holds no double quote and does not end in a backslash.
#include <cstdlib>
#include <vector>

#include "launcher/child_process.h"
#include "tests/fuzz/designed_end.h"
#include "tests/fuzz/memory_files.h"

namespace {

bool isBlank(WideChar unit) { return unit == ' ' || unit == '\t'; }

// The program name runs to the first blank or tab, or from a quote to the next, backslashes
// as they stand. Each later argument: 2n backslashes and a quote give n backslashes and start
// or end quoting, 2n+1 give n and a literal quote; inside quotes "" gives a literal quote and
// quoting goes on; other backslashes stand as they are.
std::vector<WideString> splitByWindowsRules(const WideString& line) {
    std::vector<WideString> arguments;
    std::size_t at = 0;
    WideString program;
    if (at < line.size() && line[at] == '"') {
        for (++at; at < line.size() && line[at] != '"'; ++at) program += line[at];
        if (at < line.size()) ++at;
    } else {
        for (; at < line.size() && !isBlank(line[at]); ++at) program += line[at];
    }
    arguments.push_back(program);
    for (;;) {
        while (at < line.size() && isBlank(line[at])) ++at;
        if (at == line.size()) return arguments;
        WideString argument;
        bool quoted = false;
        while (at < line.size() && (quoted || !isBlank(line[at]))) {
            std::size_t backslashes = 0;
            while (at < line.size() && line[at] == '\\') {
                ++backslashes;
                ++at;
            }
            if (at < line.size() && line[at] == '"') {
                argument.append(backslashes / 2, WideChar('\\'));
                if (backslashes % 2 == 1) {
                    argument += WideChar('"');
                    ++at;
                } else if (quoted && at + 1 < line.size() && line[at + 1] == '"') {
                    argument += WideChar('"');
                    at += 2;
                } else {
                    quoted = !quoted;
                    ++at;
                }
            } else {
                argument.append(backslashes, WideChar('\\'));
                if (at < line.size() && (quoted || !isBlank(line[at]))) argument += line[at++];
            }
        }
        arguments.push_back(argument);
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    std::vector<WideString> arguments(1);
    for (WideChar unit : unitsOf(data, size)) {
        if (unit == 0) {
            arguments.emplace_back();
        } else {
            arguments.back() += unit;
        }
    }
    WideString& program = arguments[0];
    WideString path;
    for (WideChar unit : program) {
        if (unit != '"') path += unit;
    }
    while (!path.empty() && path.back() == '\\') path.pop_back();
    program = path;

    std::vector<WideChar*> vector;
    for (WideString& argument : arguments) vector.push_back(argument.data());
    CommandLineBuffer.text[0] = 0;
    // A line longer than 32767 units ends the start on purpose.
    Ending ending = runToEnd([&] { buildChildCommandLine(vector.data(), static_cast<int>(vector.size())); });
    if (ending == Ending::Exited) fuzzFault("quoting called exit");
    if (ending == Ending::Aborted) return 0;

    WideString line = CommandLineBuffer.text;
    std::vector<WideString> expected = {arguments[0]};
    for (std::size_t i = 1; i < arguments.size(); ++i) {
        if (!arguments[i].empty()) expected.push_back(arguments[i]);
    }
    if (splitByWindowsRules(line) != expected) fuzzFault("the arguments do not come back from the command line");

    // The Linux layer's CommandLineToArgvW names the program itself for an empty line.
    if (line.empty()) return 0;
    int count = 0;
    WideChar** split = os.CommandLineToArgvW(line.c_str(), &count);
    if (split == nullptr) fuzzFault("the Linux layer could not split the line");
    std::vector<WideString> layer(split, split + count);
    std::free(split);
    if (layer != expected) fuzzFault("the Linux layer splits the line otherwise");
    return 0;
}
