// Texts are data in the image, length-delimited: the checks keep them within what the
// launcher's buffers and the version resource hold, and free of control characters that
// would garble a message or a file name made from them.
#include "tools/pack/texts.h"

#include <cctype>
#include <cstdio>

#include "platform/utf8.h"

namespace pack {

bool utf8ToUtf16(const std::string& text, std::u16string& out) {
    return utf8::toUtf16(text.data(), text.size(), out, utf8::BadBytes::Refuse);
}

std::string utf16ToUtf8(const std::u16string& text) {
    std::string out;
    utf8::fromUtf16(text.data(), text.size(), out, utf8::LoneSurrogates::Encode);
    return out;
}

namespace {

bool refuse(const char* option, const std::string& value, const std::string& reason) {
    if (value.empty()) {
        std::fprintf(stderr, "zorvel-pack: %s: %s\n", option, reason.c_str());
    } else {
        std::fprintf(stderr, "zorvel-pack: %s \"%s\": %s\n", option, value.c_str(), reason.c_str());
    }
    return false;
}

}  // namespace

std::string textProblem(const std::u16string& text, std::size_t maxUnits) {
    if (text.empty()) return "must not be empty";
    for (char16_t unit : text) {
        if (unit < 0x20 || (unit >= 0x7F && unit <= 0x9F)) return "holds a control character";
    }
    if (text.size() > maxUnits) return "is longer than " + std::to_string(maxUnits) + " UTF-16 units";
    return "";
}

bool takeText(const char* option, const std::string& value, std::size_t maxUnits, std::u16string& out) {
    if (!utf8ToUtf16(value, out)) return refuse(option, "", "is not valid UTF-8");
    std::string problem = textProblem(out, maxUnits);
    if (problem.empty()) return true;
    // A text too long is shown; one with a control character would garble the message.
    return refuse(option, out.size() > maxUnits && problem.rfind("is longer", 0) == 0 ? value : "", problem);
}

bool takeVersion(const std::string& value, Texts& texts) {
    const char* problem = "must be four numbers from 0 to 65535 joined by dots, as in 1.12.3.0";
    std::size_t at = 0;
    for (int part = 0; part < 4; ++part) {
        std::size_t start = at;
        std::uint32_t number = 0;
        while (at < value.size() && value[at] >= '0' && value[at] <= '9' && at - start < 5) {
            number = number * 10 + static_cast<std::uint32_t>(value[at] - '0');
            ++at;
        }
        if (at == start || number > 65535) return refuse("--version", value, problem);
        texts.versionParts[part] = static_cast<std::uint16_t>(number);
        if (part < 3) {
            if (at >= value.size() || value[at] != '.') return refuse("--version", value, problem);
            ++at;
        }
    }
    if (at != value.size()) return refuse("--version", value, problem);
    utf8ToUtf16(value, texts.version);
    texts.fileVersion.clear();
    texts.productVersion.clear();
    return true;
}

namespace {

std::string lowered(std::string text) {
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return text;
}

}  // namespace

void warnAboutSharedSpec(const std::string& spec, bool windows) {
    std::string place;
    const std::string folded = lowered(spec);
    if (!windows && folded.rfind("{temp}", 0) == 0) {
        place = "{TEMP}, which is /tmp on Linux";
    } else {
        const char* shared[] = {"/tmp", "/var/tmp", "/dev/shm", "c:\\users\\public", "c:\\programdata",
                                "c:\\windows\\temp"};
        for (const char* prefix : shared) {
            std::string start = prefix;
            if (folded.rfind(start, 0) == 0 && (folded.size() == start.size() || folded[start.size()] == '/' ||
                                                 folded[start.size()] == '\\')) {
                place = spec.substr(0, start.size());
            }
        }
    }
    if (place.empty()) return;
    std::fprintf(stderr,
                 "zorvel-pack: warning: --spec '%s' puts the application below %s, a folder that every account "
                 "can write to. The launcher refuses to run from a folder that another account made or can change "
                 "there, so anyone else on the machine can keep it from starting. {CACHE_DIR} or a folder below "
                 "{HOME} is the user's own.\n",
                 spec.c_str(), place.c_str());
}

}  // namespace pack
