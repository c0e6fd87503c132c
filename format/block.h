// The attached-data block: the magic "ZVQ", one zstd frame holding the archive
// (format/archive_entry.h), zero padding up to a multiple of 8, then the 8-byte little-endian
// trailer, the length of everything before it. The launcher decodes the frame in place; the
// packer writes a block and reads it back (--list, --verify, --extract).
//
// An archive may lie in several zstd frames, one after the other: read in turn they give the
// archive, and with the index's frame table (format/archive_index.h) they can be decoded side
// by side. Every frame after the first may refer to the archive's first bytes, the shared
// prefix, so that what the archive repeats is not lost between frames; such a block says so,
// and how long the prefix is, with a skippable frame right after the magic, the shared-prefix
// marker: magic 0x184D2A5A, length 12, "ZVFP", the prefix's length (8 bytes). The prefix lies
// within the first frame's output. A zstd decoder that knows nothing of it skips it; ours
// hands the prefix to each later frame.
//
// Pure: no system calls, no memory of its own.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char kBlockMagic[3] = {'Z', 'V', 'Q'};
constexpr std::size_t kBlockMagicSize = sizeof kBlockMagic;
constexpr std::size_t kBlockTrailerSize = 8;
// Padding and trailer together: at most 7 zero bytes and the trailer.
constexpr std::size_t kMostBlockTail = 7 + kBlockTrailerSize;

constexpr std::size_t kSharedPrefixMarkerSize = 20;

// True when the block begins with the magic.
bool hasBlockMagic(const unsigned char* block, std::uint64_t length);

// The marker for a prefix of prefixLength bytes, into `marker` (kSharedPrefixMarkerSize bytes).
void putSharedPrefixMarker(std::uint64_t prefixLength, unsigned char* marker);
// The shared prefix's length when the magic is followed by the marker, else 0.
std::uint64_t blockSharedPrefixLength(const unsigned char* block, std::uint64_t length);
// Where the archive's first frame starts: after the magic, and the marker when there is one.
std::uint64_t blockFramesStart(const unsigned char* block, std::uint64_t length);

// What ends a block whose magic and frame take `beforePadding` bytes: the zero padding and
// the trailer, into `tail` (kMostBlockTail bytes). Returns how many bytes it wrote.
std::size_t blockTailAfter(std::uint64_t beforePadding, unsigned char* tail);

// Null when the block starts with the magic and ends with a trailer that holds the length
// before it; otherwise why not, in words that follow "damaged block: ". The frame then lies in
// the blockFrameSpace bytes after the magic.
const char* blockFrameProblem(const unsigned char* block, std::uint64_t length);
std::uint64_t blockFrameSpace(std::uint64_t length);

// Null when what lies between a frame of frameLength bytes and the trailer is zero padding, as
// the packer writes it; otherwise why not, in words that follow "damaged block: ".
const char* blockPaddingProblem(const unsigned char* block, std::uint64_t length, std::uint64_t frameLength);
