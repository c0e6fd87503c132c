// The names the launcher gives its own files in a build's folder and beside it, and the
// grammar of the temporaries that writers leave while they write: the launcher's, which a
// later start removes once their writer has ended, and the packer's --extract.
//
//   .zorvel-<writer>.partial           a whole file the launcher writes: the marker, the record
//   .zorvel-<writer>-<slot>.partial    one of the archive's files on its way into place
//   .zorvel-pack-<writer>.partial      a file --extract is writing
//
// <writer> is the writing process's id and <slot> the writer's slot, in decimal ASCII digits,
// each within 32 bits.
//
// Pure: no system calls, no memory of its own.
#pragma once

#include <cstddef>
#include <cstdint>

constexpr char kBuildMarkerName[] = ".zorvel-build";
constexpr char kTrashPrefix[] = ".zorvel-trash-";
constexpr char kVerifiedRecordName[] = ".zorvel-verified";

enum class TemporaryKind { WholeFile, ArchiveFile, Extracted };

// Room for the longest temporary's name, its terminating zero included.
constexpr std::size_t kTemporaryNameCapacity = 48;

// The temporary's name into `name` (kTemporaryNameCapacity chars, zero-terminated); its length.
// `slot` counts for an ArchiveFile only.
std::size_t temporaryName(char* name, TemporaryKind kind, std::uint32_t writer, std::uint32_t slot = 0);

namespace own_files_detail {

template <typename Unit>
bool skipText(const Unit*& unit, const char* text) {
    for (; *text != 0; ++text, ++unit) {
        if (*unit != static_cast<Unit>(*text)) return false;
    }
    return true;
}

template <typename Unit>
bool readDecimal(const Unit*& unit, std::uint32_t& value) {
    if (*unit < Unit('0') || *unit > Unit('9')) return false;
    std::uint64_t number = 0;
    for (; *unit >= Unit('0') && *unit <= Unit('9'); ++unit) {
        number = number * 10 + static_cast<std::uint64_t>(*unit - Unit('0'));
        if (number > 0xFFFFFFFFu) return false;
    }
    value = static_cast<std::uint32_t>(number);
    return true;
}

}  // namespace own_files_detail

// True when the zero-terminated name is a temporary's, with its kind and writer.
template <typename Unit>
bool readTemporaryName(const Unit* name, TemporaryKind& kind, std::uint32_t& writer) {
    using namespace own_files_detail;
    if (!skipText(name, ".zorvel-")) return false;
    const Unit* unit = name;
    kind = skipText(unit, "pack-") ? TemporaryKind::Extracted : TemporaryKind::WholeFile;
    if (kind == TemporaryKind::WholeFile) unit = name;
    if (!readDecimal(unit, writer)) return false;
    std::uint32_t slot = 0;
    if (kind == TemporaryKind::WholeFile && *unit == Unit('-')) {
        kind = TemporaryKind::ArchiveFile;
        if (!readDecimal(++unit, slot)) return false;
    }
    return skipText(unit, ".partial") && *unit == 0;
}
