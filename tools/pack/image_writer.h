// What the image builders produce and how it reaches the disk: an image is a list of pieces,
// bytes held in memory or a range of a file (the block, which can be large), written in order
// to "<out>.partial", renamed on success.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pack {

struct Piece {
    std::string bytes;                // used when file is empty
    std::filesystem::path file;       // otherwise the whole of this file, of length fileLength
    std::uint64_t fileLength = 0;

    std::uint64_t size() const { return file.empty() ? bytes.size() : fileLength; }
};

std::uint64_t sizeOf(const std::vector<Piece>& pieces);

// The PE checksum's running sum over 16-bit little-endian words, fed in any slices.
struct PeChecksum {
    std::uint32_t sum = 0;
    bool odd = false;           // a byte is waiting for its partner
    unsigned char pending = 0;
    std::uint64_t length = 0;

    void add(const unsigned char* data, std::size_t size);
    std::uint32_t finish();
};

// Writes the pieces to output through "<output>.partial". When checksumAt is not zero, the
// 4 bytes there (zero in the pieces) receive the PE checksum of the whole file. False after
// a message naming the file; nothing is left behind then.
bool writePieces(const std::vector<Piece>& pieces, const std::filesystem::path& output,
                 std::uint64_t checksumAt);

// Moves a finished "<output>.partial" over output, or removes it when written is false or the
// move fails. False then, with the reason (if any) in error.
bool finishOutput(const std::filesystem::path& temporary, const std::filesystem::path& output, bool written,
                  std::error_code& error);

// The whole file, or false after a message naming it.
bool readWholeFile(const std::filesystem::path& path, std::string& bytes);
// Its first `limit` bytes (all of a shorter file), or false after a message naming it.
bool readFileStart(const std::filesystem::path& path, std::uint64_t limit, std::string& bytes);

// A path's text for messages, in UTF-8 on every host.
std::string displayPath(const std::filesystem::path& path);

// Paths named in UTF-8 on every host: Windows reads a narrow path in its ANSI code page.
std::filesystem::path pathFromUtf8(const std::string& text);
// The UTF-8 text of a path's u8string() or generic_u8string(), as the bytes the packer holds.
std::string utf8Text(const std::u8string& text);

// fopen for a path in the host's own encoding.
std::FILE* openFile(const std::filesystem::path& path, const char* mode);

inline std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) {
    return (value + alignment - 1) / alignment * alignment;
}

void putNumber(std::string& out, std::uint64_t value, int width);
void setNumber(std::string& bytes, std::size_t at, std::uint64_t value, int width);
std::uint64_t getNumber(const std::string& bytes, std::size_t at, int width);

}  // namespace pack
