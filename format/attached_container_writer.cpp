// Writing the container: the directory and every part but the block, which follows the head.
// Each part is aligned to 16 so that it starts where a reader would expect an array to. A
// container without options gets no options part, and one without a fixed command no command
// part: it is laid out as before either existed.
#include "format/attached_container.h"

#include <tuple>

#include "format/little_endian.h"

namespace {

void putNumber(std::string& bytes, std::uint64_t value, int width) {
    unsigned char number[8];
    putLittleEndian(number, value, width);
    bytes.append(reinterpret_cast<const char*>(number), static_cast<std::size_t>(width));
}

std::uint64_t alignUp(std::uint64_t value, std::uint64_t alignment) { return (value + alignment - 1) / alignment * alignment; }

void putText(std::string& part, const std::u16string& text) {
    putNumber(part, text.size(), 4);
    for (char16_t unit : text) putNumber(part, unit, 2);
    putNumber(part, 0, 2);
    part.resize(alignUp(part.size(), 4), '\0');
}

// Empty when nothing is fixed: no part is written.
std::string commandPart(const ContainerContents& contents) {
    if (contents.fixedArguments.empty() && contents.fixedVariables.empty()) return "";
    std::string part;
    putNumber(part, contents.fixedArguments.size(), 4);
    putNumber(part, contents.fixedVariables.size(), 4);
    for (const std::u16string& argument : contents.fixedArguments) putText(part, argument);
    for (const std::u16string& variable : contents.fixedVariables) putText(part, variable);
    return part;
}

}  // namespace

std::string containerHead(const ContainerContents& contents, std::uint64_t blockLength) {
    std::string textPart;
    for (const std::u16string* text : contents.texts) putText(textPart, *text);
    std::string optionsPart;
    if (contents.launchOptions != 0) putNumber(optionsPart, contents.launchOptions, 4);
    const std::string command = commandPart(contents);
    const std::string& index = contents.index;
    const std::string& buildDigest = contents.buildDigest;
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
    return head;
}
