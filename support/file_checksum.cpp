// The checksum of a file already on disk: one pass through the caller's buffer.
#include "support/file_checksum.h"

#include <libdeflate.h>

#include "format/stored_checksum.h"

namespace {

struct Checksum {
    std::uint32_t crc;
    std::uint64_t length;
};

// zlib's CRC-32 values, computed with the processor's carry-less multiply where it has one.
void addToChecksum(void* context, const unsigned char* part, std::size_t length) {
    auto* checksum = static_cast<Checksum*>(context);
    checksum->crc = libdeflate_crc32(checksum->crc, part, length);
    checksum->length += length;
}

}  // namespace

bool checksumExistingFile(const WideChar* path, unsigned char* buffer, std::size_t capacity, std::uint32_t* crc) {
    Checksum checksum{0, 0};
    bool read = os.readWholeFile(path, buffer, capacity, addToChecksum, &checksum) != kFalse;
    *crc = storedChecksumOf(checksum.crc, checksum.length);
    return read;
}

// A missing file is never present, even for an empty entry (checksum 0): otherwise an
// application's empty files (a package's __init__.py) would never be created.
bool fileIsPresent(const WideChar* path, std::uint32_t storedChecksum, unsigned char* checkBuffer) {
    std::uint32_t crc = 0;
    return checksumExistingFile(path, checkBuffer, kCheckBufferSize, &crc) && crc == storedChecksum;
}
