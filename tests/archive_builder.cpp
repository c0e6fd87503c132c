// Test archives and blocks.
#include "tests/archive_builder.h"

#include <zlib.h>
#include <zstd.h>

#include <stdexcept>

#include "format/block.h"
#include "format/stored_checksum.h"

std::uint32_t zlibCrc32(const std::string& bytes) {
    return static_cast<std::uint32_t>(
        crc32(crc32(0, Z_NULL, 0), reinterpret_cast<const Bytef*>(bytes.data()), static_cast<uInt>(bytes.size())));
}

// The packer's rule, unless the case stores a checksum of its own.
static std::uint32_t storedOf(const ArchiveEntrySpec& entry) {
    return entry.customChecksum ? entry.checksum : storedChecksumOf(zlibCrc32(entry.contents), entry.contents.size());
}

static void appendLittleEndian(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

std::string archiveEntry(const ArchiveEntrySpec& entry) {
    std::string out;
    for (char c : entry.name) appendLittleEndian(out, static_cast<unsigned char>(c), 2);
    appendLittleEndian(out, 0, 2);
    appendLittleEndian(out, entry.contents.size(), 8);
    appendLittleEndian(out, storedOf(entry), 4);
    return out + entry.contents;
}

std::string endMarker() { return std::string(2, '\0'); }

std::string zstdFrame(const std::string& content, int windowLog, int level) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, level);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, windowLog);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(context, ZSTD_c_checksumFlag, 0);
    std::string frame(ZSTD_compressBound(content.size()) + 64, '\0');
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    // Fed in two calls, so that zstd cannot learn the size and shrink the declared window.
    std::size_t left = ZSTD_compressStream2(context, &out, &in, ZSTD_e_continue);
    if (!ZSTD_isError(left)) left = ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(left) || left != 0) throw std::runtime_error("zstd could not compress");
    frame.resize(out.pos);
    return frame;
}

// Frames of several hold little each: a small window keeps the fuzz targets quick.
constexpr int kFramedWindowLog = 21;

// zstdFrame's frame, referring to `prefix` as the decoder will be told to.
static std::string zstdFrameWithPrefix(const std::string& content, const std::string& prefix) {
    ZSTD_CCtx* context = ZSTD_createCCtx();
    ZSTD_CCtx_setParameter(context, ZSTD_c_compressionLevel, 3);
    ZSTD_CCtx_setParameter(context, ZSTD_c_windowLog, kFramedWindowLog);
    ZSTD_CCtx_setParameter(context, ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_refPrefix(context, prefix.data(), prefix.size());
    std::string frame(ZSTD_compressBound(content.size()) + 64, '\0');
    ZSTD_outBuffer out{frame.data(), frame.size(), 0};
    ZSTD_inBuffer in{content.data(), content.size(), 0};
    std::size_t left = ZSTD_compressStream2(context, &out, &in, ZSTD_e_end);
    ZSTD_freeCCtx(context);
    if (ZSTD_isError(left) || left != 0) throw std::runtime_error("zstd could not compress");
    frame.resize(out.pos);
    return frame;
}

FramedBlock framedBlock(const std::vector<std::string>& pieces, bool sharing, std::size_t prefixLength) {
    if (prefixLength == kWholeFirstPiece) prefixLength = pieces[0].size();
    FramedBlock made;
    made.block = "ZVQ";
    if (sharing) {
        unsigned char marker[kSharedPrefixMarkerSize];
        putSharedPrefixMarker(prefixLength, marker);
        made.block.append(reinterpret_cast<const char*>(marker), sizeof marker);
    }
    std::uint64_t archiveOffset = 0;
    for (std::size_t i = 0; i < pieces.size(); ++i) {
        made.frames.push_back(IndexFrame{made.block.size(), archiveOffset, static_cast<std::uint32_t>(i)});
        made.block += sharing && i > 0 ? zstdFrameWithPrefix(pieces[i], pieces[0].substr(0, prefixLength))
                                       : zstdFrame(pieces[i], kFramedWindowLog);
        made.archive += pieces[i];
        archiveOffset += pieces[i].size();
    }
    made.block.append((8 - made.block.size() % 8) % 8, '\0');
    appendLittleEndian(made.block, made.block.size(), 8);
    return made;
}

std::string zstdFrameOfKnownSize(const std::string& content, int level) {
    std::string frame(ZSTD_compressBound(content.size()), '\0');
    std::size_t length = ZSTD_compress(frame.data(), frame.size(), content.data(), content.size(), level);
    if (ZSTD_isError(length)) throw std::runtime_error("zstd could not compress");
    frame.resize(length);
    return frame;
}

std::string blockWithoutTrailer(const std::string& frame) { return "ZVQ" + frame; }

std::string attachedBlock(const std::string& frame) {
    std::string block = blockWithoutTrailer(frame);
    block.append((8 - block.size() % 8) % 8, '\0');
    appendLittleEndian(block, block.size(), 8);
    return block;
}

std::string attachedBlockOf(const std::vector<ArchiveEntrySpec>& entries) {
    std::string archive;
    for (const ArchiveEntrySpec& entry : entries) archive += archiveEntry(entry);
    return attachedBlock(zstdFrame(archive + endMarker()));
}

std::string forceCrc32(const std::string& prefix, std::uint32_t target) {
    std::uint32_t table[256];
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i;
        for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ 0xEDB88320u : c >> 1;
        table[i] = c;
    }
    // Each table entry has a distinct top byte, so the register can be walked backwards from
    // the target to find which table entries the four bytes must select.
    std::uint8_t byTopByte[256];
    for (int k = 0; k < 256; ++k) byTopByte[table[k] >> 24] = static_cast<std::uint8_t>(k);
    std::uint32_t wanted = target ^ 0xFFFFFFFFu;
    std::uint8_t selected[4];
    for (int i = 3; i >= 0; --i) {
        selected[i] = byTopByte[wanted >> 24];
        wanted = (wanted ^ table[selected[i]]) << 8;
    }
    std::uint32_t reg = zlibCrc32(prefix) ^ 0xFFFFFFFFu;
    std::string out;
    for (int i = 0; i < 4; ++i) {
        auto byte = static_cast<std::uint8_t>((reg ^ selected[i]) & 0xFF);
        out += static_cast<char>(byte);
        reg = (reg >> 8) ^ table[(reg ^ byte) & 0xFF];
    }
    return out;
}

std::string noise(std::size_t size, std::uint32_t seed) {
    std::string out(size, '\0');
    std::uint32_t x = seed ? seed : 1;
    for (char& c : out) {
        x ^= x << 13;
        x ^= x >> 17;
        x ^= x << 5;
        c = static_cast<char>(x);
    }
    return out;
}

std::string archiveIndex(const std::vector<ArchiveEntrySpec>& entries) { return framedArchiveIndex(entries, {}); }

std::string framedArchiveIndex(const std::vector<ArchiveEntrySpec>& entries, const std::vector<IndexFrame>& frames) {
    std::string out = "ZVIX";
    appendLittleEndian(out, frames.empty() ? 1 : 2, 4);
    appendLittleEndian(out, entries.size(), 4);
    appendLittleEndian(out, 0, 4);
    for (const ArchiveEntrySpec& entry : entries) {
        appendLittleEndian(out, entry.contents.size(), 8);
        appendLittleEndian(out, storedOf(entry), 4);
        appendLittleEndian(out, entry.name.size(), 2);
        for (char c : entry.name) appendLittleEndian(out, static_cast<unsigned char>(c), 2);
    }
    if (!frames.empty()) {
        appendLittleEndian(out, frames.size(), 4);
        for (const IndexFrame& frame : frames) {
            appendLittleEndian(out, frame.blockOffset, 8);
            appendLittleEndian(out, frame.archiveOffset, 8);
            appendLittleEndian(out, frame.firstEntry, 4);
        }
    }
    appendLittleEndian(out, zlibCrc32(out), 4);
    return out;
}
