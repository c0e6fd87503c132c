// The checksum an archive stores for a file, and the one a file on disk is compared by: the
// one rule the packer, the launcher's checks and the packer's --verify and --extract share.
//
// It is the CRC-32 of the contents, except that non-empty contents whose CRC-32 is 0 are
// stored as 1. Launchers once read 0 as "no usable file", and every launcher packed so far
// stores 1 for such a file: a file on disk is therefore compared by this same value, so that
// it matches what those launchers stored and is not written again at every start. Contents
// whose CRC-32 is 1 share the value, as any two contents may share a CRC-32.
#pragma once

#include <cstdint>

constexpr std::uint32_t storedChecksumOf(std::uint32_t crc32, std::uint64_t size) {
    return crc32 == 0 && size > 0 ? 1 : crc32;
}
