// The CRC-32 of a file already on disk, so that an unchanged file need not be written again.
#pragma once

#include <cstdint>

#include "platform/platform.h"

// zlib's CRC-32 of the whole file; 0 when the file is absent, empty, a directory, or cannot
// be read; 1 when the contents' CRC-32 is really 0.
std::uint32_t checksumExistingFile(const WideChar* path);
// True when a file at path can be opened for reading: an empty file, which checksums as 0
// like a missing one, is told apart from a missing one by this.
bool existingFileIsThere(const WideChar* path);
