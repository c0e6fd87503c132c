// A launcher or a block read back whole: --verify checks every part of it that carries a check,
// --extract writes its files into a folder as a start of the launcher would.
#pragma once

#include <string>

namespace pack {

// Checks the container, the frame, every file's name and CRC-32, the index and the build
// digest. 0 after a line that says so; 1 after a message for each part that is damaged.
int verifyFile(const std::string& file);

// Writes the files of a sound launcher or block into folder, which must be new or empty; the
// whole archive is checked before the first file is written. 0, or 1 after a message.
int extractFile(const std::string& file, const std::string& folder);

}  // namespace pack
