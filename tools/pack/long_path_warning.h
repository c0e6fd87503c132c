// The packer's warning about paths past MAX_PATH below a Windows launcher's default folder.
#pragma once

#include <string>
#include <vector>

#include "tools/pack/archive.h"

namespace pack {

// The default folder as a stock Windows would expand it for the longest account name (20
// units): C:\Users\<account>\AppData\Local\<product>\<version>-<16 hex digits>.
std::u16string assumedDefaultFolder(const std::string& product, const std::string& version);

// For a Windows target packed with the default folder: when that folder, a separator and the
// longest name pass 259 UTF-16 units, warns on standard error naming that name. An application
// that is not long-path aware, on a machine without long paths turned on (the default), cannot
// open its own file there, though the launcher writes it.
void warnAboutLongPaths(const std::vector<Entry>& entries, const std::string& product, const std::string& version);

}  // namespace pack
