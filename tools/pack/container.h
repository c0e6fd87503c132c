// The container of attached parts as the packer writes it (the layout is described in
// format/attached_container.h, which the launcher reads with).
#pragma once

#include <vector>

#include "tools/pack/image_writer.h"
#include "tools/pack/texts.h"

namespace pack {

// The container's pieces: directory, texts, the launch options (no part when 0), the
// archive's index (none when empty) and the build's digest (none when empty) in memory, the
// block taken from its file.
std::vector<Piece> containerPieces(const Texts& texts, std::uint32_t launchOptions, const std::string& index,
                                   const std::filesystem::path& block, std::uint64_t blockLength,
                                   const std::string& buildDigest = std::string());

}  // namespace pack
