// The packer's block reader (zorvel-pack --list) over arbitrary blocks.
//
// Input: one byte of choices, then the data.
//   bit 0: the data is the whole block as it stands
//   bit 1: the data is an archive, compressed here into one frame (otherwise it is a frame
//          and whatever follows it)
// Without bit 0 the block is made here: "ZVQ", the frame, padding and the trailer.
#include <string>

#include <zstd.h>

#include "tests/fuzz/designed_end.h"
#include "tools/pack/archive.h"
#include "tools/pack/image_writer.h"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    if (size == 0) return 0;
    unsigned char choices = data[0];
    std::string input(reinterpret_cast<const char*>(data + 1), size - 1);
    std::string block;
    if ((choices & 1) != 0) {
        block = input;
    } else {
        std::string frame = input;
        if ((choices & 2) != 0) {
            frame.assign(ZSTD_compressBound(input.size()), '\0');
            std::size_t length = ZSTD_compress(frame.data(), frame.size(), input.data(), input.size(), 1);
            if (ZSTD_isError(length)) fuzzFault("zstd could not compress");
            frame.resize(length);
        }
        block = "ZVQ" + frame;
        block.resize(pack::alignUp(block.size(), 8), '\0');
        pack::putNumber(block, block.size(), 8);
    }
    pack::listBlock("fuzz.block", block);
    return 0;
}
