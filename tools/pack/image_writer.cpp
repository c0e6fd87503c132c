// Writing an image: pieces in order, the block streamed in large chunks, the PE checksum
// summed on the way so that no byte is read twice.
#include "tools/pack/image_writer.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <system_error>

#include "format/little_endian.h"

namespace fs = std::filesystem;

namespace pack {

std::uint64_t sizeOf(const std::vector<Piece>& pieces) {
    std::uint64_t total = 0;
    for (const Piece& piece : pieces) total += piece.size();
    return total;
}

void PeChecksum::add(const unsigned char* data, std::size_t size) {
    length += size;
    std::size_t i = 0;
    if (odd && size > 0) {
        sum += static_cast<std::uint32_t>(pending | (data[0] << 8));
        sum = (sum & 0xFFFF) + (sum >> 16);
        odd = false;
        i = 1;
    }
    // Two 16-bit words at a time: as 2^16 = 1 modulo 2^16 - 1, a 32-bit little-endian word
    // counts as the sum of its halves, and the 64-bit total folds once per call.
    std::uint64_t wide = sum;
    for (; i + 8 <= size; i += 8) {
        std::uint64_t eight;
        std::memcpy(&eight, data + i, 8);
        wide += (eight & 0xFFFFFFFFu) + (eight >> 32);
    }
    for (; i + 1 < size; i += 2) wide += static_cast<std::uint32_t>(data[i] | (data[i + 1] << 8));
    while (wide >> 16) wide = (wide & 0xFFFF) + (wide >> 16);  // end-around carry
    sum = static_cast<std::uint32_t>(wide);
    if (i < size) {
        pending = data[i];
        odd = true;
    }
}

std::uint32_t PeChecksum::finish() {
    if (odd) {
        sum += pending;
        sum = (sum & 0xFFFF) + (sum >> 16);
        odd = false;
    }
    return static_cast<std::uint32_t>((sum & 0xFFFF) + length);
}

std::string displayPath(const fs::path& path) { return utf8Text(path.u8string()); }

fs::path pathFromUtf8(const std::string& text) { return fs::path(std::u8string(text.begin(), text.end())); }

std::string utf8Text(const std::u8string& text) { return std::string(text.begin(), text.end()); }

std::FILE* openFile(const fs::path& path, const char* mode) {
#ifdef _WIN32
    std::wstring wideMode(mode, mode + std::strlen(mode));
    return _wfopen(path.c_str(), wideMode.c_str());
#else
    return std::fopen(path.c_str(), mode);
#endif
}

void putNumber(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

void setNumber(std::string& bytes, std::size_t at, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) bytes[at + static_cast<std::size_t>(i)] = static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::uint64_t getNumber(const std::string& bytes, std::size_t at, int width) {
    return readLittleEndian(reinterpret_cast<const unsigned char*>(bytes.data()) + at, width);
}

bool readWholeFile(const fs::path& path, std::string& bytes) {
    return readFileStart(path, std::numeric_limits<std::uint64_t>::max(), bytes);
}

bool readFileStart(const fs::path& path, std::uint64_t limit, std::string& bytes) {
    std::FILE* file = openFile(path, "rb");
    if (file == nullptr) {
        std::fprintf(stderr, "zorvel-pack: %s: cannot be read: %s\n", displayPath(path).c_str(), std::strerror(errno));
        return false;
    }
    bytes.clear();
    char chunk[65536];
    std::size_t got;
    while (bytes.size() < limit &&
           (got = std::fread(chunk, 1, static_cast<std::size_t>(std::min<std::uint64_t>(sizeof chunk, limit - bytes.size())),
                             file)) > 0) {
        bytes.append(chunk, got);
    }
    bool ok = !std::ferror(file);
    std::fclose(file);
    if (!ok) std::fprintf(stderr, "zorvel-pack: %s: cannot be read\n", displayPath(path).c_str());
    return ok;
}

namespace {

bool copyFile(std::FILE* out, const Piece& piece, std::vector<unsigned char>& buffer, PeChecksum& checksum) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> in(openFile(piece.file, "rb"), std::fclose);
    if (!in) {
        std::fprintf(stderr, "zorvel-pack: %s: cannot be read: %s\n", displayPath(piece.file).c_str(), std::strerror(errno));
        return false;
    }
    std::uint64_t left = piece.fileLength;
    while (left > 0) {
        std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
        if (std::fread(buffer.data(), 1, want, in.get()) != want) {
            std::fprintf(stderr, "zorvel-pack: %s: ends early or cannot be read\n", displayPath(piece.file).c_str());
            return false;
        }
        checksum.add(buffer.data(), want);
        if (std::fwrite(buffer.data(), 1, want, out) != want) return false;
        left -= want;
    }
    return true;
}

}  // namespace

bool writePieces(const std::vector<Piece>& pieces, const fs::path& output, std::uint64_t checksumAt) {
    fs::path temporary = output;
    temporary += ".partial";
    std::FILE* out = openFile(temporary, "wb");
    if (out == nullptr) {
        std::fprintf(stderr, "zorvel-pack: %s: cannot be written: %s\n", displayPath(output).c_str(), std::strerror(errno));
        return false;
    }
    std::vector<unsigned char> buffer(8u << 20);
    PeChecksum checksum;
    bool ok = true;
    for (const Piece& piece : pieces) {
        if (piece.file.empty()) {
            const auto* data = reinterpret_cast<const unsigned char*>(piece.bytes.data());
            checksum.add(data, piece.bytes.size());
            ok = std::fwrite(data, 1, piece.bytes.size(), out) == piece.bytes.size();
        } else {
            ok = copyFile(out, piece, buffer, checksum);
        }
        if (!ok) break;
    }
    if (ok && checksumAt != 0) {
        std::string field;
        putNumber(field, checksum.finish(), 4);
        ok = std::fseek(out, static_cast<long>(checksumAt), SEEK_SET) == 0 && std::fwrite(field.data(), 1, 4, out) == 4;
    }
    if (std::fclose(out) != 0) ok = false;
    std::error_code error;
    if (!finishOutput(temporary, output, ok, error)) {
        std::fprintf(stderr, "zorvel-pack: %s: cannot be written%s%s\n", displayPath(output).c_str(),
                     error ? ": " : "", error ? error.message().c_str() : "");
        return false;
    }
    return true;
}

bool finishOutput(const fs::path& temporary, const fs::path& output, bool written, std::error_code& error) {
    error.clear();
#ifdef _WIN32
    // The C runtime's rename on Windows does not replace an existing file.
    if (written) fs::remove(output, error);
#endif
    if (written && !error) fs::rename(temporary, output, error);
    if (written && !error) return true;
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return false;
}

}  // namespace pack
