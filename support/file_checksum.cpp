// Existing file checksum through one read-only mapping of the whole file.
#include "support/file_checksum.h"

#include <zlib.h>

namespace {

// zlib's crc32 takes a 32-bit length; a file of 4 GiB or more is fed in parts.
std::uint32_t crc32OfBytes(const unsigned char* data, std::uint64_t length) {
    constexpr std::uint64_t kPart = 1u << 30;
    uLong crc = crc32(0, Z_NULL, 0);
    while (length > 0) {
        uInt part = static_cast<uInt>(length < kPart ? length : kPart);
        crc = crc32(crc, data, part);
        data += part;
        length -= part;
    }
    return static_cast<std::uint32_t>(crc);
}

}  // namespace

std::uint32_t checksumExistingFile(const WideChar* path) {
    Handle file = os.CreateFileW(path, win::kGenericRead,
                                 win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete,
                                 nullptr, win::kOpenExisting, win::kFileAttributeNormal, nullptr);
    if (file == kInvalidHandle) return 0;

    // The whole 64-bit length: the low half alone would checksum a 4 GiB file as empty.
    Dword high = 0;
    Dword low = os.GetFileSize(file, &high);
    if (low == win::kInvalidFileSize && os.GetLastError() != 0) {
        os.CloseHandle(file);
        return 0;
    }
    std::uint64_t length = (static_cast<std::uint64_t>(high) << 32) | low;

    Handle mapping = os.CreateFileMappingW(file, nullptr, win::kPageReadonly, 0, 0, nullptr);
    if (mapping == nullptr) {
        os.CloseHandle(file);
        return 0;
    }
    const void* view = os.MapViewOfFile(mapping, win::kFileMapRead, 0, 0, 0);
    if (view == nullptr) {
        os.CloseHandle(mapping);
        os.CloseHandle(file);
        return 0;
    }
    std::uint32_t crc = crc32OfBytes(static_cast<const unsigned char*>(view), length);
    os.UnmapViewOfFile(view);
    os.CloseHandle(mapping);
    os.CloseHandle(file);
    return crc == 0 ? 1 : crc;
}
