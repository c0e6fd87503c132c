// The container of attached parts as the packer places it in a launcher's image: the head that
// format/attached_container.h writes, then the block from its file.
#include "tools/pack/container.h"

#include "format/attached_container.h"

namespace pack {

std::vector<Piece> containerPieces(const Texts& texts, std::uint32_t launchOptions, const std::string& index,
                                   const std::filesystem::path& block, std::uint64_t blockLength,
                                   const std::string& buildDigest) {
    ContainerContents contents{{&texts.spec, &texts.company, &texts.product, &texts.version, &productVersionOf(texts)},
                               texts.fixedArguments, texts.fixedVariables, launchOptions, index, buildDigest};
    std::vector<Piece> pieces(2);
    pieces[0].bytes = containerHead(contents, blockLength);
    pieces[1].file = block;
    pieces[1].fileLength = blockLength;
    return pieces;
}

}  // namespace pack
