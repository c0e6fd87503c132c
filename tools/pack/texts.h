// The texts a launcher carries (spec, company, product, version) and the checks they pass at
// pack time, and the UTF-8 / UTF-16 conversions the packer uses.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pack {

struct Texts {
    std::u16string spec;
    std::u16string company;
    std::u16string product;
    // --version's, or the default, as written "A.B.C.D": the launcher's {VERSION}, so that
    // the default folder stays named by the options alone.
    std::u16string version;
    std::uint16_t versionParts[4];  // the same as numbers
    // What the main program's version resource may give besides. Empty where nothing gave
    // them: the product stands for the description, the version for the file's and the
    // product's versions and for both as the version resource shows them in words, and there
    // is no copyright.
    std::u16string description = {};
    std::u16string copyright = {};
    std::u16string fileVersion = {};  // "A.B.C.D"
    std::uint16_t fileVersionParts[4] = {};
    std::u16string productVersion = {};  // "A.B.C.D"
    std::uint16_t productVersionParts[4] = {};
    std::u16string fileVersionWords = {};  // as the main program words them, "21.07" say
    std::u16string productVersionWords = {};
    // The command fixed at pack time (--arg, --env; tools/pack/fixed_command.h): the arguments
    // in order, and the variables as NAME=VALUE.
    std::vector<std::u16string> fixedArguments = {};
    std::vector<std::u16string> fixedVariables = {};
};

// The file's and the product's versions as numbers in words, and as numbers.
inline const std::u16string& fileVersionOf(const Texts& texts) {
    return texts.fileVersion.empty() ? texts.version : texts.fileVersion;
}
inline const std::uint16_t* fileVersionPartsOf(const Texts& texts) {
    return texts.fileVersion.empty() ? texts.versionParts : texts.fileVersionParts;
}
inline const std::u16string& productVersionOf(const Texts& texts) {
    return texts.productVersion.empty() ? texts.version : texts.productVersion;
}
inline const std::uint16_t* productVersionPartsOf(const Texts& texts) {
    return texts.productVersion.empty() ? texts.versionParts : texts.productVersionParts;
}

// The file's description, and both versions as the version resource words them.
inline const std::u16string& descriptionOf(const Texts& texts) {
    return texts.description.empty() ? texts.product : texts.description;
}
inline const std::u16string& fileVersionWordsOf(const Texts& texts) {
    return texts.fileVersionWords.empty() ? fileVersionOf(texts) : texts.fileVersionWords;
}
inline const std::u16string& productVersionWordsOf(const Texts& texts) {
    return texts.productVersionWords.empty() ? productVersionOf(texts) : texts.productVersionWords;
}

// What a launcher is given where no option and no main program gives anything.
constexpr char kDefaultCompany[] = "Zorvel";
constexpr char kDefaultVersion[] = "1.12.3.0";

// UTF-8 to UTF-16; false on bytes that are not UTF-8.
bool utf8ToUtf16(const std::string& text, std::u16string& out);
// A lone surrogate (in a text read from an image) is written as three bytes of its own.
std::string utf16ToUtf8(const std::u16string& text);

// What is wrong with a text for the launcher (empty, a control character, too long), in words
// that follow its name; empty when nothing is.
std::string textProblem(const std::u16string& text, std::size_t maxUnits);

// Checks one option's text and converts it; false after printing a message that names the
// option and what is wrong.
bool takeText(const char* option, const std::string& value, std::size_t maxUnits, std::u16string& out);
bool takeVersion(const std::string& value, Texts& texts);

// A spec that puts the application in a folder every account can write to (Linux's /tmp, a
// Windows public folder): the launcher refuses to run from a folder another account made
// there, so a warning on standard error says so. Packing goes on.
void warnAboutSharedSpec(const std::string& spec, bool windows);

}  // namespace pack
