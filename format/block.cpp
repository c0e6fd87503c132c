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

namespace {

constexpr unsigned char kSharedPrefixMarkerHead[12] = {0x5A, 0x2A, 0x4D, 0x18, 12, 0, 0, 0, 'Z', 'V', 'F', 'P'};

}  // namespace

void putSharedPrefixMarker(std::uint64_t prefixLength, unsigned char* marker) {
    std::memcpy(marker, kSharedPrefixMarkerHead, sizeof kSharedPrefixMarkerHead);
    putLittleEndian(marker + sizeof kSharedPrefixMarkerHead, prefixLength, 8);
}

std::uint64_t blockSharedPrefixLength(const unsigned char* block, std::uint64_t length) {
    if (!hasBlockMagic(block, length) || length - kBlockMagicSize < kSharedPrefixMarkerSize) return 0;
    const unsigned char* marker = block + kBlockMagicSize;
    if (std::memcmp(marker, kSharedPrefixMarkerHead, sizeof kSharedPrefixMarkerHead) != 0) return 0;
    return readLittleEndian(marker + sizeof kSharedPrefixMarkerHead, 8);
}

std::uint64_t blockFramesStart(const unsigned char* block, std::uint64_t length) {
    bool marked = hasBlockMagic(block, length) && length - kBlockMagicSize >= kSharedPrefixMarkerSize &&
                  std::memcmp(block + kBlockMagicSize, kSharedPrefixMarkerHead, sizeof kSharedPrefixMarkerHead) == 0;
    return kBlockMagicSize + (marked ? kSharedPrefixMarkerSize : 0);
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
