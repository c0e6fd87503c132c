// Archives and attached-data blocks made in the tests, with zstd and zlib as the oracles.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "format/archive_index.h"

struct ArchiveEntrySpec {
    std::string name;  // ASCII, '\' between components
    std::string contents;
    bool customChecksum = false;
    std::uint32_t checksum = 0;
};

std::uint32_t zlibCrc32(const std::string& bytes);
// Name, size, checksum (the contents' CRC-32 unless given) and contents.
std::string archiveEntry(const ArchiveEntrySpec& entry);
std::string endMarker();
// One zstd frame as the packer writes it: no content size, no checksum, the given window.
std::string zstdFrame(const std::string& content, int windowLog = 27, int level = 3);
// One frame as zstd's one-call compression makes it: the content size recorded, the window
// fitted to it.
std::string zstdFrameOfKnownSize(const std::string& content, int level);
// "ZVQ" and the frame, with no padding and no trailer after it.
std::string blockWithoutTrailer(const std::string& frame);
// "ZVQ", the frame, padding to a multiple of 8 and the trailer.
std::string attachedBlock(const std::string& frame);
// The block of an archive of these entries, as the packer makes it at the default level.
std::string attachedBlockOf(const std::vector<ArchiveEntrySpec>& entries);
// The archive's index as the packer writes it beside the block, for these entries.
std::string archiveIndex(const std::vector<ArchiveEntrySpec>& entries);
// The same with a table of frames (a version 2 index), written as given, right or not; none
// gives archiveIndex's.
std::string framedArchiveIndex(const std::vector<ArchiveEntrySpec>& entries, const std::vector<IndexFrame>& frames);
// A block of several frames, one a piece, in order (the shared-prefix marker first when
// `sharing`: every later frame then refers to the first prefixLength bytes of the first piece,
// all of it unless given), and the index's table of them,
// each frame's first entry numbered as the piece. The archive is the pieces together.
struct FramedBlock {
    std::string block;
    std::string archive;
    std::vector<IndexFrame> frames;
};
constexpr std::size_t kWholeFirstPiece = ~std::size_t{0};
FramedBlock framedBlock(const std::vector<std::string>& pieces, bool sharing, std::size_t prefixLength = kWholeFirstPiece);
// Four bytes that, appended to prefix, give the CRC-32 target.
std::string forceCrc32(const std::string& prefix, std::uint32_t target);
// Bytes that compress poorly, so that frames are large.
std::string noise(std::size_t size, std::uint32_t seed = 1);
