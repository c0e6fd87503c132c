// Splitting a command line as CommandLineToArgvW does (see command_line_split.h).
#include "platform/command_line_split.h"

#include <cstdlib>
#include <cstring>

using WideString = std::basic_string<WideChar>;

// The Windows rules: the program name runs to the first blank or tab, or between quotes;
// afterwards 2n backslashes and a quote give n backslashes and open or close quoting, 2n+1
// give n and a literal quote. In a run of quotes each toggles quoting, except that the third
// of a run (counting the one that opened a quoted part) is a literal quote and ends quoting:
// "" inside quotes gives a literal quote and closes them, unlike the C runtime's rule.
std::vector<WideString> splitCommandLine(const WideChar* line) {
    std::vector<WideString> arguments;
    const WideChar* p = line;
    WideString program;
    if (*p == '"') {
        for (++p; *p != 0 && *p != '"'; ++p) program += *p;
        if (*p == '"') ++p;
    } else {
        for (; *p != 0 && *p != ' ' && *p != '\t'; ++p) program += *p;
    }
    arguments.push_back(program);
    for (;;) {
        while (*p == ' ' || *p == '\t') ++p;
        if (*p == 0) break;
        WideString argument;
        bool quoted = false;
        while (*p != 0 && (quoted || (*p != ' ' && *p != '\t'))) {
            std::size_t backslashes = 0;
            while (*p == '\\') {
                ++backslashes;
                ++p;
            }
            if (*p == '"') {
                argument.append(backslashes / 2, WideChar('\\'));
                if (backslashes % 2 == 1) {
                    argument += WideChar('"');
                    ++p;
                } else {
                    int run = quoted ? 1 : 0;
                    for (; *p == '"'; ++p) {
                        if (++run == 3) {
                            argument += WideChar('"');
                            run = 0;
                        }
                    }
                    quoted = run == 1;
                }
            } else {
                argument.append(backslashes, WideChar('\\'));
                if (*p != 0 && (quoted || (*p != ' ' && *p != '\t'))) argument += *p++;
            }
        }
        arguments.push_back(argument);
    }
    return arguments;
}

WideChar** argumentVector(const std::vector<WideString>& arguments) {
    std::size_t units = 0;
    for (const WideString& argument : arguments) units += argument.size() + 1;
    std::size_t pointerBytes = (arguments.size() + 1) * sizeof(WideChar*);
    char* block = static_cast<char*>(std::malloc(pointerBytes + units * sizeof(WideChar)));
    if (block == nullptr) return nullptr;
    auto** vector = reinterpret_cast<WideChar**>(block);
    auto* text = reinterpret_cast<WideChar*>(block + pointerBytes);
    for (std::size_t i = 0; i < arguments.size(); ++i) {
        vector[i] = text;
        std::memcpy(text, arguments[i].c_str(), (arguments[i].size() + 1) * sizeof(WideChar));
        text += arguments[i].size() + 1;
    }
    vector[arguments.size()] = nullptr;
    return vector;
}

WideChar** argumentVectorOf(const WideChar* line, int* count, Dword* error) {
    if (line == nullptr) {
        *error = win::kErrorInvalidParameter;
        return nullptr;
    }
    std::vector<WideString> arguments;
    if (line[0] == 0) {
        WideChar path[4096];
        Dword length = os.GetModuleFileNameW(nullptr, path, 4096);
        // A path cut to fit names another program: refused as Windows refuses a short buffer.
        if (length == 0 || length >= 4096) {
            *error = length == 0 ? os.GetLastError() : win::kErrorInsufficientBuffer;
            return nullptr;
        }
        arguments.push_back(path);
    } else {
        arguments = splitCommandLine(line);
    }
    WideChar** vector = argumentVector(arguments);
    if (vector == nullptr) {
        *error = win::kErrorNotEnoughMemory;
        return nullptr;
    }
    *count = static_cast<int>(arguments.size());
    return vector;
}
