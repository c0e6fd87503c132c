// Existing file checksum through a read-only mapping of the whole file, read in bounded views.
#include "support/file_checksum.h"

#include <libdeflate.h>

namespace {
// A multiple of the 64 KiB that Windows requires of a view's offset.
constexpr std::uint64_t kViewSize = 1u << 20;

// Read access that lets other processes read, write and delete the file meanwhile.
Handle openExisting(const WideChar* path) {
    return os.CreateFileW(path, win::kGenericRead,
                          win::kFileShareRead | win::kFileShareWrite | win::kFileShareDelete, nullptr,
                          win::kOpenExisting, win::kFileAttributeNormal, nullptr);
}
}  // namespace

bool existingFileIsThere(const WideChar* path) {
    Handle file = openExisting(path);
    if (file == kInvalidHandle) return false;
    os.CloseHandle(file);
    return true;
}

std::uint32_t checksumExistingFile(const WideChar* path) {
    Handle file = openExisting(path);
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
    // A large file is read through views of a bounded size, so that checking it adds at
    // most one view to the launcher's memory; most files fit one view.
    // zlib's CRC-32 values, computed with the processor's carry-less multiply where it has one.
    std::uint32_t crc = 0;
    for (std::uint64_t offset = 0; offset < length;) {
        std::uint64_t part = length - offset < kViewSize ? length - offset : kViewSize;
        const void* view = os.MapViewOfFile(mapping, win::kFileMapRead, static_cast<Dword>(offset >> 32),
                                            static_cast<Dword>(offset), static_cast<std::size_t>(part));
        if (view == nullptr) {
            os.CloseHandle(mapping);
            os.CloseHandle(file);
            return 0;
        }
        crc = libdeflate_crc32(crc, view, static_cast<std::size_t>(part));
        os.UnmapViewOfFile(view);
        offset += part;
    }
    os.CloseHandle(mapping);
    os.CloseHandle(file);
    return crc == 0 ? 1 : crc;
}
