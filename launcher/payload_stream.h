// The attached data, a block (format/block.h): the payload stream decodes its frame in place
// and hands out exact byte counts.
#pragma once

#include <cstddef>
#include <cstdint>

#include "format/archive_index.h"
#include "format/block.h"

// The block and its length, found in the launcher's own image at start
// (launcher/attached_data.cpp).
extern "C" {
extern const unsigned char* AttachedData;
extern std::uint64_t AttachedDataLength;
}

// Checks the magic and sets up the decoder; ends the process with a message otherwise.
// archiveLength is the decoded archive's length when the index tells it, else 0: a known
// length lets the decoder write into one buffer that is read in place. The index's frames of
// an archive in several let them be decoded side by side; without them they are read in turn.
void openPayload(std::uint64_t archiveLength = 0, const IndexFrame* frames = nullptr, std::uint32_t frameCount = 0);
// The same for any block; openPayload() uses the launcher's own.
void openPayloadFrom(const unsigned char* block, std::uint64_t length, std::uint64_t archiveLength = 0,
                     const IndexFrame* frames = nullptr, std::uint32_t frameCount = 0);
// Copies the next n bytes of the archive to destination. Returns only when all n bytes
// were delivered; data that cannot be decoded, or ends early, ends the process.
void readPayload(void* destination, std::uint64_t n);
// The next n bytes where the decoder left them, valid until the next read; null (and nothing
// consumed) when they are not in one piece there, and readPayload must copy them.
const unsigned char* takePayloadInPlace(std::size_t n);
// Up to most of the next bytes where the decoder left them, valid until the next read, with
// their count in *taken (at least 1 when most is): what one piece holds, and in the whole
// output at least `least` of them (or most, when fewer) once the decoder has got that far.
// There, while a decoder thread still decodes, the part also ends at least `behind` bytes
// before the decoder, or as far as the decoder has left to decode, when that is less. Ends
// the process like readPayload when the data ends first.
const unsigned char* takePayloadPart(std::size_t least, std::size_t most, std::size_t behind, std::size_t* taken);
// True when the whole archive is decoded into one buffer: bytes taken in place stay valid,
// where they lie, until closePayload.
bool payloadStaysInPlace();

// Frames decoded side by side on threads of their own: a later frame's bytes may be decoded
// before an earlier one's, and are read where they lie in the whole output, by the archive's
// offsets, apart from the reads above.
bool framesDecodeOutOfOrder();
enum class ArchiveBytes {
    Decoded,  // final, and where archiveBytesAt says until closePayload
    NotYet,
    Never,    // a frame that holds them failed or ended short, or the stream is closing
};
// How [start, end) stands; with decodedEnd, where the bytes decoded from start on end.
ArchiveBytes archiveBytesState(std::uint64_t start, std::uint64_t end, std::uint64_t* decodedEnd = nullptr);
const unsigned char* archiveBytesAt(std::uint64_t start);
// A count that grows as the decoders go on; a reader that finds nothing ready sleeps until it
// has moved past the count it saw before it looked, or a poll has passed.
std::uint64_t frameDecoderSteps();
void sleepUntilDecoderStepAfter(std::uint64_t seen);
void closePayload();

// The archive's first bytes, decoded from the start of the block's frame alone, apart from
// the stream above: at least `wanted` of them (at most kArchiveStartMost) unless the frame
// ends or fails first. Only the frame's first blocks are read (one, for any archive whose
// first block holds `wanted` bytes), and no window is set up. Returns the bytes, valid until
// the next call, with their count in *decoded (0 for a block without the magic).
constexpr std::size_t kArchiveStartMost = 4096;
const unsigned char* decodeArchiveStart(const unsigned char* block, std::uint64_t length, std::size_t wanted,
                                        std::size_t* decoded);
