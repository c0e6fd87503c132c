// The packer's block reader (zorvel-pack --list) over arbitrary blocks.
//
// Input: one byte of choices, then the data.
//   bit 0: the data is the whole block as it stands
//   bit 1: the data is an archive, compressed here into one frame (otherwise it is a frame
//          and whatever follows it)
// Without bit 0 the block is made here: "ZVQ", the frame, padding and the trailer.
#include <string>

#include "tests/archive_builder.h"
#include "tools/pack/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    unsigned char choices = data[0];
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string block = input;
    if ((choices & 1) == 0) block = attachedBlock((choices & 2) != 0 ? zstdFrameOfKnownSize(input, 1) : input);
    pack::listBlock("fuzz.block", block);
    return 0;
}
