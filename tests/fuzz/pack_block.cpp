// The packer's block reader (zorvel-pack --list) over arbitrary blocks.
//
// Input: one byte of choices, then the data.
//   bit 0: the data is the whole block as it stands
//   bit 1: the data is an archive, compressed here into one frame (otherwise it is a frame
//          and whatever follows it)
//   bit 2: the data is an archive, cut here into three frames, read in turn (before bit 1)
//   bit 3: with bit 2, the frames after the first refer to the first's output, and the block
//          says so
// Without bit 0 the block is made here: "ZVQ", the frame, padding and the trailer.
#include <string>
#include <vector>

#include "tests/archive_builder.h"
#include "tools/pack/archive.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    unsigned char choices = data[0];
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string block = input;
    if ((choices & 1) == 0 && (choices & 4) != 0) {
        std::size_t third = input.size() / 3;
        std::vector<std::string> pieces{input.substr(0, third), input.substr(third, third), input.substr(2 * third)};
        block = framedBlock(pieces, (choices & 8) != 0).block;
    } else if ((choices & 1) == 0) {
        block = attachedBlock((choices & 2) != 0 ? zstdFrameOfKnownSize(input, 1) : input);
    }
    pack::listBlock("fuzz.block", block);
    return 0;
}
