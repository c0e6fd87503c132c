// The archive unpacker. The stream cannot skip, so the contents of a file that is already
// present are still read, in the same chunks, and dropped.
#include "launcher/archive_unpacker.h"

#include <cstdio>
#include <cstdlib>

#include "launcher/payload_stream.h"
#include "support/directory_creation.h"
#include "support/file_checksum.h"

WideBuffer<4096> ApplicationPath;

namespace {

constexpr std::size_t kNameCapacity = 1024;
constexpr std::uint32_t kChunkSize = 32768;

WideChar EntryName[kNameCapacity];
WideBuffer<4096> EntryPath;
unsigned char CopyChunk[kChunkSize];

std::uint64_t readLittleEndian(int width) {
    unsigned char bytes[8];
    readPayload(bytes, width);
    std::uint64_t value = 0;
    for (int i = width - 1; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// Reads the name up to its zero unit; a name that does not fit EntryName is a broken
// archive, and like every other overflow it ends the process.
void readEntryName() {
    for (std::size_t i = 0;; ++i) {
        if (i == kNameCapacity) std::abort();
        EntryName[i] = static_cast<WideChar>(readLittleEndian(2));
        if (EntryName[i] == 0) return;
    }
}

// TargetDirectory, a separator, and the name with its '\' turned into the separator.
void buildEntryPath(const WideChar* targetDirectory) {
    copyWide(EntryPath, targetDirectory);
    appendWideChar(EntryPath, kPathSeparator);
    for (const WideChar* unit = EntryName; *unit != 0; ++unit) {
        appendWideChar(EntryPath, *unit == WIDE('\\') ? kPathSeparator : *unit);
    }
}

Handle openForWriting(const WideChar* path) {
    createParentDirectories(path);
    Handle file = os.CreateFileW(path, win::kGenericWrite, win::kFileShareWrite, nullptr,
                                 win::kCreateAlways, 0, nullptr);
    if (file == kInvalidHandle) {
        os.printWideToStderr("Error, failed to open '%ls' for writing.\n", path);
        std::exit(2);
    }
    return file;
}

// A file is present when its checksum matches. An empty entry's checksum is 0, which is
// also what a missing file reports, so for it the file must really be there: otherwise an
// application's empty files (a package's __init__.py) would never be created.
bool isPresent(const WideChar* path, std::uint32_t storedChecksum) {
    if (storedChecksum != checksumExistingFile(path)) return false;
    return storedChecksum != 0 || existingFileIsThere(path);
}

void copyContents(std::uint64_t size, Handle file) {
    while (size > 0) {
        Dword k = size < kChunkSize ? static_cast<Dword>(size) : kChunkSize;
        readPayload(CopyChunk, k);
        if (file != nullptr) {
            Dword written = 0;
            if (!os.WriteFile(file, CopyChunk, k, &written, nullptr)) {
                printSystemError("Error, couldn't unpack file to target path.", os.GetLastError());
                std::exit(2);
            }
        }
        size -= k;
    }
}

}  // namespace

void unpackArchive(const WideChar* targetDirectory) {
    for (;;) {
        readEntryName();
        if (EntryName[0] == 0) return;
        buildEntryPath(targetDirectory);
        if (ApplicationPath.text[0] == 0) copyWide(ApplicationPath, EntryPath.text);

        std::uint64_t size = readLittleEndian(8);
        auto storedChecksum = static_cast<std::uint32_t>(readLittleEndian(4));
        Handle file = nullptr;
        if (!isPresent(EntryPath.text, storedChecksum)) file = openForWriting(EntryPath.text);
        copyContents(size, file);
        if (file != nullptr) os.CloseHandle(file);
    }
}
