// The checksum of a file already on disk: one pass through the caller's buffer.
#include "support/file_checksum.h"

#include <libdeflate.h>

namespace {
// zlib's CRC-32 values, computed with the processor's carry-less multiply where it has one.
void addToChecksum(void* context, const unsigned char* part, std::size_t length) {
    auto* crc = static_cast<std::uint32_t*>(context);
    *crc = libdeflate_crc32(*crc, part, length);
}
}  // namespace

bool checksumExistingFile(const WideChar* path, unsigned char* buffer, std::size_t capacity, std::uint32_t* crc) {
    *crc = 0;
    return os.ReadWholeFile(path, buffer, capacity, addToChecksum, crc) != kFalse;
}
