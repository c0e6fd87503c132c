// The placeholders of a text fixed at pack time (a fixed argument, a variable's value):
// {BUILD_DIR}, the folder the application is unpacked into, and the names a spec takes. The
// packer checks the texts and bounds what they may grow to; the launcher expands them. A brace
// that opens no known name stands as it is, so that an argument may hold braces of its own
// ("{}", JSON).
#pragma once

#include <cstddef>

enum class FixedPlaceholder {
    BuildDir, Temp, Program, ProgramBase, ProgramDir, Pid, Home, CacheDir, Company, Product, Version,
    FileVersion, ProductVersion, Random, TimeUs, Time, None
};

struct FixedPlaceholderName {
    const char* name;
    FixedPlaceholder placeholder;
    // The most units the value takes at run time: a folder fits a 4096-unit path buffer, the
    // launcher's own path its 4097-unit one. 0 for the launcher's texts, which the packer knows.
    std::size_t longest;
};

inline constexpr FixedPlaceholderName kFixedPlaceholders[] = {
    {"BUILD_DIR", FixedPlaceholder::BuildDir, 4095},
    {"TEMP", FixedPlaceholder::Temp, 4095},
    {"PROGRAM", FixedPlaceholder::Program, 4096},
    {"PROGRAM_BASE", FixedPlaceholder::ProgramBase, 4096},
    {"PROGRAM_DIR", FixedPlaceholder::ProgramDir, 4096},
    {"PID", FixedPlaceholder::Pid, 10},
    {"HOME", FixedPlaceholder::Home, 4095},
    {"CACHE_DIR", FixedPlaceholder::CacheDir, 4095},
    {"COMPANY", FixedPlaceholder::Company, 0},
    {"PRODUCT", FixedPlaceholder::Product, 0},
    {"VERSION", FixedPlaceholder::Version, 0},
    {"FILE_VERSION", FixedPlaceholder::FileVersion, 0},
    {"PRODUCT_VERSION", FixedPlaceholder::ProductVersion, 0},
    {"RANDOM", FixedPlaceholder::Random, 11},
    {"TIME_US", FixedPlaceholder::TimeUs, 6},
    {"TIME", FixedPlaceholder::Time, 20},
};

// The placeholder that opens at text[at] ('{', a known name in any letter case, '}') and the
// units it takes through its '}'; null (and units 0) when none opens there. text ends at its
// zero unit.
template <class Unit>
const FixedPlaceholderName* placeholderAt(const Unit* text, std::size_t at, std::size_t& units) {
    units = 0;
    if (text[at] != '{') return nullptr;
    for (const FixedPlaceholderName& candidate : kFixedPlaceholders) {
        std::size_t k = 0;
        for (; candidate.name[k] != 0; ++k) {
            auto unit = static_cast<unsigned long>(text[at + 1 + k]);
            if (unit >= 'a' && unit <= 'z') unit -= 'a' - 'A';
            if (unit != static_cast<unsigned char>(candidate.name[k])) break;
        }
        if (candidate.name[k] == 0 && text[at + 1 + k] == '}') {
            units = k + 2;
            return &candidate;
        }
    }
    return nullptr;
}
