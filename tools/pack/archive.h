// The packer's two jobs: turn an application directory into an attached-data block, and
// read a block back. The block and its archive are laid out as format/block.h and
// format/archive_entry.h say. An archive in one frame declares a window of 128 MiB; one in
// several frames declares for each the window its bytes (and the first frame's, which it may
// refer to) need. No frame holds a content size, checksum or dictionary.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "format/archive_index.h"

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
    int frames = 0;  // the frames the archive is cut into; 0 leaves it to defaultFrameCount
};

// How many frames an archive of archiveLength bytes is cut into when no count is given: one
// for every 16 MiB, at least one and at most 8, and one for an archive over 128 MiB.
std::uint32_t defaultFrameCount(std::uint64_t archiveLength);

struct Summary {
    std::size_t entries = 0;
    std::uint64_t bytesIn = 0;
    std::uint64_t bytesOut = 0;
    // The archive's index, which a launcher carries beside the block (see
    // format/archive_index.h): every entry's size, stored checksum and name, in order.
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
// simple case folding over all code points (format/archive_tree.h).
bool refuseCaseConflicts(const std::vector<Entry>& entries);

// False after naming the first entry whose name breaks the whole-tree rule with the others
// (format/archive_tree.h). A folder's listing holds each name once, so this guards against
// what a listing could still give: two spellings the target takes for one.
bool treeIsGood(const std::vector<Entry>& entries, bool caseless);

// Writes the block to output (through a temporary file, so that a failure leaves no output).
// The archive is cut into frames of whole entries, compressed side by side on up to
// options.threads threads; the same options give the same bytes on every host.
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
// archive that breaks the name rule (format/archive_name.h) or the whole-tree rule
// (format/archive_tree.h) and why, or when the file cannot be read. A block that cannot be
// decoded is not judged here: the launcher reports it.
// The names together are held to the whole-tree rule, compared as Windows does for a Windows
// launcher (`caseless`).
bool blockNamesAreGood(const std::filesystem::path& blockPath, bool caseless);

// The names of one archive held to the whole-tree rule (format/archive_tree.h): null when
// they keep it; otherwise why not, in words that follow "archive name "x" ", with offender the
// position of the name meant. `caseless` compares them as Windows does.
const char* archiveTreeProblemOf(const std::vector<std::u16string>& names, bool caseless, std::size_t& offender);

// The archive name a relative name gets, or an empty text with the reason when the launcher
// could not place it safely.
std::u16string archiveNameOf(const std::string& relativeName, std::string& reason);

// A name as messages and listings show it: control characters and lone surrogates escaped.
std::string shownArchiveName(const std::u16string& name);

// One entry of a block's archive as the reader hands it out.
struct BlockEntry {
    std::u16string name;
    std::uint64_t size;
    std::uint32_t stored;  // the CRC-32 the archive holds for it
    bool checksumMatches;  // known once its contents have been read
};

// What a reading of a block's archive hands out, in archive order. Each call may be left
// empty; one that returns false stops the reading there.
struct ArchiveVisitor {
    std::function<bool(const BlockEntry&)> entryStarts;            // before its contents
    std::function<bool(const unsigned char*, std::size_t)> contents;  // in pieces, in order
    std::function<bool(const BlockEntry&)> entryEnds;              // after them, checksum known
    std::function<void(std::uint64_t)> framePosition;              // bytes of the frame read so far
};

struct ArchiveEnd {
    std::string damage;  // why the archive is damaged; empty when it ended with its end marker
    bool stopped = false;  // by a visitor's call
    // The last frame ends with the end marker, nothing decoded past it, this many bytes after
    // the magic (the shared-prefix marker included).
    bool frameEndsThere = false;
    std::uint64_t frameLength = 0;
    // Once the archive was read to its end marker: how many frames it took, whether the later
    // ones refer to the archive's first bytes (the shared prefix the block's marker names), and
    // the frames as an index's table gives them (format/archive_index.h), when they make one
    // (framesMakeTable).
    std::size_t frameCount = 0;
    bool sharesPrefix = false;
    std::vector<IndexFrame> frames;
    bool framesMakeTable = false;
};

// Null when the block starts and ends as one does (format/block.h: magic and trailer);
// otherwise why not, in words that follow "damaged block: ".
const char* blockFrameProblem(const std::string& block);
// The block's bytes before its trailer: the magic, the frames and the padding.
std::size_t blockBeforeTrailer(const std::string& block);

// Reads the archive in the zstd frames of the block at `block`, one after another within its
// first `length` bytes: after the magic, and the shared-prefix marker when there is one, whose
// prefix (the archive's first bytes, from the first frame) is then given to each later frame.
ArchiveEnd readArchive(const char* block, std::size_t length, const ArchiveVisitor& visitor);

// "1234 bytes", or "12.3 MiB" from 1 MiB on.
std::string formatBytes(std::uint64_t bytes);

// How far a long job has got ("packing: 12.0 MiB of 800.0 MiB"), on one line of standard error
// rewritten in place. Shown only on a terminal and for a job of 64 MiB or more; the line is
// cleared when the job ends.
class ProgressLine {
public:
    ProgressLine(const char* doing, std::uint64_t total);
    ~ProgressLine();
    void show(std::uint64_t done);

private:
    const char* doing_;
    std::uint64_t total_;
    bool shown_;
    std::chrono::steady_clock::time_point lastShown_;
};

}  // namespace pack
