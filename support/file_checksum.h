// The checksum of a file already on disk, so that an unchanged file need not be written again,
// and the one rule by which a file on disk is taken as the archive's: the index's check, the
// unpacker and the placement of a written file all judge by it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// A buffer of this size reads most files of an application in one part, and a large one in
// few, while a thread that checks holds no more than this.
constexpr std::size_t kCheckBufferSize = 256 * 1024;

// The whole file's checksum as an archive stores it (format/stored_checksum.h: zlib's CRC-32,
// 0 for an empty file, 1 for other contents whose CRC-32 is 0) in *crc, read through buffer
// (the caller's, of any size). False when the file is absent, a directory, or cannot be read.
bool checksumExistingFile(const WideChar* path, unsigned char* buffer, std::size_t capacity, std::uint32_t* crc);

// True when the file at path need not be written: it can be read and its checksum matches
// the stored one. checkBuffer: kCheckBufferSize bytes that the calling thread alone uses.
bool fileIsPresent(const WideChar* path, std::uint32_t storedChecksum, unsigned char* checkBuffer);
