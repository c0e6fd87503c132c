// See long_path_warning.h.
#include "tools/pack/long_path_warning.h"

#include <cstdio>

#include "tools/pack/build_identity.h"
#include "tools/pack/texts.h"

namespace pack {

namespace {
constexpr std::size_t kLongestAccountName = 20;  // a local account's logon name, at most
constexpr std::size_t kMaxPathUnits = 259;       // MAX_PATH less the terminator

std::u16string utf16(const std::string& text) {
    std::u16string result;
    utf8ToUtf16(text, result);
    return result;
}
}  // namespace

std::u16string assumedDefaultFolder(const std::string& product, const std::string& version) {
    std::string spec = defaultSpec(product, std::string(16, '\0'), true);
    std::string cacheDir = "C:\\Users\\" + std::string(kLongestAccountName, 'x') + "\\AppData\\Local";
    spec.replace(spec.find("{CACHE_DIR}"), 11, cacheDir);
    spec.replace(spec.find("{VERSION}"), 9, version);
    return utf16(spec);
}

void warnAboutLongPaths(const std::vector<Entry>& entries, const std::string& product, const std::string& version) {
    const Entry* longest = nullptr;
    for (const Entry& entry : entries) {
        if (longest == nullptr || entry.archiveName.size() > longest->archiveName.size()) longest = &entry;
    }
    if (longest == nullptr) return;
    std::size_t folder = assumedDefaultFolder(product, version).size();
    std::size_t path = folder + 1 + longest->archiveName.size();
    if (path <= kMaxPathUnits) return;
    std::fprintf(stderr,
                 "zorvel-pack: warning: '%s' lies %zu units deep below the default folder, whose path on Windows "
                 "takes up to %zu units (C:\\Users\\<account>\\AppData\\Local\\<product>\\<version>-<digest>): %zu "
                 "units in all, past the %zu that Windows allows an application that is not long-path aware on a "
                 "machine without long paths turned on (the default). The launcher writes and starts it, but the "
                 "application may fail to open it; --spec with a shorter folder is the way out.\n",
                 utf16ToUtf8(longest->archiveName).c_str(), longest->archiveName.size(), folder, path, kMaxPathUnits);
}

}  // namespace pack
