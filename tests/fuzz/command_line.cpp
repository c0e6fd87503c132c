// The child's command line, by properties that need no second splitter: arguments quoted and
// joined by the launcher come back unchanged from the Linux layer's CommandLineToArgvW (empty
// ones included), and any line at all splits without fault into arguments that
// come back the same way. What the splitting gives for a line is held to Windows' own by the
// table of tests/command_line_split_test.cpp.
//
// Input: UTF-16LE units, split at each zero unit into arguments. The first is the launcher's
// module path: a file's path holds no double quote and does not end in a backslash. The same
// units, zeros read as blanks, are also split as a command line of their own.
#include <cstdlib>
#include <vector>

#include "launcher/child_process.h"
#include "tests/fuzz/designed_end.h"
#include "tests/fuzz/memory_files.h"

namespace {

// The arguments as the layer splits the line; the line must not be empty (the layer then
// names the running program).
std::vector<WideString> split(const WideString& line) {
    int count = 0;
    WideChar** vector = os.CommandLineToArgvW(line.c_str(), &count);
    if (vector == nullptr) fuzzFault("the Linux layer could not split the line");
    if (count < 1) fuzzFault("a line split into no arguments at all");
    std::vector<WideString> arguments(vector, vector + count);
    std::free(vector);
    return arguments;
}

// Quotes and joins the arguments as the launcher does for its child, splits the line again
// and compares.
void expectRoundTrip(std::vector<WideString> arguments) {
    std::vector<WideChar*> vector;
    for (WideString& argument : arguments) vector.push_back(argument.data());
    CommandLineBuffer.text[0] = 0;
    // A line longer than 32767 units ends the start on purpose.
    Ending ending = runToEnd([&] { buildChildCommandLine(vector.data(), static_cast<int>(vector.size())); });
    if (ending == Ending::Exited) fuzzFault("quoting called exit");
    if (ending == Ending::Aborted) return;

    // Every argument, an empty one included, leaves something on the line.
    WideString line = CommandLineBuffer.text;
    if (line.empty()) fuzzFault("arguments were joined into an empty line");
    if (split(line) != arguments) fuzzFault("the arguments do not come back from the command line");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    const WideString units = unitsOf(data, size);

    std::vector<WideString> arguments(1);
    for (WideChar unit : units) {
        if (unit == 0) {
            arguments.emplace_back();
        } else {
            arguments.back() += unit;
        }
    }
    WideString path;
    for (WideChar unit : arguments[0]) {
        if (unit != '"') path += unit;
    }
    while (!path.empty() && path.back() == '\\') path.pop_back();
    arguments[0] = path;
    expectRoundTrip(arguments);

    // Any line: whatever it splits into, quoted again behind a plain program name, comes back.
    WideString line = units;
    for (WideChar& unit : line) {
        if (unit == 0) unit = ' ';
    }
    if (line.empty()) return 0;
    std::vector<WideString> again = split(line);
    again[0] = WIDE("program");
    expectRoundTrip(again);
    return 0;
}
