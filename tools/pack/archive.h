// The packer's two jobs: turn an application directory into an attached-data block, and
// read a block back.
//
// Block: "ZVQ", one zstd frame (window 128 MiB declared, no content size, no checksum, no
// dictionary), zero padding to a multiple of 8, then the 8-byte little-endian length of
// everything before the trailer. Frame content: entries of UTF-16LE name + zero unit,
// 8-byte size, 4-byte CRC-32, contents; an empty name ends it.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace pack {

struct Entry {
    std::string name;            // relative, '/' between components, UTF-8
    std::u16string archiveName;  // '\' between components
    std::filesystem::path source;
    std::uint64_t size;
};

struct Options {
    int level = 19;
    int threads = 0;
};

struct Summary {
    std::size_t entries = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    // The archive's index, which a launcher carries beside the block (see
    // launcher/archive_index.h): every entry's size, stored checksum and name, in order.
    std::string index;
};

// The main file's path below the application directory; false when it is no relative path
// that stays inside it.
bool mainFileRelative(const std::string& mainFile, std::filesystem::path& relative);

// Every file below appDirectory, the main file first and the rest sorted by name. Returns
// false after printing what is wrong with the input; notes on stderr what it leaves out.
bool collectEntries(const std::filesystem::path& appDirectory, const std::string& mainFile,
                    std::vector<Entry>& entries);

// For a Windows target: false after naming each pair of names that differ only in letter
// case (a file and a folder included), which Windows would take for one. Case is Unicode's
// simple case folding over all code points (case_folding_table.h).
bool refuseCaseConflicts(const std::vector<Entry>& entries);

// Writes the block to output (through a temporary file, so that a failure leaves no output).
bool writeBlock(const std::vector<Entry>& entries, const std::filesystem::path& output,
                const Options& options, Summary& summary);

// Prints one line per entry (name, size, CRC-32) and a total; false on a damaged block, or
// one that holds a name a launcher refuses (listed all the same, and said). The path names
// the block in messages.
bool listBlock(const std::filesystem::path& path, const std::string& block);

// The contents of a block's first entry, its main file; false when the block is damaged
// before that entry's end or its contents do not match their CRC-32.
bool firstEntryOfBlock(const std::string& block, std::string& contents);

// For a block placed as it stands: false after naming the block, the first name in its
// archive that breaks the name rule (support/archive_name.h) and why, or when the file cannot
// be read. A block that cannot be decoded is not judged here: the launcher reports it.
bool blockNamesAreGood(const std::filesystem::path& blockPath);

// The archive name a relative name gets, or an empty text with the reason when the launcher
// could not place it safely.
std::u16string archiveNameOf(const std::string& relativeName, std::string& reason);

// A name as messages and listings show it: control characters and lone surrogates escaped.
std::string shownArchiveName(const std::u16string& name);

}  // namespace pack
