// The attached-data block: the magic "ZVQ", one zstd frame holding the archive
// (format/archive_entry.h), zero padding up to a multiple of 8, then the 8-byte little-endian
// trailer, the length of everything before it. The launcher decodes the frame in place; the
// packer writes a block and reads it back (--list, --verify, --extract).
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

// True when the block begins with the magic.
bool hasBlockMagic(const unsigned char* block, std::uint64_t length);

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
