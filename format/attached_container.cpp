// Reading the container of attached parts in place; nothing is copied.
#include "format/attached_container.h"

#include <cstring>

#include "format/little_endian.h"

namespace {

// One text at `at` of a part `length` bytes long: a 4-byte count of units, the units, a zero
// unit, zero bytes up to a multiple of 4 (which the part's end may cut). Moves `at` past it.
bool readText(const unsigned char* part, std::uint64_t length, std::uint64_t maxUnits, std::uint64_t& at,
              const WideChar*& text) {
    if (length - at < 4) return false;
    std::uint64_t units = readLittleEndian(part + at, 4);
    at += 4;
    if (units > maxUnits || (length - at) / 2 < units + 1) return false;
    const unsigned char* start = part + at;
    for (std::uint64_t k = 0; k < units; ++k) {
        if (readLittleEndian(start + 2 * k, 2) == 0) return false;
    }
    if (readLittleEndian(start + 2 * units, 2) != 0) return false;
    text = reinterpret_cast<const WideChar*>(start);
    at += 2 * (units + 1);
    at = (at + 3) & ~std::uint64_t{3};
    if (at > length) at = length;
    return true;
}

bool readTexts(const unsigned char* part, std::uint64_t length, AttachedParts& parts) {
    std::uint64_t at = 0;
    for (int i = 0; i < kTextCount; ++i) {
        if (!readText(part, length, kMaxTextUnits, at, parts.texts[i])) return false;
    }
    return true;
}

// A variable's text names it: at least one unit before its first '='.
bool isVariableText(const WideChar* text) {
    if (text[0] == 0 || text[0] == WIDE('=')) return false;
    for (const WideChar* unit = text; *unit != 0; ++unit) {
        if (*unit == WIDE('=')) return true;
    }
    return false;
}

bool readCommand(const unsigned char* part, std::uint64_t length, AttachedParts& parts) {
    if (length < 8) return false;
    std::uint64_t arguments = readLittleEndian(part, 4);
    std::uint64_t variables = readLittleEndian(part + 4, 4);
    // Each text takes 6 bytes at least: counts that the part cannot hold are refused before
    // any text is read.
    if ((length - 8) / 6 < arguments + variables) return false;
    std::uint64_t at = 8;
    for (std::uint64_t i = 0; i < arguments + variables; ++i) {
        const WideChar* text = nullptr;
        if (!readText(part, length, kMaxCommandTextUnits, at, text)) return false;
        if (i >= arguments && !isVariableText(text)) return false;
    }
    parts.command = part + 8;
    parts.fixedArgumentCount = static_cast<std::uint32_t>(arguments);
    parts.fixedVariableCount = static_cast<std::uint32_t>(variables);
    return true;
}

}  // namespace

bool readAttachedContainer(const unsigned char* bytes, std::uint64_t length, AttachedParts& parts) {
    parts = AttachedParts{};
    if (bytes == nullptr || length < kContainerHeaderSize) return false;
    if (std::memcmp(bytes, kContainerMagic, sizeof kContainerMagic) != 0) return false;
    if (readLittleEndian(bytes + 8, 2) != kContainerVersion) return false;
    std::uint64_t count = readLittleEndian(bytes + 10, 2);
    if ((length - kContainerHeaderSize) / kContainerEntrySize < count) return false;
    bool haveTexts = false;
    bool haveBlock = false;
    bool haveOptions = false;
    for (std::uint64_t i = 0; i < count; ++i) {
        const unsigned char* entry = bytes + kContainerHeaderSize + i * kContainerEntrySize;
        std::uint64_t kind = readLittleEndian(entry, 4);
        std::uint64_t offset = readLittleEndian(entry + 8, 8);
        std::uint64_t size = readLittleEndian(entry + 16, 8);
        if (offset > length || size > length - offset) return false;
        // Texts are read as UTF-16 in place.
        if (kind == kPartTexts) {
            if (haveTexts || offset % 4 != 0 || !readTexts(bytes + offset, size, parts)) return false;
            haveTexts = true;
        } else if (kind == kPartIndex) {
            // Checked when it is used: a damaged index costs only its shortcut.
            if (parts.index != nullptr) return false;
            parts.index = bytes + offset;
            parts.indexLength = size;
        } else if (kind == kPartOptions) {
            if (haveOptions || size != 4) return false;
            parts.launchOptions = static_cast<std::uint32_t>(readLittleEndian(bytes + offset, 4));
            haveOptions = true;
        } else if (kind == kPartBuildDigest) {
            if (parts.buildDigest != nullptr || size != kBuildDigestSize) return false;
            parts.buildDigest = bytes + offset;
        } else if (kind == kPartCommand) {
            if (parts.command != nullptr || offset % 4 != 0 || !readCommand(bytes + offset, size, parts)) return false;
        } else if (kind == kPartBlock) {
            if (haveBlock) return false;
            parts.block = bytes + offset;
            parts.blockLength = size;
            haveBlock = true;
        }
    }
    return haveTexts && haveBlock;
}

const WideChar* takeCommandText(const unsigned char*& at) {
    std::uint64_t units = readLittleEndian(at, 4);
    const WideChar* text = reinterpret_cast<const WideChar*>(at + 4);
    at += (4 + 2 * (units + 1) + 3) & ~std::uint64_t{3};
    return text;
}
