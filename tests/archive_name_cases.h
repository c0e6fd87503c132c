// Names that break the archive name rule, one for each way, and good names at its edges:
// checked against the rule itself and through the unpacker.
#pragma once

#include <string>
#include <vector>

struct NameCase {
    const char* what;
    std::u16string name;
};

const std::vector<NameCase>& badArchiveNames();
const std::vector<NameCase>& goodArchiveNames();
