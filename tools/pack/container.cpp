// Directory first, then the texts, the options, the build's digest, the fixed command and the
// index when there are any, then the block (each aligned to 16 so that it starts where a reader
// would expect an array to). A launcher without options gets no options part, and one without
// a fixed command no command part: its container is laid out as before either existed.
#include "tools/pack/container.h"

#include <tuple>

#include "format/attached_container.h"

namespace pack {
namespace {

void putText(std::string& part, const std::u16string& text) {
    putNumber(part, text.size(), 4);
    for (char16_t unit : text) putNumber(part, unit, 2);
    putNumber(part, 0, 2);
    part.resize(alignUp(part.size(), 4), '\0');
}

// Empty when nothing is fixed: no part is written.
std::string commandPart(const Texts& texts) {
    if (texts.fixedArguments.empty() && texts.fixedVariables.empty()) return "";
    std::string part;
    putNumber(part, texts.fixedArguments.size(), 4);
    putNumber(part, texts.fixedVariables.size(), 4);
    for (const std::u16string& argument : texts.fixedArguments) putText(part, argument);
    for (const std::u16string& variable : texts.fixedVariables) putText(part, variable);
    return part;
}

}  // namespace

std::vector<Piece> containerPieces(const Texts& texts, std::uint32_t launchOptions, const std::string& index,
                                   const std::filesystem::path& block, std::uint64_t blockLength,
                                   const std::string& buildDigest) {
    std::string textPart;
    for (const std::u16string* text : {&texts.spec, &texts.company, &texts.product, &texts.version, &productVersionOf(texts)}) {
        putText(textPart, *text);
    }
    std::string optionsPart;
    if (launchOptions != 0) putNumber(optionsPart, launchOptions, 4);
    const std::string command = commandPart(texts);
    const std::uint64_t count = 2 + (index.empty() ? 0 : 1) + (optionsPart.empty() ? 0 : 1) +
                                (buildDigest.empty() ? 0 : 1) + (command.empty() ? 0 : 1);
    std::uint64_t textsAt = alignUp(kContainerHeaderSize + count * kContainerEntrySize, 16);
    std::uint64_t optionsAt = alignUp(textsAt + textPart.size(), 16);
    std::uint64_t digestAt = alignUp(optionsAt + optionsPart.size(), 16);
    std::uint64_t commandAt = alignUp(digestAt + buildDigest.size(), 16);
    std::uint64_t indexAt = alignUp(commandAt + command.size(), 16);
    std::uint64_t blockAt = alignUp(indexAt + index.size(), 16);
    using Part = std::tuple<std::uint64_t, std::uint64_t, std::uint64_t>;
    std::vector<Part> parts = {Part{kPartTexts, textsAt, textPart.size()}, Part{kPartBlock, blockAt, blockLength}};
    if (!index.empty()) parts.push_back(Part{kPartIndex, indexAt, index.size()});
    if (!optionsPart.empty()) parts.push_back(Part{kPartOptions, optionsAt, optionsPart.size()});
    if (!buildDigest.empty()) parts.push_back(Part{kPartBuildDigest, digestAt, buildDigest.size()});
    if (!command.empty()) parts.push_back(Part{kPartCommand, commandAt, command.size()});

    std::string head(kContainerMagic, sizeof kContainerMagic);
    putNumber(head, kContainerVersion, 2);
    putNumber(head, count, 2);
    putNumber(head, 0, 4);
    for (auto [kind, offset, length] : parts) {
        putNumber(head, kind, 4);
        putNumber(head, 0, 4);
        putNumber(head, offset, 8);
        putNumber(head, length, 8);
    }
    head.resize(textsAt, '\0');
    head += textPart;
    head.resize(optionsAt, '\0');
    head += optionsPart;
    head.resize(digestAt, '\0');
    head += buildDigest;
    head.resize(commandAt, '\0');
    head += command;
    head.resize(indexAt, '\0');
    head += index;
    head.resize(blockAt, '\0');

    std::vector<Piece> pieces(2);
    pieces[0].bytes = std::move(head);
    pieces[1].file = block;
    pieces[1].fileLength = blockLength;
    return pieces;
}

}  // namespace pack
