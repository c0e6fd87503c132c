// Packing an application directory into a block, and reading a block back.
#include "tools/pack/archive.h"

#ifdef _WIN32
#include <io.h>
#define isatty _isatty
#else
#include <unistd.h>
#endif
#include <zlib.h>
#include <zstd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <mutex>
#include <system_error>
#include <thread>

#include "format/archive_entry.h"
#include "format/archive_index.h"
#include "format/archive_name.h"
#include "format/archive_tree.h"
#include "format/block.h"
#include "format/little_endian.h"
#include "format/stored_checksum.h"
#include "tools/pack/image_writer.h"
#include "tools/pack/texts.h"

namespace fs = std::filesystem;

namespace pack {
namespace {

constexpr int kWindowLog = 27;  // 128 MiB, the most a default decoder accepts
constexpr std::size_t kReadChunk = 1 << 20;

void complain(const std::string& file, const std::string& reason) {
    std::fprintf(stderr, "zorvel-pack: %s: %s\n", file.c_str(), reason.c_str());
}

// Where a symbolic link leads, when it stays inside the directory; empty otherwise.
bool linkStaysInside(const fs::path& link, const fs::path& root) {
    std::error_code error;
    fs::path target = fs::canonical(link, error);
    if (error) return false;
    auto rootText = root.native() + fs::path::preferred_separator;
    return target.native().compare(0, rootText.size(), rootText) == 0;
}

}  // namespace

std::string formatBytes(std::uint64_t bytes) {
    char text[64];
    if (bytes >= (1u << 20)) {
        std::snprintf(text, sizeof text, "%.1f MiB", static_cast<double>(bytes) / (1 << 20));
    } else {
        std::snprintf(text, sizeof text, "%llu bytes", static_cast<unsigned long long>(bytes));
    }
    return text;
}

ProgressLine::ProgressLine(const char* doing, std::uint64_t total)
    : doing_(doing), total_(total), shown_(isatty(2) && total >= (64u << 20)),
      lastShown_(std::chrono::steady_clock::now()) {}

ProgressLine::~ProgressLine() {
    if (shown_) std::fprintf(stderr, "\r%60s\r", "");
}

void ProgressLine::show(std::uint64_t done) {
    if (!shown_) return;
    auto now = std::chrono::steady_clock::now();
    if (now - lastShown_ <= std::chrono::milliseconds(250)) return;
    std::fprintf(stderr, "\r%s: %s of %s", doing_, formatBytes(done).c_str(), formatBytes(total_).c_str());
    lastShown_ = now;
}

std::u16string archiveNameOf(const std::string& relativeName, std::string& reason) {
    std::u16string name;
    if (!utf8ToUtf16(relativeName, name)) {
        reason = "name is not valid UTF-8";
        return u"";
    }
    if (name.empty() || name[0] == '/') {
        reason = "name is absolute or empty";
        return u"";
    }
    // On Linux '\\' may be part of a file's name; in the archive it would split the name.
    if (name.find(u'\\') != std::u16string::npos) {
        reason = "name holds '\\', the archive's separator";
        return u"";
    }
    std::replace(name.begin(), name.end(), u'/', u'\\');
    if (const char* problem = archiveNameProblem(name.data(), name.size())) {
        reason = std::string("name ") + problem;
        return u"";
    }
    return name;
}

std::string shownArchiveName(const std::u16string& name) {
    std::string shown;
    std::size_t plainFrom = 0;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char escape[8];
        const char* escaped = archiveNameEscape(name.data(), name.size(), i, escape);
        if (escaped == nullptr) continue;
        shown += utf16ToUtf8(name.substr(plainFrom, i - plainFrom)) + escaped;
        plainFrom = i + 1;
    }
    return shown + utf16ToUtf8(name.substr(plainFrom));
}

bool mainFileRelative(const std::string& mainFile, fs::path& relative) {
    relative = pathFromUtf8(mainFile).lexically_normal();
    return !mainFile.empty() && !relative.is_absolute() && !relative.empty() && *relative.begin() != "..";
}

bool collectEntries(const fs::path& appDirectory, const std::string& mainFile, std::vector<Entry>& entries) {
    std::error_code error;
    fs::path root = fs::canonical(appDirectory, error);
    if (error || !fs::is_directory(root, error)) {
        complain(displayPath(appDirectory), "not a directory that can be read");
        return false;
    }
    fs::path mainPath;
    if (!mainFileRelative(mainFile, mainPath)) {
        complain(mainFile, "the main file must be a path relative to the application directory");
        return false;
    }

    bool ok = true;
    std::vector<Entry> found;
    fs::recursive_directory_iterator walk(root, fs::directory_options::none, error);
    if (error) {
        complain(displayPath(root), error.message());
        return false;
    }
    for (auto it = walk; it != fs::recursive_directory_iterator(); it.increment(error)) {
        if (error) {
            complain(displayPath(it->path()), error.message());
            return false;
        }
        const fs::path& path = it->path();
        std::string relative = utf8Text(path.lexically_relative(root).generic_u8string());
        fs::file_status status = it->symlink_status(error);
        if (fs::is_directory(status)) {
            if (fs::is_empty(path, error)) {
                std::fprintf(stderr, "zorvel-pack: note: %s: empty directory left out (an archive carries files only)\n",
                             displayPath(path).c_str());
            }
            continue;
        }
        if (fs::is_symlink(status)) {
            if (!linkStaysInside(path, root)) {
                complain(displayPath(path), "symbolic link leads outside the application directory, or nowhere");
                ok = false;
                continue;
            }
            if (fs::is_directory(path, error)) {
                complain(displayPath(path), "symbolic link to a directory; copy the directory instead");
                ok = false;
                continue;
            }
        } else if (!fs::is_regular_file(status)) {
            complain(displayPath(path), "not a regular file (device, socket or pipe)");
            ok = false;
            continue;
        }
        std::string reason;
        std::u16string archiveName = archiveNameOf(relative, reason);
        if (archiveName.empty()) {
            complain(displayPath(path), reason);
            ok = false;
            continue;
        }
        std::ifstream probe(path, std::ios::binary);
        if (!probe) {
            complain(displayPath(path), std::string("cannot be read: ") + std::strerror(errno));
            ok = false;
            continue;
        }
        std::uint64_t size = fs::file_size(path, error);
        if (error) {
            complain(displayPath(path), error.message());
            ok = false;
            continue;
        }
        found.push_back({relative, archiveName, path, size});
    }
    if (!ok) return false;

    std::sort(found.begin(), found.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    auto main = std::find_if(found.begin(), found.end(),
                             [&](const Entry& entry) { return entry.name == utf8Text(mainPath.generic_u8string()); });
    if (main == found.end()) {
        complain(displayPath(root / mainPath), "the main file is not a file inside the application directory");
        return false;
    }
    entries.clear();
    entries.push_back(*main);
    found.erase(main);
    entries.insert(entries.end(), found.begin(), found.end());
    return true;
}

namespace {

// A surrogate pair folds as the one letter it stands for; a lone surrogate stays as it is.
std::u32string foldedName(const std::u16string& name) {
    std::u32string folded;
    for (std::size_t i = 0; i < name.size(); ++i) {
        char32_t code = name[i];
        bool high = code >= 0xD800 && code <= 0xDBFF;
        if (high && i + 1 < name.size() && name[i + 1] >= 0xDC00 && name[i + 1] <= 0xDFFF) {
            code = 0x10000 + ((code - 0xD800) << 10) + (name[i + 1] - 0xDC00);
            ++i;
        }
        folded += archiveNameFold(code);
    }
    return folded;
}

}  // namespace

bool refuseCaseConflicts(const std::vector<Entry>& entries) {
    // Every file and every folder on the way to it, by its folded name; a second spelling of
    // the same folded name is a conflict.
    std::map<std::u32string, std::string> seen;
    bool ok = true;
    for (const Entry& entry : entries) {
        const std::u16string& name = entry.archiveName;
        for (std::size_t i = 0; i <= name.size(); ++i) {
            bool end = i == name.size();
            if (!end && name[i] != u'\\') continue;
            std::string spelled = shownArchiveName(name.substr(0, i));
            std::replace(spelled.begin(), spelled.end(), '\\', '/');
            if (!end) spelled += '/';
            auto [found, added] = seen.emplace(foldedName(name.substr(0, i)), spelled);
            if (!added && found->second != spelled) {
                const std::string& first = std::min(found->second, spelled);
                const std::string& second = std::max(found->second, spelled);
                std::fprintf(stderr, "zorvel-pack: %s and %s: names that differ only in letter case are one file "
                             "or folder on Windows\n", first.c_str(), second.c_str());
                ok = false;
                break;
            }
        }
    }
    return ok;
}

namespace {

constexpr std::uint64_t kDefaultFrameBytes = std::uint64_t{16} << 20;
constexpr std::uint32_t kMostDefaultFrames = 8;
constexpr std::uint64_t kLargestArchiveInDefaultFrames = std::uint64_t{128} << 20;
// A frame's window covers what it may refer to, however small the frame.
constexpr int kLeastFrameWindowLog = 20;
// The most of the archive's first bytes that frames share: the packer holds them whole while it
// compresses the later frames, and every reader while it decodes them.
constexpr std::uint64_t kMostSharedPrefix = std::uint64_t{128} << 20;
// The prefix the packer shares: later frames refer to the archive's first 8 MiB, so that a
// launcher starts them once the first frame has got that far rather than at its end. Measured on
// the Python tree (5 frames, level 19): 1.017x one frame's size, against 1.008x when they
// refer to all of the first frame and 1.027x when they refer to nothing.
constexpr std::uint64_t kSharedPrefixLength = std::uint64_t{8} << 20;

std::uint64_t entryLength(const Entry& entry) { return entryHeaderLength(entry.archiveName.size()) + entry.size; }

// One frame of the archive: its `length` bytes from archiveOffset on. It holds bytes of the
// entries from firstEntry (which holds its first byte) to before endEntry; the last frame also
// holds the end marker.
struct FramePart {
    std::size_t firstEntry = 0;
    std::size_t endEntry = 0;
    std::uint64_t archiveOffset = 0;
    std::uint64_t length = 0;
};

// Where each entry starts in the archive, and the archive's length.
struct ArchiveLayout {
    std::vector<std::uint64_t> starts;
    std::uint64_t length = 0;
};

ArchiveLayout layoutOf(const std::vector<Entry>& entries) {
    ArchiveLayout layout;
    for (const Entry& entry : entries) {
        layout.starts.push_back(layout.length);
        layout.length += entryLength(entry);
    }
    layout.length += kArchiveEndMarkerSize;
    return layout;
}

// The entry that holds the archive's byte at `offset` (before the end marker).
std::size_t entryHolding(const ArchiveLayout& layout, std::uint64_t offset) {
    return static_cast<std::size_t>(std::upper_bound(layout.starts.begin(), layout.starts.end(), offset) - layout.starts.begin()) - 1;
}

// k * length / count, for any length.
std::uint64_t shareOf(std::uint64_t length, std::uint32_t k, std::uint32_t count) {
    return length / count * k + length % count * k / count;
}

// Frame k starts at k * archiveLength / count, wherever in its entry that falls: cut only
// between entries, a large file (a static library of 45 MB in the Python tree) makes one frame
// far longer than the rest, and that frame decides how long decoding takes. No frame starts in
// the end marker or is empty, so a small archive may give fewer frames than asked for.
std::vector<FramePart> cutIntoFrames(const ArchiveLayout& layout, std::uint32_t count) {
    std::vector<FramePart> parts;
    std::uint64_t lastStart = layout.length - kArchiveEndMarkerSize;
    for (std::uint32_t k = 0; k < count; ++k) {
        std::uint64_t start = shareOf(layout.length, k, count);
        if (k > 0 && (start >= lastStart || start <= parts.back().archiveOffset)) continue;
        parts.push_back(FramePart{entryHolding(layout, start), 0, start, 0});
    }
    for (std::size_t k = 0; k < parts.size(); ++k) {
        bool last = k + 1 == parts.size();
        std::uint64_t end = last ? layout.length : parts[k + 1].archiveOffset;
        parts[k].length = end - parts[k].archiveOffset;
        parts[k].endEntry = last ? layout.starts.size() : entryHolding(layout, end - 1) + 1;
    }
    return parts;
}

// The window of one frame among several: the least power of two from 1 MiB that covers what
// the frame refers to (the first frame's bytes, when it shares them) and its own bytes.
int frameWindowLog(std::uint64_t reach) {
    int log = kLeastFrameWindowLog;
    while (log < kWindowLog && (std::uint64_t{1} << log) < reach) ++log;
    return log;
}

// What a frame of several read of one file: the entry, and the CRC-32 and length of its part.
struct FileSlice {
    std::size_t entry;
    std::uint32_t crc;
    std::uint64_t length;
};

// One frame's work: what it compresses and how. An archive in one frame has its entries'
// checksums taken as they are read; one of several, from the checksums read before (`sums`),
// with each file's part summed again as it is read.
struct FrameWork {
    FramePart part;
    int windowLog = kWindowLog;
    int workers = 0;                      // zstd's own threads inside the frame
    const std::string* prefix = nullptr;  // the archive's first bytes, for a later frame that refers to them
    std::vector<std::uint32_t> checksums;  // one frame: each entry's, as read
    const std::vector<std::uint32_t>* sums = nullptr;  // several: every entry's, read before
    std::vector<FileSlice> slices;
};

// What the frames' threads share with the writing thread: how much of the files has been read,
// and whether to stop (a frame failed, or the output could not be written).
struct Packing {
    std::atomic<std::uint64_t> bytesRead{0};
    std::atomic<bool> stopping{false};
    ProgressLine* line = nullptr;  // shown as the files are read, while that is on the writing thread

    void advance(std::uint64_t n) {
        bytesRead += n;
        if (line != nullptr) line->show(bytesRead);
    }
};

// Where a frame's compressed bytes go as they are made: the block's file, or the queue to it.
// False when they could not be taken.
using FrameSink = std::function<bool(const char*, std::size_t)>;

struct Compressor {
    ZSTD_CCtx* context;
    const FrameSink& sink;
    const std::atomic<bool>& stopping;
    std::vector<char> outputBuffer;
};

bool compressAndWrite(Compressor& compressor, const void* data, std::size_t size, ZSTD_EndDirective mode) {
    ZSTD_inBuffer input{data, size, 0};
    for (;;) {
        if (compressor.stopping) return false;
        ZSTD_outBuffer out{compressor.outputBuffer.data(), compressor.outputBuffer.size(), 0};
        std::size_t remaining = ZSTD_compressStream2(compressor.context, &out, &input, mode);
        if (ZSTD_isError(remaining)) {
            std::fprintf(stderr, "zorvel-pack: compression failed: %s\n", ZSTD_getErrorName(remaining));
            return false;
        }
        if (out.pos > 0 && !compressor.sink(compressor.outputBuffer.data(), out.pos)) return false;
        bool done = mode == ZSTD_e_end ? remaining == 0 : input.pos == input.size;
        if (done) return true;
    }
}

// A file that fits the buffer is left in it whole, so that it need not be read again.
bool checksumFile(const Entry& entry, std::vector<char>& buffer, std::uint32_t& crc) {
    std::ifstream file(entry.source, std::ios::binary);
    uLong value = crc32(0, Z_NULL, 0);
    std::uint64_t total = 0;
    while (file) {
        file.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
        std::streamsize got = file.gcount();
        if (got <= 0) break;
        value = crc32(value, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(got));
        total += static_cast<std::uint64_t>(got);
    }
    if (file.bad() || total != entry.size) {
        complain(displayPath(entry.source), "could not be read in full, or changed while packing");
        return false;
    }
    crc = storedChecksumOf(static_cast<std::uint32_t>(value), total);
    return true;
}

std::string entryHeader(const Entry& entry, std::uint32_t crc) {
    std::string header(static_cast<std::size_t>(entryHeaderLength(entry.archiveName.size())), '\0');
    putEntryHeader(reinterpret_cast<unsigned char*>(header.data()), entry.archiveName.data(), entry.archiveName.size(),
                   entry.size, crc);
    return header;
}

// Every entry's checksum, read before an archive in several frames is compressed (a frame
// holds the header of an entry whose contents may run on into the frames after it), and the
// CRC-32 of each part of a file that each frame holds (`parts`, frame by frame), which the
// frames' own reading must give again.
bool checksumEntries(const std::vector<Entry>& entries, const ArchiveLayout& layout, const std::vector<FramePart>& frames,
                     std::vector<std::uint32_t>& sums, std::vector<std::vector<FileSlice>>& parts) {
    std::vector<char> buffer(kReadChunk);
    sums.resize(entries.size());
    parts.assign(frames.size(), {});
    std::size_t frame = 0;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const Entry& entry = entries[i];
        std::uint64_t at = layout.starts[i] + entryHeaderLength(entry.archiveName.size());
        while (frame + 1 < frames.size() && frames[frame + 1].archiveOffset <= at) ++frame;
        std::ifstream file(entry.source, std::ios::binary);
        uLong whole = crc32(0, Z_NULL, 0), part = whole;
        std::uint64_t partLength = 0;
        for (std::uint64_t left = entry.size; left > 0;) {
            // Up to the next frame's start, where this frame's part of the file ends.
            std::uint64_t frameEnd = frame + 1 < frames.size() ? frames[frame + 1].archiveOffset : layout.length;
            auto want = static_cast<std::streamsize>(std::min<std::uint64_t>({left, buffer.size(), frameEnd - at}));
            file.read(buffer.data(), want);
            if (file.gcount() != want) {
                complain(displayPath(entry.source), "could not be read in full, or changed while packing");
                return false;
            }
            whole = crc32(whole, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(want));
            part = crc32(part, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(want));
            partLength += static_cast<std::uint64_t>(want);
            at += static_cast<std::uint64_t>(want);
            left -= static_cast<std::uint64_t>(want);
            if (at == frameEnd || left == 0) {
                parts[frame].push_back(FileSlice{i, static_cast<std::uint32_t>(part), partLength});
                part = crc32(0, Z_NULL, 0);
                partLength = 0;
                if (at == frameEnd) ++frame;
            }
        }
        if (file.peek() != std::ifstream::traits_type::eof()) {
            complain(displayPath(entry.source), "could not be read in full, or changed while packing");
            return false;
        }
        sums[i] = storedChecksumOf(static_cast<std::uint32_t>(whole), entry.size);
    }
    return true;
}

// The archive's bytes from `start` to `end` of a frame of several, handed to `take` in pieces:
// the entries' headers with the checksums read before, their contents read from their files
// again (each part summed into `slices`), and the end marker.
bool takeArchiveRange(const std::vector<Entry>& entries, const ArchiveLayout& layout, const std::vector<std::uint32_t>& sums,
                      std::uint64_t start, std::uint64_t end, const FrameSink& take, std::vector<FileSlice>& slices,
                      Packing& packing) {
    std::vector<char> buffer(kReadChunk);
    for (std::size_t i = start < layout.length - kArchiveEndMarkerSize ? entryHolding(layout, start) : entries.size();
         i < entries.size() && layout.starts[i] < end; ++i) {
        const Entry& entry = entries[i];
        std::string header = entryHeader(entry, sums[i]);
        std::uint64_t headerStart = layout.starts[i], contentStart = headerStart + header.size();
        std::uint64_t from = std::max(start, headerStart), to = std::min(end, contentStart);
        if (from < to && !take(header.data() + (from - headerStart), static_cast<std::size_t>(to - from))) return false;
        from = std::max(start, contentStart);
        to = std::min(end, contentStart + entry.size);
        if (from >= to) continue;
        std::ifstream file(entry.source, std::ios::binary);
        file.seekg(static_cast<std::streamoff>(from - contentStart));
        uLong crc = crc32(0, Z_NULL, 0);
        for (std::uint64_t left = to - from; left > 0;) {
            auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size()));
            file.read(buffer.data(), want);
            if (file.gcount() != want) {
                complain(displayPath(entry.source), "changed while packing");
                return false;
            }
            crc = crc32(crc, reinterpret_cast<const Bytef*>(buffer.data()), static_cast<uInt>(want));
            if (!take(buffer.data(), static_cast<std::size_t>(want))) return false;
            left -= static_cast<std::uint64_t>(want);
            packing.advance(static_cast<std::uint64_t>(want));
        }
        slices.push_back(FileSlice{i, static_cast<std::uint32_t>(crc), to - from});
    }
    const char endMarker[kArchiveEndMarkerSize] = {0, 0};
    std::uint64_t markerStart = layout.length - kArchiveEndMarkerSize;
    if (end > markerStart) {
        std::uint64_t from = std::max(start, markerStart);
        if (!take(endMarker + (from - markerStart), static_cast<std::size_t>(end - from))) return false;
    }
    return true;
}

// After every frame: the parts of each file that the frames read give the checksums read
// before, or the file changed between the readings.
bool slicesMatch(const std::vector<Entry>& entries, const std::vector<FrameWork>& work,
                 const std::vector<std::vector<FileSlice>>& parts) {
    for (std::size_t k = 0; k < work.size(); ++k) {
        const std::vector<FileSlice>& read = work[k].slices;
        for (std::size_t j = 0; j < parts[k].size(); ++j) {
            const FileSlice& expected = parts[k][j];
            if (j >= read.size() || read[j].entry != expected.entry || read[j].crc != expected.crc || read[j].length != expected.length) {
                complain(displayPath(entries[expected.entry].source), "changed while packing");
                return false;
            }
        }
    }
    return true;
}

using CompressionContext = std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)>;

CompressionContext frameContext(const Options& options, const FrameWork& work) {
    CompressionContext context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    if (!context) return context;
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, options.level);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, work.windowLog);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_contentSizeFlag, 0);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_checksumFlag, 0);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_dictIDFlag, 0);
    // Long-distance matching finds the repeats far back in the window (the same library in two
    // folders, a program and its copy) that the level's own match finder no longer reaches,
    // at little cost; the frame still declares the 128 MiB window and decodes within it. The
    // library then sizes its workers' jobs from the level's search rather than the window, as
    // the zstd tool's --long does; with jobs of a fixed 16 MiB instead, the output came out no
    // smaller than without long-distance matching.
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_enableLongDistanceMatching, 1);
    if (work.workers > 0) ZSTD_CCtx_setParameter(context.get(), ZSTD_c_nbWorkers, work.workers);
    // A prefix holds for one frame; each frame has a context of its own.
    if (work.prefix != nullptr) ZSTD_CCtx_refPrefix(context.get(), work.prefix->data(), work.prefix->size());
    return context;
}

// Compresses one frame into sink: an archive's only frame from its entries read from their
// files (each once where it fits the buffer, for its checksum and its contents); a frame of
// several from its part of the archive, with the checksums read before.
bool compressFrame(const std::vector<Entry>& entries, const ArchiveLayout& layout, FrameWork& work, const Options& options,
                   const FrameSink& sink, Packing& packing) {
    CompressionContext context = frameContext(options, work);
    if (!context) {
        std::fprintf(stderr, "zorvel-pack: compression failed: not enough memory\n");
        return false;
    }
    Compressor compressor{context.get(), sink, packing.stopping, std::vector<char>(ZSTD_CStreamOutSize())};
    if (work.sums != nullptr) {
        FrameSink compress = [&](const char* bytes, std::size_t n) {
            return compressAndWrite(compressor, bytes, n, ZSTD_e_continue);
        };
        std::uint64_t start = work.part.archiveOffset;
        return takeArchiveRange(entries, layout, *work.sums, start, start + work.part.length, compress, work.slices, packing) &&
               compressAndWrite(compressor, nullptr, 0, ZSTD_e_end);
    }
    std::vector<char> buffer(kReadChunk);
    for (std::size_t i = work.part.firstEntry; i < work.part.endEntry; ++i) {
        const Entry& entry = entries[i];
        std::uint32_t crc = 0;
        if (!checksumFile(entry, buffer, crc)) return false;
        work.checksums.push_back(crc);
        std::string header = entryHeader(entry, crc);
        if (!compressAndWrite(compressor, header.data(), header.size(), ZSTD_e_continue)) return false;

        // Most files of an application are small: the checksum's read already holds them.
        if (entry.size <= buffer.size()) {
            if (!compressAndWrite(compressor, buffer.data(), static_cast<std::size_t>(entry.size), ZSTD_e_continue)) {
                return false;
            }
            packing.advance(entry.size);
            continue;
        }
        std::ifstream file(entry.source, std::ios::binary);
        std::uint64_t left = entry.size;
        while (left > 0) {
            auto want = static_cast<std::streamsize>(std::min<std::uint64_t>(left, buffer.size()));
            file.read(buffer.data(), want);
            if (file.gcount() != want) {
                complain(displayPath(entry.source), "changed while packing");
                return false;
            }
            if (!compressAndWrite(compressor, buffer.data(), static_cast<std::size_t>(want), ZSTD_e_continue)) return false;
            left -= static_cast<std::uint64_t>(want);
            packing.advance(static_cast<std::uint64_t>(want));
        }
    }
    if (work.part.endEntry < entries.size()) return compressAndWrite(compressor, nullptr, 0, ZSTD_e_end);
    const char endMarker[kArchiveEndMarkerSize] = {0, 0};
    return compressAndWrite(compressor, endMarker, sizeof endMarker, ZSTD_e_end);
}

// The block's file as the frames are written into it, in order.
struct BlockFile {
    std::FILE* file;
    std::uint64_t written = 0;  // from the block's first byte

    bool write(const void* bytes, std::size_t n) {
        written += n;
        return std::fwrite(bytes, 1, n, file) == n;
    }
};

// The frames one after another on this thread, each written as it is made.
bool compressInTurn(const std::vector<Entry>& entries, const ArchiveLayout& layout, std::vector<FrameWork>& work,
                    const Options& options, BlockFile& block, Packing& packing, std::vector<std::uint64_t>& offsets) {
    FrameSink sink = [&](const char* bytes, std::size_t n) { return block.write(bytes, n); };
    for (std::size_t k = 0; k < work.size(); ++k) {
        offsets[k] = block.written;
        if (!compressFrame(entries, layout, work[k], options, sink, packing)) return false;
    }
    return true;
}

// Compressed frames on their way to the file, in order: the frames' threads add what they make,
// and the writing thread takes each frame's in turn, so that the first frame not yet written
// goes out as it is made and only the frames after it wait in memory.
class FrameQueue {
public:
    explicit FrameQueue(std::size_t frames) : frames_(frames) {}

    void add(std::size_t frame, const char* bytes, std::size_t n) {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_[frame].pieces.emplace_back(bytes, n);
        changed_.notify_all();
    }

    void end(std::size_t frame, bool whole) {
        std::lock_guard<std::mutex> lock(mutex_);
        frames_[frame].ended = true;
        frames_[frame].whole = whole;
        changed_.notify_all();
    }

    // What the frame has made since the last call, after waiting a moment for it (so that the
    // caller can show its progress); false once the frame has ended, with these its last pieces
    // and `whole` telling whether it was made in full.
    bool take(std::size_t frame, std::vector<std::string>& pieces, bool& whole) {
        std::unique_lock<std::mutex> lock(mutex_);
        Frame& waited = frames_[frame];
        changed_.wait_for(lock, std::chrono::milliseconds(250), [&] { return !waited.pieces.empty() || waited.ended; });
        pieces.clear();
        pieces.swap(waited.pieces);
        whole = waited.whole;
        return !waited.ended;
    }

private:
    struct Frame {
        std::vector<std::string> pieces;
        bool ended = false;
        bool whole = false;
    };
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<Frame> frames_;
};

// The frames on up to `running` threads at once, taken in order; this thread writes them.
bool compressSideBySide(const std::vector<Entry>& entries, const ArchiveLayout& layout, std::vector<FrameWork>& work,
                        const Options& options, std::size_t running, BlockFile& block, Packing& packing,
                        ProgressLine& progress, std::vector<std::uint64_t>& offsets) {
    FrameQueue queue(work.size());
    std::atomic<std::size_t> nextFrame{0};
    // Each frame thread owns the frame it takes from nextFrame: its context, its files and its
    // checksums (read by this thread once it has joined); it adds the frame's output to the
    // queue and what it read to packing.bytesRead, and reads packing.stopping. This thread owns
    // the block's file and the progress line.
    auto compressFrames = [&] {
        for (std::size_t k; (k = nextFrame++) < work.size();) {
            FrameSink sink = [&queue, k](const char* bytes, std::size_t n) {
                queue.add(k, bytes, n);
                return true;
            };
            bool whole = compressFrame(entries, layout, work[k], options, sink, packing);
            if (!whole) packing.stopping = true;
            queue.end(k, whole);
        }
    };
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < running; ++i) {
        try {
            threads.emplace_back(compressFrames);
        } catch (const std::system_error&) {
            break;  // those started take every frame
        }
    }
    if (threads.empty()) {
        packing.line = &progress;
        return compressInTurn(entries, layout, work, options, block, packing, offsets);
    }
    bool ok = true;
    std::vector<std::string> pieces;
    for (std::size_t k = 0; k < work.size() && ok; ++k) {
        offsets[k] = block.written;
        bool whole = false;
        for (bool more = true; more && ok;) {
            more = queue.take(k, pieces, whole);
            for (const std::string& piece : pieces) ok = ok && block.write(piece.data(), piece.size());
            progress.show(packing.bytesRead);
        }
        ok = ok && whole;
    }
    if (!ok) packing.stopping = true;
    for (std::thread& thread : threads) thread.join();
    return ok;
}

// How each frame is compressed. A frame that refers to the first's output is compressed by its
// own thread alone: zstd's workers give such a prefix to their first job only, and with
// long-distance matching the library (1.5.4) reads out of bounds there. Every other frame gets
// zstd's workers whenever there are threads, however many frames run at once: the library's
// output is the same for any number of its workers but not for none, so the bytes do not depend
// on how many processors the packing machine has.
std::vector<FrameWork> planFrames(const std::vector<FramePart>& parts, const std::string* prefix, int threads, std::size_t running,
                                  const std::vector<std::uint32_t>& sums) {
    std::vector<FrameWork> work(parts.size());
    for (std::size_t k = 0; k < parts.size(); ++k) {
        bool refers = prefix != nullptr && k > 0;
        work[k].part = parts[k];
        std::uint64_t reach = (refers ? prefix->size() : 0) + parts[k].length;
        work[k].windowLog = parts.size() == 1 ? kWindowLog : frameWindowLog(reach);
        work[k].workers = threads > 0 && !refers ? threads / static_cast<int>(running) : 0;
        work[k].prefix = refers ? prefix : nullptr;
        work[k].sums = parts.size() == 1 ? nullptr : &sums;
    }
    return work;
}

// The index of the entries as they were packed, with the table of their frames when there are
// several.
std::string indexOf(const std::vector<Entry>& entries, const std::vector<std::uint32_t>& sums, const std::vector<FrameWork>& work,
                    const std::vector<std::uint64_t>& offsets) {
    std::string index;
    startIndex(index, entries.size());
    for (std::size_t i = 0; i < entries.size(); ++i) addToIndex(index, entries[i].archiveName, entries[i].size, sums[i]);
    std::vector<IndexFrame> table;
    for (std::size_t k = 0; k < work.size(); ++k) {
        table.push_back(IndexFrame{offsets[k], work[k].part.archiveOffset, static_cast<std::uint32_t>(work[k].part.firstEntry)});
    }
    finishIndex(index, table.data(), static_cast<std::uint32_t>(table.size()));
    return index;
}

// A container's seccomp filter may refuse every new thread (one that answers EPERM for clone3,
// which the C library then does not retry with clone), and zstd's workers would fail the whole
// compression as "not enough memory". One thread tried up front tells.
bool threadsCanBeStarted() {
    try {
        std::thread probe([] {});
        probe.join();
        return true;
    } catch (const std::system_error&) {
        return false;
    }
}

}  // namespace

std::uint32_t defaultFrameCount(std::uint64_t archiveLength) {
    if (archiveLength > kLargestArchiveInDefaultFrames) return 1;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(archiveLength / kDefaultFrameBytes, 1, kMostDefaultFrames));
}

bool writeBlock(const std::vector<Entry>& entries, const fs::path& output, const Options& options, Summary& summary) {
    fs::path temporary = output;
    temporary += ".partial";
    std::FILE* file = openFile(temporary, "wb");
    if (file == nullptr) {
        complain(displayPath(output), std::string("cannot be written: ") + std::strerror(errno));
        return false;
    }
    ArchiveLayout layout = layoutOf(entries);
    std::uint32_t wanted = options.frames > 0 ? static_cast<std::uint32_t>(options.frames) : defaultFrameCount(layout.length);
    std::vector<FramePart> parts = cutIntoFrames(layout, wanted);
    // Every later frame refers to the archive's first bytes.
    bool shares = parts.size() >= 2 && layout.length <= kMostSharedPrefix;
    int threads = options.threads;
    if (threads > 0 && !threadsCanBeStarted()) {
        std::fprintf(stderr, "zorvel-pack: the system refuses new threads here; compressing on this one\n");
        threads = 0;
    }
    std::size_t running = threads > 0 ? std::min<std::size_t>(static_cast<std::size_t>(threads), parts.size()) : 1;
    std::vector<std::uint32_t> sums;
    std::vector<std::vector<FileSlice>> fileParts;
    std::string prefix;
    std::vector<FrameWork> work = planFrames(parts, shares ? &prefix : nullptr, threads, running, sums);

    std::uint64_t contents = 0;
    for (const Entry& entry : entries) contents += entry.size;
    BlockFile block{file};
    unsigned char marker[kSharedPrefixMarkerSize];
    std::uint64_t prefixLength = std::min(kSharedPrefixLength, parts[0].length);
    putSharedPrefixMarker(prefixLength, marker);
    bool ok = block.write(kBlockMagic, kBlockMagicSize) && (!shares || block.write(marker, sizeof marker));
    ok = ok && (parts.size() == 1 || checksumEntries(entries, layout, parts, sums, fileParts));
    std::vector<std::uint64_t> offsets(parts.size());
    {
        ProgressLine progress("packing", contents);
        Packing packing;
        packing.line = &progress;
        if (ok && shares) {
            std::vector<FileSlice> prefixParts;
            FrameSink keep = [&](const char* bytes, std::size_t n) {
                prefix.append(bytes, n);
                return true;
            };
            Packing unseen;
            ok = takeArchiveRange(entries, layout, sums, 0, prefixLength, keep, prefixParts, unseen);
        }
        if (running <= 1) {
            ok = ok && compressInTurn(entries, layout, work, options, block, packing, offsets);
        } else {
            packing.line = nullptr;
            ok = ok && compressSideBySide(entries, layout, work, options, running, block, packing, progress, offsets);
        }
    }
    ok = ok && (parts.size() == 1 || slicesMatch(entries, work, fileParts));
    if (parts.size() == 1) sums = work[0].checksums;
    if (ok) {
        summary.index = indexOf(entries, sums, work, offsets);
        summary.entries = entries.size();
        summary.bytesIn = contents;
        unsigned char tail[kMostBlockTail];
        std::size_t tailLength = blockTailAfter(block.written, tail);
        ok = block.write(tail, tailLength);
        summary.bytesOut = block.written;
    }
    if (std::fclose(file) != 0) ok = false;
    std::error_code error;
    if (!finishOutput(temporary, output, ok, error)) {
        if (ok) complain(displayPath(output), "cannot be written: " + error.message());
        return false;
    }
    return true;
}

namespace {

// The decoder under readArchive: the output of the block's frames, read in turn as one
// archive, handed out in exact byte counts.
class FrameReader {
public:
    // Where a frame starts: in the block, from its first byte, and in the archive.
    struct FrameStart {
        std::uint64_t blockOffset;
        std::uint64_t archiveOffset;
    };

    FrameReader(const char* block, std::size_t length, const std::function<void(std::uint64_t)>& framePosition)
        : decoder_(ZSTD_createDCtx(), ZSTD_freeDCtx), out_(ZSTD_DStreamOutSize()), framePosition_(framePosition) {
        auto* bytes = reinterpret_cast<const unsigned char*>(block);
        std::size_t magic = std::min(length, kBlockMagicSize);
        input_ = ZSTD_inBuffer{block + magic, length - magic, 0};
        prefixLength_ = blockSharedPrefixLength(bytes, length);
        // The shared-prefix marker is no frame of the archive.
        input_.pos = static_cast<std::size_t>(std::min<std::uint64_t>(blockFramesStart(bytes, length), length) - magic);
        frames_.push_back(FrameStart{kBlockMagicSize + input_.pos, 0});
    }

    // The next n bytes of the archive, or false when the frames end or one is damaged.
    bool read(unsigned char* destination, std::size_t n) {
        while (n > 0) {
            if (cursor_ < available_) {
                std::size_t k = std::min(n, available_ - cursor_);
                std::memcpy(destination, out_.data() + cursor_, k);
                destination += k;
                cursor_ += k;
                n -= k;
                continue;
            }
            if (!decodeMore()) return false;
        }
        return true;
    }

    bool readNumber(int width, std::uint64_t& value) {
        unsigned char bytes[8];
        if (!read(bytes, static_cast<std::size_t>(width))) return false;
        value = readLittleEndian(bytes, width);
        return true;
    }

    // After the end marker: true when the frame ends there, with nothing more in it.
    bool endsHere() {
        while (cursor_ == available_) {
            if (frameEnded_) return true;
            if (!decodeMore()) return false;
        }
        return false;
    }

    // Bytes read after the magic, the marker included.
    std::uint64_t position() const { return input_.pos; }
    // Bytes of the archive handed out so far.
    std::uint64_t archivePosition() const { return decoded_ - (available_ - cursor_); }
    const std::vector<FrameStart>& frames() const { return frames_; }
    bool sharesPrefix() const { return prefixLength_ > 0; }
    // What the decoder said of the frame when it could not go on; empty when it ran out of bytes.
    const std::string& decoderError() const { return decoderError_; }
    // Why the frames cannot be read, when the decoder did not say.
    const std::string& problem() const { return problem_; }

private:
    bool decodeMore() {
        if (frameEnded_ && !startNextFrame()) return false;
        ZSTD_outBuffer output{out_.data(), out_.size(), 0};
        std::size_t result = ZSTD_decompressStream(decoder_.get(), &output, &input_);
        if (ZSTD_isError(result)) {
            decoderError_ = ZSTD_getErrorName(result);
            return false;
        }
        if (framePosition_) framePosition_(input_.pos);
        if (!keepPrefix(output.pos)) return false;
        decoded_ += output.pos;
        if (result == 0) frameEnded_ = true;
        if (frameEnded_ && frames_.size() == 1 && prefix_.size() < prefixLength_) {
            problem_ = "the first frame gives " + std::to_string(prefix_.size()) + " bytes, fewer than the " +
                       std::to_string(prefixLength_) + " of the prefix that the frames after it refer to";
            return false;
        }
        if (output.pos == 0 && input_.pos == input_.size && !frameEnded_) return false;
        available_ = output.pos;
        cursor_ = 0;
        return true;
    }

    // After a frame's end: the next one, when a zstd frame follows rather than the padding.
    bool startNextFrame() {
        const auto* next = static_cast<const unsigned char*>(input_.src) + input_.pos;
        if (input_.size - input_.pos < 4 || readLittleEndian(next, 4) != ZSTD_MAGICNUMBER) return false;
        ZSTD_DCtx_reset(decoder_.get(), ZSTD_reset_session_only);
        // A prefix holds for one frame: given again before each.
        std::size_t result = prefixLength_ > 0 ? ZSTD_DCtx_refPrefix(decoder_.get(), prefix_.data(), prefix_.size()) : 0;
        if (ZSTD_isError(result)) {
            decoderError_ = ZSTD_getErrorName(result);
            return false;
        }
        frames_.push_back(FrameStart{kBlockMagicSize + input_.pos, decoded_});
        frameEnded_ = false;
        return true;
    }

    // The archive's first bytes, which every later frame of a block that shares them refers
    // to, kept as the first frame gives them.
    bool keepPrefix(std::size_t n) {
        if (prefixLength_ > kMostSharedPrefix) {
            problem_ = "the prefix that the frames after the first refer to is longer than " +
                       formatBytes(kMostSharedPrefix);
            return false;
        }
        if (frames_.size() > 1 || prefix_.size() == prefixLength_) return true;
        std::size_t kept = static_cast<std::size_t>(std::min<std::uint64_t>(n, prefixLength_ - prefix_.size()));
        prefix_.append(reinterpret_cast<const char*>(out_.data()), kept);
        return true;
    }

    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> decoder_;
    ZSTD_inBuffer input_{};
    std::vector<unsigned char> out_;
    const std::function<void(std::uint64_t)>& framePosition_;
    std::size_t available_ = 0, cursor_ = 0;
    std::uint64_t decoded_ = 0;
    bool frameEnded_ = false;
    std::uint64_t prefixLength_ = 0;  // of the archive's first bytes that later frames refer to
    std::string prefix_;
    std::vector<FrameStart> frames_;
    std::string decoderError_;
    std::string problem_;
};

// The frames as an index's table gives them, each with the entry that holds its first byte.
// False when they make no table (format/archive_index.h): a frame that starts no later in the
// archive than the one before, or after the last entry.
bool tableOfFrames(const std::vector<FrameReader::FrameStart>& starts, const std::vector<std::uint64_t>& entryStarts,
                   std::uint64_t entriesEnd, std::vector<IndexFrame>& table) {
    table.clear();
    for (const FrameReader::FrameStart& start : starts) {
        if (start.archiveOffset >= entriesEnd || (!table.empty() && start.archiveOffset <= table.back().archiveOffset)) {
            return false;
        }
        auto after = std::upper_bound(entryStarts.begin(), entryStarts.end(), start.archiveOffset);
        auto entry = static_cast<std::uint32_t>(after - entryStarts.begin() - 1);
        table.push_back(IndexFrame{start.blockOffset, start.archiveOffset, entry});
    }
    return true;
}

}  // namespace

ArchiveEnd readArchive(const char* block, std::size_t length, const ArchiveVisitor& visitor) {
    FrameReader reader(block, length, visitor.framePosition);
    ArchiveEnd end;
    end.sharesPrefix = reader.sharesPrefix();
    auto damaged = [&](const std::string& where) {
        if (!reader.problem().empty()) {
            end.damage = reader.problem();
        } else if (reader.decoderError().empty()) {
            end.damage = where;
        } else if (reader.frames().size() == 1) {
            end.damage = "the frame cannot be decoded (" + reader.decoderError() + ")";
        } else {
            end.damage = "the frame at byte " + std::to_string(reader.frames().back().blockOffset) +
                         " of the block cannot be decoded (" + reader.decoderError() + ")";
        }
        return end;
    };
    auto stop = [&] {
        end.stopped = true;
        return end;
    };
    std::vector<unsigned char> chunk(kReadChunk);
    std::vector<std::uint64_t> entryStarts;
    std::uint64_t entryStart = 0;
    for (;;) {
        BlockEntry entry{};
        std::uint64_t unit = 0;
        entryStart = reader.archivePosition();
        for (;;) {
            if (!reader.readNumber(2, unit)) return damaged("the archive ends inside a name");
            if (unit == 0) break;
            // A name from a damaged or hostile frame may run on for as long as the frame does:
            // one unit past the most a name may hold is enough to refuse it.
            if (entry.name.size() <= kMostArchiveNameUnits) entry.name += static_cast<char16_t>(unit);
        }
        if (entry.name.empty()) break;
        entryStarts.push_back(entryStart);
        std::uint64_t stored = 0;
        if (!reader.readNumber(kEntrySizeBytes, entry.size) || !reader.readNumber(kEntryChecksumBytes, stored)) {
            return damaged("the archive ends inside an entry header");
        }
        entry.stored = static_cast<std::uint32_t>(stored);
        if (visitor.entryStarts && !visitor.entryStarts(entry)) return stop();
        uLong crc = crc32(0, Z_NULL, 0);
        for (std::uint64_t left = entry.size; left > 0;) {
            std::size_t k = static_cast<std::size_t>(std::min<std::uint64_t>(left, chunk.size()));
            if (!reader.read(chunk.data(), k)) return damaged("the archive ends inside " + shownArchiveName(entry.name));
            crc = crc32(crc, chunk.data(), static_cast<uInt>(k));
            if (visitor.contents && !visitor.contents(chunk.data(), k)) return stop();
            left -= k;
        }
        entry.checksumMatches = storedChecksumOf(static_cast<std::uint32_t>(crc), entry.size) == entry.stored;
        if (visitor.entryEnds && !visitor.entryEnds(entry)) return stop();
    }
    end.frameEndsThere = reader.endsHere();
    end.frameLength = reader.position();
    end.frameCount = reader.frames().size();
    end.framesMakeTable = !entryStarts.empty() && tableOfFrames(reader.frames(), entryStarts, entryStart, end.frames);
    return end;
}

namespace {

// Reads the archive in the frames of the block that lie within its first `length` bytes,
// handing each entry to visit in order; returns how the archive ended.
ArchiveEnd readArchiveEntries(const char* block, std::size_t length, const std::function<void(const BlockEntry&)>& visit) {
    ArchiveVisitor visitor;
    visitor.entryEnds = [&](const BlockEntry& entry) {
        visit(entry);
        return true;
    };
    return readArchive(block, length, visitor);
}

void complainAboutName(const fs::path& blockPath, const std::u16string& name, const char* problem) {
    complain(displayPath(blockPath), "archive name \"" + shownArchiveName(name) + "\" " + problem);
}

}  // namespace

const char* blockFrameProblem(const std::string& block) {
    return ::blockFrameProblem(reinterpret_cast<const unsigned char*>(block.data()), block.size());
}

std::size_t blockBeforeTrailer(const std::string& block) {
    return static_cast<std::size_t>(kBlockMagicSize + blockFrameSpace(block.size()));
}

bool firstEntryOfBlock(const std::string& block, std::string& contents) {
    contents.clear();
    if (blockFrameProblem(block) != nullptr) return false;
    bool whole = false;
    ArchiveVisitor visitor;
    visitor.contents = [&](const unsigned char* piece, std::size_t length) {
        contents.append(reinterpret_cast<const char*>(piece), length);
        return true;
    };
    // The first entry alone: the reading stops once it has ended.
    visitor.entryEnds = [&](const BlockEntry& entry) {
        whole = entry.checksumMatches;
        return false;
    };
    ArchiveEnd end = readArchive(block.data(), blockBeforeTrailer(block), visitor);
    return end.stopped && whole;
}

bool listBlock(const fs::path& blockPath, const std::string& block) {
    auto damaged = [&](const std::string& reason) {
        complain(displayPath(blockPath), "damaged block: " + reason);
        return false;
    };
    if (const char* problem = blockFrameProblem(block)) return damaged(problem);

    std::size_t count = 0;
    std::uint64_t totalBytes = 0;
    std::string mismatch;
    bool namesAreGood = true;
    // Listed as far as the first entry whose contents are wrong; a bad name is listed, and said.
    ArchiveEnd end = readArchiveEntries(block.data(), blockBeforeTrailer(block), [&](const BlockEntry& entry) {
        if (!mismatch.empty()) return;
        if (!entry.checksumMatches) {
            mismatch = "the CRC-32 of " + shownArchiveName(entry.name) + " does not match its contents";
            return;
        }
        if (const char* problem = archiveNameProblem(entry.name.data(), entry.name.size())) {
            complainAboutName(blockPath, entry.name, problem);
            namesAreGood = false;
        }
        std::printf("%s\t%llu\t%08x\n", shownArchiveName(entry.name).c_str(),
                    static_cast<unsigned long long>(entry.size), static_cast<unsigned>(entry.stored));
        ++count;
        totalBytes += entry.size;
    });
    if (!mismatch.empty()) return damaged(mismatch);
    if (!end.damage.empty()) return damaged(end.damage);
    std::printf("total: %zu entries, %llu bytes\n", count, static_cast<unsigned long long>(totalBytes));
    if (end.frameCount > 1) {
        std::printf("frames: %zu, %s\n", end.frameCount,
                    end.sharesPrefix ? "each after the first refers to the first's output" : "each on its own");
    }
    if (!namesAreGood) complain(displayPath(blockPath), "holds names a launcher refuses to unpack");
    return namesAreGood;
}

const char* archiveTreeProblemOf(const std::vector<std::u16string>& names, bool caseless, std::size_t& offender) {
    std::vector<std::string> bytes(names.size());
    std::vector<TreeName> tree(names.size());
    for (std::size_t i = 0; i < names.size(); ++i) {
        for (char16_t unit : names[i]) putNumber(bytes[i], unit, 2);
        tree[i] = TreeName{reinterpret_cast<const unsigned char*>(bytes[i].data()), static_cast<std::uint32_t>(names[i].size())};
    }
    std::vector<std::uint32_t> order(2 * names.size());
    std::uint32_t at = 0;
    const char* problem =
        archiveTreeProblem(tree.data(), static_cast<std::uint32_t>(tree.size()), caseless, order.data(), at);
    offender = at;
    return problem;
}

bool treeIsGood(const std::vector<Entry>& entries, bool caseless) {
    std::vector<std::u16string> names;
    for (const Entry& entry : entries) names.push_back(entry.archiveName);
    std::size_t offender = 0;
    const char* problem = archiveTreeProblemOf(names, caseless, offender);
    if (problem == nullptr) return true;
    complain(displayPath(entries[offender].source), "archive name \"" + shownArchiveName(names[offender]) + "\" " + problem);
    return false;
}

bool blockNamesAreGood(const fs::path& blockPath, bool caseless) {
    std::string block;
    if (!readWholeFile(blockPath, block)) return false;
    if (!hasBlockMagic(reinterpret_cast<const unsigned char*>(block.data()), block.size())) return true;
    bool good = true;
    std::vector<std::u16string> names;
    readArchiveEntries(block.data(), block.size(), [&](const BlockEntry& entry) {
        const char* problem = archiveNameProblem(entry.name.data(), entry.name.size());
        if (good && problem != nullptr) {
            complainAboutName(blockPath, entry.name, problem);
            good = false;
        }
        names.push_back(entry.name);
    });
    if (!good) return false;
    std::size_t offender = 0;
    if (const char* problem = archiveTreeProblemOf(names, caseless, offender)) {
        complainAboutName(blockPath, names[offender], problem);
        return false;
    }
    return true;
}

}  // namespace pack
