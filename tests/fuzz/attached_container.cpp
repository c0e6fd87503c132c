// The reader of the container of attached parts over arbitrary bytes.
#include <cstdlib>
#include <cstring>

#include "format/attached_container.h"
#include "tests/fuzz/designed_end.h"

namespace {

bool inside(const unsigned char* part, std::uint64_t length, const unsigned char* bytes, std::size_t size) {
    return part >= bytes && part <= bytes + size && length <= static_cast<std::uint64_t>(bytes + size - part);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    // The texts are read as UTF-16 in place: the container lies on an aligned address, as the
    // section does in an image.
    auto* bytes = static_cast<unsigned char*>(std::malloc(size + 1));
    std::memcpy(bytes, data, size);
    AttachedParts parts;
    if (readAttachedContainer(bytes, size, parts)) {
        if (parts.block == nullptr || !inside(parts.block, parts.blockLength, bytes, size)) fuzzFault("block outside");
        if (parts.index != nullptr && !inside(parts.index, parts.indexLength, bytes, size)) fuzzFault("index outside");
        for (const WideChar* text : parts.texts) {
            if (text == nullptr) fuzzFault("a text missing");
            std::size_t units = 0;
            while (text[units] != 0) ++units;
            if (units > kMaxTextUnits) fuzzFault("a text longer than a launcher takes");
            if (!inside(reinterpret_cast<const unsigned char*>(text), 2 * (units + 1), bytes, size)) fuzzFault("text outside");
        }
        // The fixed command's texts, walked as the launcher walks them.
        if (parts.command == nullptr && parts.fixedArgumentCount + parts.fixedVariableCount != 0) fuzzFault("counts without a part");
        const unsigned char* at = parts.command;
        for (std::uint64_t i = 0; parts.command != nullptr && i < std::uint64_t{parts.fixedArgumentCount} + parts.fixedVariableCount; ++i) {
            if (!inside(at, 4, bytes, size)) fuzzFault("command text outside");
            const WideChar* text = takeCommandText(at);
            std::size_t units = 0;
            bool named = false;
            while (text[units] != 0) {
                named = named || (units > 0 && text[units] == '=');
                ++units;
            }
            if (units > kMaxCommandTextUnits) fuzzFault("a command text longer than a launcher takes");
            if (!inside(reinterpret_cast<const unsigned char*>(text), 2 * (units + 1), bytes, size)) fuzzFault("command text outside");
            if (i >= parts.fixedArgumentCount && (!named || text[0] == '=')) fuzzFault("a variable without its name");
        }
    }
    std::free(bytes);
    return 0;
}
