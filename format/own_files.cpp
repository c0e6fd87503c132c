#include "format/own_files.h"

namespace {

char* putText(char* at, const char* text) {
    while (*text != 0) *at++ = *text++;
    return at;
}

char* putDecimal(char* at, std::uint32_t value) {
    char digits[10];
    std::size_t count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *at++ = digits[--count];
    return at;
}

}  // namespace

std::size_t temporaryName(char* name, TemporaryKind kind, std::uint32_t writer, std::uint32_t slot) {
    char* at = putText(name, kind == TemporaryKind::Extracted ? ".zorvel-pack-" : ".zorvel-");
    at = putDecimal(at, writer);
    if (kind == TemporaryKind::ArchiveFile) at = putDecimal(putText(at, "-"), slot);
    at = putText(at, ".partial");
    *at = 0;
    return static_cast<std::size_t>(at - name);
}
