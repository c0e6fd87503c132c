// The container of attached parts: a well-formed one gives its texts and block in place; any
// damage is refused, unknown parts are passed over.
#include "format/attached_container.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>


namespace {

void put(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

struct Part {
    std::uint32_t kind;
    std::string bytes;
};

std::string textsPart(const std::vector<std::u16string>& texts) {
    std::string out;
    for (const auto& text : texts) {
        put(out, text.size(), 4);
        for (char16_t unit : text) put(out, unit, 2);
        put(out, 0, 2);
        while (out.size() % 4 != 0) out += '\0';
    }
    return out;
}

const std::vector<std::u16string> kTexts = {u"{TEMP}/x", u"Acme", u"Tool", u"1.2.3.4", u"5.6.7.8"};
const std::string kBlock = std::string("ZVQ") + std::string(13, '\x01');

std::string container(const std::vector<Part>& parts, std::uint16_t version = 1) {
    std::string out("ZVPARTS\0", 8);
    put(out, version, 2);
    put(out, parts.size(), 2);
    put(out, 0, 4);
    std::uint64_t at = 16 + 24 * parts.size();
    for (const Part& part : parts) {
        put(out, part.kind, 4);
        put(out, 0, 4);
        put(out, at, 8);
        put(out, part.bytes.size(), 8);
        at += (part.bytes.size() + 7) / 8 * 8;
    }
    for (const Part& part : parts) {
        out += part.bytes;
        while (out.size() % 8 != 0) out += '\0';
    }
    return out;
}

bool read(const std::string& bytes, AttachedParts& parts) {
    return readAttachedContainer(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), parts);
}

std::u16string textOf(const WideChar* text) {
    std::u16string out;
    while (*text != 0) out += static_cast<char16_t>(*text++);
    return out;
}

TEST(AttachedContainerTest, GivesTextsAndBlockInPlaceAndPassesOverUnknownParts) {
    const std::string bytes = container({{kPartIndex, "future index"}, {kPartTexts, textsPart(kTexts)},
                                         {77, "unknown"}, {kPartBlock, kBlock}});
    AttachedParts parts;
    ASSERT_TRUE(read(bytes, parts));
    ASSERT_EQ(parts.blockLength, kBlock.size());
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(parts.block), kBlock.size()), kBlock);
    EXPECT_GE(reinterpret_cast<const char*>(parts.block), bytes.data());
    for (int i = 0; i < kTextCount; ++i) EXPECT_EQ(textOf(parts.texts[i]), kTexts[static_cast<std::size_t>(i)]) << i;
}

TEST(AttachedContainerTest, LaunchOptionsAreTheirPartsWordOrNone) {
    AttachedParts parts;
    ASSERT_TRUE(read(container({{kPartTexts, textsPart(kTexts)}, {kPartBlock, kBlock}}), parts));
    EXPECT_EQ(parts.launchOptions, 0u);
    std::string word;
    put(word, kLaunchOptionNoProgress | kLaunchOptionKeepOldVersions | 0x80000000u, 4);
    ASSERT_TRUE(read(container({{kPartTexts, textsPart(kTexts)}, {kPartOptions, word}, {kPartBlock, kBlock}}), parts));
    EXPECT_EQ(parts.launchOptions, kLaunchOptionNoProgress | kLaunchOptionKeepOldVersions | 0x80000000u)
        << "bits a later packer sets are kept";
}

TEST(AttachedContainerTest, TheBuildDigestIsItsPartsSixteenBytesOrNone) {
    AttachedParts parts;
    ASSERT_TRUE(read(container({{kPartTexts, textsPart(kTexts)}, {kPartBlock, kBlock}}), parts));
    EXPECT_EQ(parts.buildDigest, nullptr);
    const std::string digest = "0123456789abcdef";
    // Read in place: the bytes must outlive what points into them.
    const std::string bytes = container({{kPartTexts, textsPart(kTexts)}, {kPartBuildDigest, digest}, {kPartBlock, kBlock}});
    ASSERT_TRUE(read(bytes, parts));
    ASSERT_NE(parts.buildDigest, nullptr);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(parts.buildDigest), kBuildDigestSize), digest);
}

std::string commandPart(std::uint64_t arguments, std::uint64_t variables, const std::vector<std::u16string>& texts) {
    std::string out;
    put(out, arguments, 4);
    put(out, variables, 4);
    return out + textsPart(texts);
}

// A container without a command part is one written before the part existed: nothing fixed.
TEST(AttachedContainerTest, TheFixedCommandIsItsPartsTextsOrNone) {
    AttachedParts parts;
    ASSERT_TRUE(read(container({{kPartTexts, textsPart(kTexts)}, {kPartBlock, kBlock}}), parts));
    EXPECT_EQ(parts.command, nullptr);
    EXPECT_EQ(parts.fixedArgumentCount + parts.fixedVariableCount, 0u);
    const std::vector<std::u16string> texts = {u"-I", u"", u"{BUILD_DIR}/app/main.py", u"PYTHONHOME={BUILD_DIR}", u"EMPTY="};
    const std::string bytes =
        container({{kPartTexts, textsPart(kTexts)}, {kPartCommand, commandPart(3, 2, texts)}, {kPartBlock, kBlock}});
    ASSERT_TRUE(read(bytes, parts));
    ASSERT_NE(parts.command, nullptr);
    EXPECT_EQ(parts.fixedArgumentCount, 3u);
    EXPECT_EQ(parts.fixedVariableCount, 2u);
    const unsigned char* at = parts.command;
    for (const std::u16string& text : texts) EXPECT_EQ(textOf(takeCommandText(at)), text);
}

TEST(AttachedContainerTest, RefusesEveryKindOfDamage) {
    const std::string good = container({{kPartTexts, textsPart(kTexts)}, {kPartBlock, kBlock}});
    std::string longest(kMaxTextUnits + 1, 'x');
    std::vector<std::u16string> tooLong = kTexts;
    tooLong[0] = std::u16string(longest.begin(), longest.end());
    std::string unterminated = textsPart(kTexts);
    unterminated[4 + 2 * kTexts[0].size()] = 'x';
    std::string zeroInside = textsPart(kTexts);
    zeroInside[4] = 0;
    zeroInside[5] = 0;
    const struct {
        const char* name;
        std::string bytes;
    } cases[] = {
        {"empty", ""},
        {"header cut", good.substr(0, 15)},
        {"wrong magic", "ZVPARTX" + good.substr(7)},
        {"newer format", container({{kPartTexts, textsPart(kTexts)}, {kPartBlock, kBlock}}, 2)},
        {"directory cut", good.substr(0, 16 + 24 + 10)},
        {"container cut inside the block", good.substr(0, good.size() - 9)},
        {"no block", container({{kPartTexts, textsPart(kTexts)}})},
        {"no texts", container({{kPartBlock, kBlock}})},
        {"two blocks", container({{kPartTexts, textsPart(kTexts)}, {kPartBlock, kBlock}, {kPartBlock, kBlock}})},
        {"four texts", container({{kPartTexts, textsPart({kTexts.begin(), kTexts.end() - 1})}, {kPartBlock, kBlock}})},
        {"text too long", container({{kPartTexts, textsPart(tooLong)}, {kPartBlock, kBlock}})},
        {"text without terminator", container({{kPartTexts, unterminated}, {kPartBlock, kBlock}})},
        {"zero unit inside a text", container({{kPartTexts, zeroInside}, {kPartBlock, kBlock}})},
        {"options not one word", container({{kPartTexts, textsPart(kTexts)}, {kPartOptions, "\x01\0\0"}, {kPartBlock, kBlock}})},
        {"digest not 16 bytes", container({{kPartTexts, textsPart(kTexts)}, {kPartBuildDigest, "0123456789abcde"}, {kPartBlock, kBlock}})},
        {"digest twice", container({{kPartTexts, textsPart(kTexts)}, {kPartBuildDigest, "0123456789abcdef"},
                                    {kPartBuildDigest, "0123456789abcdef"}, {kPartBlock, kBlock}})},
        {"options twice", container({{kPartTexts, textsPart(kTexts)}, {kPartOptions, std::string("\x01\0\0\0", 4)},
                                     {kPartOptions, std::string("\x01\0\0\0", 4)}, {kPartBlock, kBlock}})},
        {"command without its counts", container({{kPartTexts, textsPart(kTexts)}, {kPartCommand, "\x01\0\0"},
                                                  {kPartBlock, kBlock}})},
        {"command with more texts than it holds",
         container({{kPartTexts, textsPart(kTexts)}, {kPartCommand, commandPart(2, 0, {u"a"})}, {kPartBlock, kBlock}})},
        {"command counts past any part", container({{kPartTexts, textsPart(kTexts)},
                                                    {kPartCommand, commandPart(0xFFFFFFFF, 0xFFFFFFFF, {u"a"})},
                                                    {kPartBlock, kBlock}})},
        {"variable without '='", container({{kPartTexts, textsPart(kTexts)}, {kPartCommand, commandPart(0, 1, {u"NAME"})},
                                            {kPartBlock, kBlock}})},
        {"variable without a name", container({{kPartTexts, textsPart(kTexts)},
                                               {kPartCommand, commandPart(0, 1, {u"=value"})}, {kPartBlock, kBlock}})},
        {"command text too long",
         container({{kPartTexts, textsPart(kTexts)},
                    {kPartCommand, commandPart(1, 0, {std::u16string(kMaxCommandTextUnits + 1, u'x')})},
                    {kPartBlock, kBlock}})},
        {"command text without terminator", container({{kPartTexts, textsPart(kTexts)},
                                                       {kPartCommand, commandPart(1, 0, {u"ab"}).replace(16, 2, "xx")},
                                                       {kPartBlock, kBlock}})},
        {"command twice", container({{kPartTexts, textsPart(kTexts)}, {kPartCommand, commandPart(1, 0, {u"a"})},
                                     {kPartCommand, commandPart(1, 0, {u"a"})}, {kPartBlock, kBlock}})},
    };
    for (const auto& c : cases) {
        AttachedParts parts;
        EXPECT_FALSE(read(c.bytes, parts)) << c.name;
    }
    std::string offsetPastEnd = good;
    offsetPastEnd[16 + 24 + 8] = static_cast<char>(0xF0);  // the block's offset
    std::string lengthWraps = good;
    for (int i = 0; i < 8; ++i) lengthWraps[16 + 24 + 16 + i] = static_cast<char>(0xFF);
    for (const std::string& bytes : {offsetPastEnd, lengthWraps}) {
        AttachedParts parts;
        EXPECT_FALSE(read(bytes, parts));
    }
    AttachedParts parts;
    EXPECT_FALSE(readAttachedContainer(nullptr, 0, parts)) << "no section at all";
}

}  // namespace
