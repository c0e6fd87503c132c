#include "tools/pack/build_identity.h"

#include <cstdio>
#include <fstream>
#include <vector>

#define XXH_INLINE_ALL
#include <xxhash.h>

#include "tools/pack/image_writer.h"

namespace fs = std::filesystem;

namespace pack {

bool digestBlockFile(const fs::path& block, std::string& digest) {
    std::ifstream in(block, std::ios::binary);
    XXH3_state_t* state = XXH3_createState();
    if (state == nullptr || XXH3_128bits_reset(state) == XXH_ERROR) {
        XXH3_freeState(state);
        std::fprintf(stderr, "zorvel-pack: out of memory while taking the digest of the block\n");
        return false;
    }
    std::vector<char> chunk(1 << 20);
    while (in) {
        in.read(chunk.data(), static_cast<std::streamsize>(chunk.size()));
        XXH3_128bits_update(state, chunk.data(), static_cast<std::size_t>(in.gcount()));
    }
    bool readAll = in.eof() && !in.bad();
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits_digest(state));
    XXH3_freeState(state);
    if (!readAll) {
        std::fprintf(stderr, "zorvel-pack: %s: cannot be read to take its digest\n", displayPath(block).c_str());
        return false;
    }
    digest.assign(reinterpret_cast<const char*>(canonical.digest), sizeof canonical.digest);
    return true;
}

std::string digestOfBlock(const std::string& block) {
    XXH128_canonical_t canonical;
    XXH128_canonicalFromHash(&canonical, XXH3_128bits(block.data(), block.size()));
    return std::string(reinterpret_cast<const char*>(canonical.digest), sizeof canonical.digest);
}

std::string toHex(const std::string& bytes) {
    static const char kDigits[] = "0123456789abcdef";
    std::string out;
    for (char byte : bytes) {
        auto value = static_cast<unsigned char>(byte);
        out += kDigits[value >> 4];
        out += kDigits[value & 0xF];
    }
    return out;
}

std::string productFromOutput(const std::string& out) {
    std::string name = utf8Text(pathFromUtf8(out).filename().u8string());
    if (name.size() > 4) {
        std::string suffix = name.substr(name.size() - 4);
        for (char& c : suffix) c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
        if (suffix == ".exe") name.resize(name.size() - 4);
    }
    return name;
}

namespace {

// Characters that no Windows file name holds, and the braces that would start a variable.
bool unfitForFolderName(char c) {
    for (char bad : std::string("<>:\"/\\|?*{}")) {
        if (c == bad) return true;
    }
    return false;
}

// Windows opens a device for these names, whatever follows a dot.
bool isDeviceName(const std::string& name) {
    std::string stem = name.substr(0, name.find('.'));
    for (char& c : stem) c = static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
    if (stem == "CON" || stem == "PRN" || stem == "AUX" || stem == "NUL") return true;
    return stem.size() == 4 && (stem.compare(0, 3, "COM") == 0 || stem.compare(0, 3, "LPT") == 0) && stem[3] >= '1' &&
           stem[3] <= '9';
}

}  // namespace

std::string defaultSpec(const std::string& product, const std::string& digest, bool windows) {
    std::string folder = product;
    for (char& c : folder) {
        if (unfitForFolderName(c)) c = '_';
    }
    // Windows drops trailing dots and blanks from a name, which would make "." and ".." of some.
    if (!folder.empty() && (folder.back() == '.' || folder.back() == ' ')) folder.back() = '_';
    if (isDeviceName(folder)) folder += '_';
    const char* separator = windows ? "\\" : "/";
    return std::string("{CACHE_DIR}") + separator + folder + separator + "{VERSION}-" + toHex(digest).substr(0, 16);
}

}  // namespace pack
