// Which folders hold builds of one application: those beside each other whose last path
// component names the version. Shared by the launcher, which removes other builds, and the
// packer, which says where a launcher unpacks.
#pragma once

#include <cstddef>

// Where the last component of a spec starts (after its last '/' or '\'), 0 when it has none.
template <class Unit>
std::size_t lastComponentStart(const Unit* spec) {
    std::size_t start = 0;
    for (std::size_t i = 0; spec[i] != 0; ++i) {
        if (spec[i] == Unit('/') || spec[i] == Unit('\\')) start = i + 1;
    }
    return start;
}

// True when the spec's last component holds {VERSION}, {FILE_VERSION} or {PRODUCT_VERSION}
// and nothing of it comes before a separator: its folder is then one build's among the builds
// of the same application, all in the same parent folder.
template <class Unit>
bool specNamesBuildFolder(const Unit* spec) {
    static const char* const kVersionNames[] = {"{VERSION}", "{FILE_VERSION}", "{PRODUCT_VERSION}"};
    std::size_t start = lastComponentStart(spec);
    if (start == 0) return false;
    for (std::size_t i = start; spec[i] != 0; ++i) {
        for (const char* name : kVersionNames) {
            std::size_t k = 0;
            while (name[k] != 0 && spec[i + k] == Unit(name[k])) ++k;
            if (name[k] == 0) return true;
        }
    }
    return false;
}
