// Every format the launcher and the packer share, written with its writer and read back with
// its reader: the container, the block and its archive, the index, the verified record and
// the temporaries' names. zstd compresses the archive as the packer's frame would hold it and
// zlib gives the CRC-32 values.
#include <cstring>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "format/archive_entry.h"
#include "format/archive_index.h"
#include "format/attached_container.h"
#include "format/block.h"
#include "format/little_endian.h"
#include "format/own_files.h"
#include "format/stored_checksum.h"
#include "format/verified_record.h"
#include "launcher/payload_stream.h"
#include "tests/archive_builder.h"

namespace {

const unsigned char* bytesOf(const std::string& bytes) { return reinterpret_cast<const unsigned char*>(bytes.data()); }

std::u16string textOf(const WideChar* text) {
    std::u16string out;
    for (; *text != 0; ++text) out += static_cast<char16_t>(*text);
    return out;
}

struct File {
    std::u16string name;
    std::string contents;
    std::uint32_t stored() const { return storedChecksumOf(zlibCrc32(contents), contents.size()); }
};

// An empty file, one whose CRC-32 is 0 (stored as 1), one in a folder, one of many bytes.
std::vector<File> files() {
    return {{u"app", "#!/bin/sh\n"},
            {u"empty", ""},
            {u"zero crc", "x" + forceCrc32("x", 0)},
            {u"lib\\\u00e9t\u00e9.so", noise(200000)}};
}

std::string archiveOf(const std::vector<File>& entries) {
    std::string archive;
    for (const File& file : entries) {
        std::string header(static_cast<std::size_t>(entryHeaderLength(file.name.size())), '\0');
        putEntryHeader(reinterpret_cast<unsigned char*>(header.data()), file.name.data(), file.name.size(),
                       file.contents.size(), file.stored());
        archive += header + file.contents;
    }
    return archive + std::string(kArchiveEndMarkerSize, '\0');
}

std::string blockOf(const std::string& frame) {
    std::string block(kBlockMagic, kBlockMagicSize);
    block += frame;
    unsigned char tail[kMostBlockTail];
    block.append(reinterpret_cast<const char*>(tail), blockTailAfter(block.size(), tail));
    return block;
}

std::uint64_t payloadNumber(int width) {
    unsigned char bytes[8];
    readPayload(bytes, static_cast<std::uint64_t>(width));
    return readLittleEndian(bytes, width);
}

TEST(FormatRoundTrip, ContainerGivesBackEveryPart) {
    const std::u16string texts[kTextCount] = {u"{CACHE_DIR}\\Tool\\{VERSION}", u"Acme", u"Tool", u"1.2.3.4", u"5.6"};
    const std::vector<std::u16string> arguments = {u"--fixed", u""};
    const std::vector<std::u16string> variables = {u"MODE=fast"};
    const std::string index = "index bytes";
    const std::string digest(kBuildDigestSize, '\x5a');
    const std::string block = "ZVQ block";
    for (bool everyPart : {true, false}) {
        SCOPED_TRACE(everyPart ? "every part" : "texts and block alone");
        const std::vector<std::u16string> none;
        const std::string nothing;
        ContainerContents contents{{&texts[0], &texts[1], &texts[2], &texts[3], &texts[4]},
                                   everyPart ? arguments : none, everyPart ? variables : none,
                                   everyPart ? kLaunchOptionKeepOldVersions | kLaunchOptionNoProgress : 0u,
                                   everyPart ? index : nothing, everyPart ? digest : nothing};
        std::string container = containerHead(contents, block.size()) + block;

        AttachedParts parts{};
        ASSERT_TRUE(readAttachedContainer(bytesOf(container), container.size(), parts));
        for (int i = 0; i < kTextCount; ++i) EXPECT_EQ(textOf(parts.texts[i]), texts[i]) << i;
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(parts.block), parts.blockLength), block);
        EXPECT_EQ(parts.launchOptions, contents.launchOptions);
        if (!everyPart) {
            EXPECT_EQ(parts.index, nullptr);
            EXPECT_EQ(parts.buildDigest, nullptr);
            EXPECT_EQ(parts.command, nullptr);
            continue;
        }
        EXPECT_EQ(std::string(reinterpret_cast<const char*>(parts.index), parts.indexLength), index);
        EXPECT_EQ(std::memcmp(parts.buildDigest, digest.data(), kBuildDigestSize), 0);
        ASSERT_EQ(parts.fixedArgumentCount, arguments.size());
        ASSERT_EQ(parts.fixedVariableCount, variables.size());
        const unsigned char* at = parts.command;
        for (const std::u16string& argument : arguments) EXPECT_EQ(textOf(takeCommandText(at)), argument);
        for (const std::u16string& variable : variables) EXPECT_EQ(textOf(takeCommandText(at)), variable);
    }
}

TEST(FormatRoundTrip, BlockTailEndsEveryLengthOnItsTrailer) {
    for (std::uint64_t before = kBlockMagicSize; before < kBlockMagicSize + 24; ++before) {
        std::string block(kBlockMagic, kBlockMagicSize);
        block.resize(static_cast<std::size_t>(before), '\x7f');
        unsigned char tail[kMostBlockTail];
        std::size_t length = blockTailAfter(before, tail);
        block.append(reinterpret_cast<const char*>(tail), length);
        EXPECT_EQ(block.size() % 8, 0u) << before;
        EXPECT_EQ(blockFrameProblem(bytesOf(block), block.size()), nullptr) << before;
        EXPECT_EQ(blockPaddingProblem(bytesOf(block), block.size(), before - kBlockMagicSize), nullptr) << before;
        // One byte of the frame taken for padding is not padding.
        if (before > kBlockMagicSize) {
            EXPECT_NE(blockPaddingProblem(bytesOf(block), block.size(), before - kBlockMagicSize - 1), nullptr) << before;
        }
    }
}

TEST(FormatRoundTrip, BlockAndArchiveGiveBackEveryEntry) {
    const std::vector<File> entries = files();
    const std::string archive = archiveOf(entries);
    const std::string frame = zstdFrame(archive);
    const std::string block = blockOf(frame);
    ASSERT_TRUE(hasBlockMagic(bytesOf(block), block.size()));
    EXPECT_EQ(blockFrameProblem(bytesOf(block), block.size()), nullptr);
    EXPECT_EQ(blockPaddingProblem(bytesOf(block), block.size(), frame.size()), nullptr);

    openPayloadFrom(bytesOf(block), block.size());
    for (const File& file : entries) {
        std::u16string name;
        for (char16_t unit; (unit = static_cast<char16_t>(payloadNumber(2))) != 0;) name += unit;
        EXPECT_EQ(name, file.name);
        std::uint64_t size = payloadNumber(kEntrySizeBytes);
        EXPECT_EQ(size, file.contents.size());
        EXPECT_EQ(payloadNumber(kEntryChecksumBytes), file.stored());
        std::string contents(static_cast<std::size_t>(size), '\0');
        readPayload(contents.data(), size);
        EXPECT_EQ(contents, file.contents);
    }
    EXPECT_EQ(payloadNumber(2), 0u) << "the end marker";
    closePayload();

    ASSERT_EQ(zlibCrc32(entries[2].contents), 0u);
    EXPECT_EQ(entries[2].stored(), 1u) << "a file whose CRC-32 is 0 is stored as 1, as every launcher so far reads it";
    EXPECT_EQ(storedChecksumOf(0, 0), 0u) << "an empty file's CRC-32 is 0 and stored so";
}

TEST(FormatRoundTrip, IndexGivesBackEveryEntryAndTheArchiveLength) {
    const std::vector<File> entries = files();
    std::string index;
    startIndex(index, entries.size());
    for (const File& file : entries) addToIndex(index, file.name, file.contents.size(), file.stored());
    finishIndex(index);

    ArchiveIndex read{};
    ASSERT_TRUE(readArchiveIndex(bytesOf(index), index.size(), read));
    ASSERT_EQ(read.count, entries.size());
    for (std::uint32_t i = 0; i < read.count; ++i) {
        const IndexEntry& entry = read.entries[i];
        std::u16string name;
        for (std::uint16_t unit = 0; unit < entry.nameUnits; ++unit) {
            name += static_cast<char16_t>(readLittleEndian(entry.name + 2 * unit, 2));
        }
        EXPECT_EQ(name, entries[i].name);
        EXPECT_EQ(entry.size, entries[i].contents.size());
        EXPECT_EQ(entry.checksum, entries[i].stored());
    }
    EXPECT_EQ(indexedArchiveLength(read), archiveOf(entries).size());
    std::free(read.entries);

    // The checksum that closes it is the one the reader holds it to.
    index[index.size() - 1] ^= 1;
    EXPECT_FALSE(readArchiveIndex(bytesOf(index), index.size(), read));

    // An archive in frames: the table comes back as written, and one frame writes none.
    std::string framed;
    startIndex(framed, entries.size());
    for (const File& file : entries) addToIndex(framed, file.name, file.contents.size(), file.stored());
    std::string oneFrame = framed;
    const std::uint64_t second = archiveOf({entries[0]}).size() - kArchiveEndMarkerSize;
    const IndexFrame frames[] = {{3, 0, 0}, {4000, second, 1}};
    finishIndex(framed, frames, 2);
    finishIndex(oneFrame, frames, 1);
    ASSERT_TRUE(readArchiveIndex(bytesOf(framed), framed.size(), read));
    ASSERT_EQ(read.frameCount, 2u);
    EXPECT_EQ(read.frames[1].blockOffset, 4000u);
    EXPECT_EQ(read.frames[1].archiveOffset, second);
    EXPECT_EQ(read.frames[1].firstEntry, 1u);
    std::free(read.entries);
    ASSERT_TRUE(readArchiveIndex(bytesOf(oneFrame), oneFrame.size(), read));
    EXPECT_EQ(read.frameCount, 0u);
    EXPECT_EQ(oneFrame.substr(0, 8), std::string("ZVIX\1\0\0\0", 8)) << "one frame keeps the first version";
    std::free(read.entries);
}

TEST(FormatRoundTrip, VerifiedRecordGivesBackEveryFile) {
    const unsigned char digest[kBuildDigestSize] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16};
    const std::vector<RecordedFile> recorded = {
        {0x20, 10, 1000, 1001, 77, 5}, {0x10, 0, 0, 0, 0, 0}, {0, ~0ull, ~0ull - 1, 1ull << 40, 1ull << 63, 42}};
    const auto count = static_cast<std::uint32_t>(recorded.size());
    std::vector<unsigned char> record(verifiedRecordLength(count));
    putRecordHeader(record.data(), count, digest, 123456789);
    for (std::uint32_t i = 0; i < count; ++i) putRecordEntry(record.data(), i, recorded[i]);
    finishRecord(record.data(), count);

    std::uint64_t takenAt = 0;
    ASSERT_TRUE(readRecordHeader(record.data(), record.size(), count, digest, takenAt));
    EXPECT_EQ(takenAt, 123456789u);
    for (std::uint32_t i = 0; i < count; ++i) {
        RecordedFile file = readRecordEntry(record.data(), i);
        const RecordedFile& put = recorded[i];
        EXPECT_EQ(file.attributes, put.attributes) << i;
        EXPECT_EQ(file.size, put.size) << i;
        EXPECT_EQ(file.lastWrite, put.lastWrite) << i;
        EXPECT_EQ(file.change, put.change) << i;
        EXPECT_EQ(file.identity, put.identity) << i;
        EXPECT_EQ(file.volume, put.volume) << i;
    }
    const unsigned char otherDigest[kBuildDigestSize] = {};
    EXPECT_FALSE(readRecordHeader(record.data(), record.size(), count, otherDigest, takenAt)) << "another build's";
    EXPECT_FALSE(readRecordHeader(record.data(), record.size(), count - 1, digest, takenAt)) << "another index's";
    record[20] ^= 1;
    EXPECT_FALSE(readRecordHeader(record.data(), record.size(), count, digest, takenAt)) << "damaged";
}

TEST(FormatRoundTrip, TemporaryNamesGiveBackTheirKindAndWriter) {
    struct Case {
        TemporaryKind kind;
        std::uint32_t writer;
        std::uint32_t slot;
        const char* name;
    };
    const Case cases[] = {
        {TemporaryKind::WholeFile, 4242, 0, ".zorvel-4242.partial"},
        {TemporaryKind::ArchiveFile, 17, 3, ".zorvel-17-3.partial"},
        {TemporaryKind::ArchiveFile, 0xFFFFFFFFu, 0xFFFFFFFFu, ".zorvel-4294967295-4294967295.partial"},
        {TemporaryKind::Extracted, 9, 0, ".zorvel-pack-9.partial"},
    };
    for (const Case& c : cases) {
        char name[kTemporaryNameCapacity];
        EXPECT_EQ(temporaryName(name, c.kind, c.writer, c.slot), std::strlen(c.name));
        EXPECT_STREQ(name, c.name);
        std::basic_string<WideChar> wide(name, name + std::strlen(name));
        TemporaryKind kind{};
        std::uint32_t writer = 0;
        ASSERT_TRUE(readTemporaryName(wide.c_str(), kind, writer)) << c.name;
        EXPECT_EQ(kind, c.kind) << c.name;
        EXPECT_EQ(writer, c.writer) << c.name;
    }
    for (const char* other : {".zorvel-.partial", ".zorvel-12-.partial", ".zorvel-12.partial.x", ".zorvel-4294967296.partial",
                              ".zorvel-pack-1-2.partial", ".zorvel-build", ".zorvel-verified", ".zorvel-trash-1-2",
                              "zorvel-1.partial", ".zorvel-1x.partial"}) {
        TemporaryKind kind{};
        std::uint32_t writer = 0;
        EXPECT_FALSE(readTemporaryName(other, kind, writer)) << other;
    }
}

}  // namespace
