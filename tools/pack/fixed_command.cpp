// The fixed command is checked against what a start must be able to do with it: a command line
// holds 32767 units, the launcher's path among them, and a variable's value 32767 with its
// terminator. The placeholders' run-time values are not known here; each is counted at the
// longest it may be.
#include "tools/pack/fixed_command.h"

#include <cstdio>

#include "platform/command_line_quoting.h"
#include "support/fixed_text.h"
#include "tools/pack/archive.h"
#include "tools/pack/image_writer.h"

namespace pack {
namespace {

constexpr std::size_t kCommandLineUnits = 32767;
// The launcher's own path, the child's first argument: at most 4095 units, quoted.
constexpr std::size_t kLauncherPathUnits = 4095 + 2;
// What a variable's value holds, its terminator left out.
constexpr std::size_t kVariableValueUnits = 32766;
constexpr char kOwnVariablesPrefix[] = "ZORVEL_";

using WideString = std::basic_string<WideChar>;

bool refuse(const char* option, const std::string& value, const std::string& reason) {
    std::fprintf(stderr, "zorvel-pack: %s \"%s\": %s\n", option, value.c_str(), reason.c_str());
    return false;
}

char16_t folded(char16_t unit) { return unit >= u'a' && unit <= u'z' ? static_cast<char16_t>(unit - 32) : unit; }

bool sameNameFolded(const std::u16string& left, const std::u16string& right) {
    if (left.size() != right.size()) return false;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (folded(left[i]) != folded(right[i])) return false;
    }
    return true;
}

std::u16string nameOf(const std::u16string& variable) { return variable.substr(0, variable.find(u'=')); }

// The text as it would be at a start where every placeholder takes its longest value, and
// whether a folder's value is in it (a folder may hold blanks, and be quoted).
std::u16string longestExpansion(const std::u16string& text, const Texts& texts, bool& holdsFolder) {
    std::u16string out;
    holdsFolder = false;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t units = 0;
        const FixedPlaceholderName* placeholder = placeholderAt(text.c_str(), at, units);
        if (placeholder == nullptr) {
            out += text[at++];
            continue;
        }
        at += units;
        switch (placeholder->placeholder) {
            case FixedPlaceholder::Company: out += texts.company; break;
            case FixedPlaceholder::Product: out += texts.product; break;
            case FixedPlaceholder::Version:
            case FixedPlaceholder::FileVersion: out += texts.version; break;
            case FixedPlaceholder::ProductVersion: out += productVersionOf(texts); break;
            default:
                out.append(placeholder->longest, u'x');
                holdsFolder = holdsFolder || placeholder->longest >= 4095;
        }
    }
    return out;
}

std::size_t quotedLength(const std::u16string& text) {
    WideString wide(text.begin(), text.end());
    std::size_t units = 0;
    quoteArgument(wide.c_str(), [&](WideChar) { ++units; });
    return units;
}

// An argument as the child's command line writes it, control characters escaped.
std::string shownArgument(const WideChar* text) {
    WideString quoted;
    quoteArgument(text, [&](WideChar unit) { quoted += unit; });
    return shownArchiveName(std::u16string(quoted.begin(), quoted.end()));
}

std::u16string textOf(const WideChar* text) {
    std::u16string out;
    for (const WideChar* unit = text; *unit != 0; ++unit) out += static_cast<char16_t>(*unit);
    return out;
}

}  // namespace

bool takeFixedArgument(const std::string& value, Texts& texts) {
    std::u16string text;
    if (!utf8ToUtf16(value, text)) return refuse("--arg", "", "is not valid UTF-8");
    if (text.size() > kMaxCommandTextUnits) {
        return refuse("--arg", shownArchiveName(text.substr(0, 40)) + "...",
                      "is longer than the " + std::to_string(kMaxCommandTextUnits) + " UTF-16 units a command line holds");
    }
    texts.fixedArguments.push_back(text);
    return true;
}

bool takeFixedVariable(const std::string& value, Texts& texts) {
    std::u16string text;
    if (!utf8ToUtf16(value, text)) return refuse("--env", "", "is not valid UTF-8");
    std::size_t equals = text.find(u'=');
    std::string shown = shownArchiveName(text.substr(0, std::min<std::size_t>(text.size(), 80)));
    if (equals == std::u16string::npos) return refuse("--env", shown, "must be NAME=VALUE");
    std::u16string name = text.substr(0, equals);
    if (name.empty()) return refuse("--env", shown, "has no name before its '='");
    for (char16_t unit : name) {
        if (unit < 0x20 || unit == 0x7F) return refuse("--env", shown, "has a control character in its name");
    }
    std::u16string own(kOwnVariablesPrefix, kOwnVariablesPrefix + sizeof kOwnVariablesPrefix - 1);
    if (name.size() >= own.size() && sameNameFolded(name.substr(0, own.size()), own)) {
        return refuse("--env", shown, "names a variable of the launcher's own (ZORVEL_...), which it sets or reads itself");
    }
    for (const std::u16string& earlier : texts.fixedVariables) {
        if (sameNameFolded(nameOf(earlier), name)) {
            return refuse("--env", shown, "sets " + utf16ToUtf8(nameOf(earlier)) +
                                              " again: Windows takes names in any letter case for one");
        }
    }
    if (text.size() > kMaxCommandTextUnits) {
        return refuse("--env", shown, "is longer than the " + std::to_string(kMaxCommandTextUnits) + " UTF-16 units a launcher takes");
    }
    texts.fixedVariables.push_back(text);
    return true;
}

bool fixedCommandFits(const Texts& texts) {
    std::size_t line = kLauncherPathUnits;
    for (const std::u16string& argument : texts.fixedArguments) {
        bool holdsFolder = false;
        std::u16string longest = longestExpansion(argument, texts, holdsFolder);
        line += 1 + quotedLength(longest) + (holdsFolder ? 2 : 0);
    }
    if (line > kCommandLineUnits) {
        std::fprintf(stderr,
                     "zorvel-pack: --arg: the fixed arguments may take %zu UTF-16 units of the child's command line "
                     "(the launcher's path counted at %zu, {BUILD_DIR} and the other folders at %zu each), more than "
                     "the %zu a command line holds\n",
                     line, kLauncherPathUnits, std::size_t{4095}, kCommandLineUnits);
        return false;
    }
    for (const std::u16string& variable : texts.fixedVariables) {
        bool holdsFolder = false;
        std::u16string value = variable.substr(variable.find(u'=') + 1);
        std::size_t units = longestExpansion(value, texts, holdsFolder).size();
        if (units > kVariableValueUnits) {
            std::fprintf(stderr,
                         "zorvel-pack: --env %s: its value may take %zu UTF-16 units once its placeholders are "
                         "expanded, more than the %zu a variable holds\n",
                         shownArchiveName(nameOf(variable)).c_str(), units, kVariableValueUnits);
            return false;
        }
    }
    return true;
}

void showFixedCommand(const AttachedParts& parts) {
    const unsigned char* at = parts.command;
    if (parts.fixedArgumentCount == 0) {
        std::printf("fixed arguments: none (no --arg): the child gets the launcher's path and the user's arguments\n");
    } else {
        std::string line;
        for (std::uint32_t i = 0; i < parts.fixedArgumentCount; ++i) {
            line += ' ';
            line += shownArgument(takeCommandText(at));
        }
        std::printf("fixed arguments (from --arg, after the launcher's path and before the user's):%s\n", line.c_str());
    }
    if (parts.fixedVariableCount == 0) {
        std::printf("fixed environment: none (no --env)\n");
        return;
    }
    std::printf("fixed environment (from --env, set for the child over the caller's):\n");
    for (std::uint32_t i = 0; i < parts.fixedVariableCount; ++i) {
        std::printf("  %s\n", shownArchiveName(textOf(takeCommandText(at))).c_str());
    }
}

}  // namespace pack
