// Splits command lines with the system's own CommandLineToArgvW and prints each result as a row
// of the table in tests/command_line_split_test.cpp, so that the table can be made and checked
// against Windows (or Wine). Input: one command line per line of standard input, in UTF-8:
//     tools/wine build/windows-x64/tests/argv_oracle.exe < lines.txt
#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <string>

namespace {

// A C++ literal for WIDE(...): quotes, backslashes and control units escaped, others as \u.
std::string literal(const wchar_t* text) {
    std::string out = "WIDE(\"";
    for (const wchar_t* unit = text; *unit != 0; ++unit) {
        unsigned value = static_cast<unsigned>(*unit);
        if (value >= 0xD800 && value < 0xDC00 && unit[1] >= 0xDC00 && unit[1] < 0xE000) {
            unsigned whole = 0x10000 + ((value - 0xD800) << 10) + (static_cast<unsigned>(unit[1]) - 0xDC00);
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\U%08X", whole);
            out += escaped;
            ++unit;
        } else if (value == '"' || value == '\\') {
            out += '\\';
            out += static_cast<char>(value);
        } else if (value == '\t') {
            out += "\\t";
        } else if (value == '\v') {
            out += "\\v";
        } else if (value >= 0x20 && value < 0x7F) {
            out += static_cast<char>(value);
        } else {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", value);
            out += escaped;
        }
    }
    return out + "\")";
}

}  // namespace

int main() {
    char bytes[8192];
    while (std::fgets(bytes, sizeof bytes, stdin) != nullptr) {
        std::string line = bytes;
        if (!line.empty() && line.back() == '\n') line.pop_back();
        std::wstring wideLine(line.size() + 1, L'\0');
        int units = MultiByteToWideChar(CP_UTF8, 0, line.data(), static_cast<int>(line.size()), wideLine.data(),
                                        static_cast<int>(wideLine.size()));
        wideLine.resize(static_cast<std::size_t>(units));
        int count = 0;
        wchar_t** arguments = CommandLineToArgvW(wideLine.c_str(), &count);
        if (arguments == nullptr) {
            std::printf("// %s: CommandLineToArgvW failed (%lu)\n", literal(wideLine.c_str()).c_str(),
                        GetLastError());
            continue;
        }
        std::printf("    {%s, {", literal(wideLine.c_str()).c_str());
        for (int i = 0; i < count; ++i) std::printf("%s%s", i > 0 ? ", " : "", literal(arguments[i]).c_str());
        std::printf("}},\n");
        LocalFree(arguments);
    }
    return 0;
}
