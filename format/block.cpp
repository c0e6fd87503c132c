// The block's magic, padding and trailer: the one place the packer writes them and both sides
// read them.
#include "format/block.h"

#include <cstring>

#include "format/little_endian.h"

namespace {

constexpr std::uint64_t kBlockAlignment = 8;

}  // namespace

bool hasBlockMagic(const unsigned char* block, std::uint64_t length) {
    return length >= kBlockMagicSize && std::memcmp(block, kBlockMagic, kBlockMagicSize) == 0;
}

bool blockSharesFirstFrame(const unsigned char* block, std::uint64_t length) {
    return hasBlockMagic(block, length) && length - kBlockMagicSize >= kSharedPrefixMarkerSize &&
           std::memcmp(block + kBlockMagicSize, kSharedPrefixMarker, kSharedPrefixMarkerSize) == 0;
}

std::uint64_t blockFramesStart(const unsigned char* block, std::uint64_t length) {
    return kBlockMagicSize + (blockSharesFirstFrame(block, length) ? kSharedPrefixMarkerSize : 0);
}

std::size_t blockTailAfter(std::uint64_t beforePadding, unsigned char* tail) {
    auto padding = static_cast<std::size_t>((kBlockAlignment - beforePadding % kBlockAlignment) % kBlockAlignment);
    std::memset(tail, 0, padding);
    putLittleEndian(tail + padding, beforePadding + padding, kBlockTrailerSize);
    return padding + kBlockTrailerSize;
}

const char* blockFrameProblem(const unsigned char* block, std::uint64_t length) {
    if (length < kBlockMagicSize + kBlockTrailerSize || !hasBlockMagic(block, length)) {
        return "no \"ZVQ\" magic at its start";
    }
    if (readLittleEndian(block + length - kBlockTrailerSize, kBlockTrailerSize) != length - kBlockTrailerSize) {
        return "the trailer does not hold the block's length";
    }
    return nullptr;
}

std::uint64_t blockFrameSpace(std::uint64_t length) { return length - kBlockMagicSize - kBlockTrailerSize; }

const char* blockPaddingProblem(const unsigned char* block, std::uint64_t length, std::uint64_t frameLength) {
    std::uint64_t space = blockFrameSpace(length);
    std::uint64_t padding = space - frameLength;
    bool zero = padding < kBlockAlignment;
    for (std::uint64_t i = 0; zero && i < padding; ++i) zero = block[kBlockMagicSize + frameLength + i] == 0;
    return zero ? nullptr : "bytes other than zero padding lie between the frame and the trailer";
}
