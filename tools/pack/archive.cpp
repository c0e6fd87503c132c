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
#include <chrono>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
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

struct Compressor {
    ZSTD_CCtx* context;
    std::FILE* output;
    std::vector<char> outputBuffer;
    std::uint64_t written;
};

bool compressAndWrite(Compressor& compressor, const void* data, std::size_t size, ZSTD_EndDirective mode) {
    ZSTD_inBuffer input{data, size, 0};
    for (;;) {
        ZSTD_outBuffer out{compressor.outputBuffer.data(), compressor.outputBuffer.size(), 0};
        std::size_t remaining = ZSTD_compressStream2(compressor.context, &out, &input, mode);
        if (ZSTD_isError(remaining)) {
            std::fprintf(stderr, "zorvel-pack: compression failed: %s\n", ZSTD_getErrorName(remaining));
            return false;
        }
        if (out.pos > 0 && std::fwrite(out.dst, 1, out.pos, compressor.output) != out.pos) return false;
        compressor.written += out.pos;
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

bool packEntries(const std::vector<Entry>& entries, Compressor& compressor, Summary& summary) {
    std::vector<char> buffer(kReadChunk);
    startIndex(summary.index, entries.size());
    std::uint64_t total = 0;
    for (const Entry& entry : entries) total += entry.size;
    ProgressLine progress("packing", total);

    for (const Entry& entry : entries) {
        std::uint32_t crc = 0;
        if (!checksumFile(entry, buffer, crc)) return false;
        addToIndex(summary.index, entry.archiveName, entry.size, crc);
        std::string header(static_cast<std::size_t>(entryHeaderLength(entry.archiveName.size())), '\0');
        putEntryHeader(reinterpret_cast<unsigned char*>(header.data()), entry.archiveName.data(), entry.archiveName.size(),
                       entry.size, crc);
        if (!compressAndWrite(compressor, header.data(), header.size(), ZSTD_e_continue)) return false;

        // Most files of an application are small: the checksum's read already holds them.
        if (entry.size <= buffer.size()) {
            if (!compressAndWrite(compressor, buffer.data(), static_cast<std::size_t>(entry.size), ZSTD_e_continue)) {
                return false;
            }
            summary.bytesIn += entry.size;
            ++summary.entries;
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
            summary.bytesIn += static_cast<std::uint64_t>(want);
            progress.show(summary.bytesIn);
        }
        ++summary.entries;
    }
    finishIndex(summary.index);
    const char endMarker[kArchiveEndMarkerSize] = {0, 0};
    return compressAndWrite(compressor, endMarker, sizeof endMarker, ZSTD_e_end);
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

bool writeBlock(const std::vector<Entry>& entries, const fs::path& output, const Options& options, Summary& summary) {
    fs::path temporary = output;
    temporary += ".partial";
    std::FILE* file = openFile(temporary, "wb");
    if (file == nullptr) {
        complain(displayPath(output), std::string("cannot be written: ") + std::strerror(errno));
        return false;
    }
    std::unique_ptr<ZSTD_CCtx, decltype(&ZSTD_freeCCtx)> context(ZSTD_createCCtx(), ZSTD_freeCCtx);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_compressionLevel, options.level);
    ZSTD_CCtx_setParameter(context.get(), ZSTD_c_windowLog, kWindowLog);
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
    bool workers = options.threads > 0;
    if (workers && !threadsCanBeStarted()) {
        std::fprintf(stderr, "zorvel-pack: the system refuses new threads here; compressing on this one\n");
        workers = false;
    }
    if (workers) ZSTD_CCtx_setParameter(context.get(), ZSTD_c_nbWorkers, options.threads);

    Compressor compressor{context.get(), file, std::vector<char>(ZSTD_CStreamOutSize()), 0};
    bool ok = std::fwrite(kBlockMagic, 1, kBlockMagicSize, file) == kBlockMagicSize &&
              packEntries(entries, compressor, summary);
    if (ok) {
        unsigned char tail[kMostBlockTail];
        std::size_t tailLength = blockTailAfter(kBlockMagicSize + compressor.written, tail);
        ok = std::fwrite(tail, 1, tailLength, file) == tailLength;
        summary.bytesOut = kBlockMagicSize + compressor.written + tailLength;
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

// The decoder under readArchive: the frame's output handed out in exact byte counts.
class FrameReader {
public:
    FrameReader(const char* frame, std::size_t length, const std::function<void(std::uint64_t)>& framePosition)
        : decoder_(ZSTD_createDCtx(), ZSTD_freeDCtx), input_{frame, length, 0}, out_(ZSTD_DStreamOutSize()),
          framePosition_(framePosition) {}

    // The next n bytes of the archive, or false when the frame ends or is damaged.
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

    std::uint64_t position() const { return input_.pos; }
    // What the decoder said of the frame when it could not go on; empty when it ran out of bytes.
    const std::string& decoderError() const { return decoderError_; }

private:
    bool decodeMore() {
        if (frameEnded_) return false;
        ZSTD_outBuffer output{out_.data(), out_.size(), 0};
        std::size_t result = ZSTD_decompressStream(decoder_.get(), &output, &input_);
        if (ZSTD_isError(result)) {
            decoderError_ = ZSTD_getErrorName(result);
            return false;
        }
        if (framePosition_) framePosition_(input_.pos);
        if (result == 0) frameEnded_ = true;
        if (output.pos == 0 && input_.pos == input_.size && !frameEnded_) return false;
        available_ = output.pos;
        cursor_ = 0;
        return true;
    }

    std::unique_ptr<ZSTD_DCtx, decltype(&ZSTD_freeDCtx)> decoder_;
    ZSTD_inBuffer input_;
    std::vector<unsigned char> out_;
    const std::function<void(std::uint64_t)>& framePosition_;
    std::size_t available_ = 0, cursor_ = 0;
    bool frameEnded_ = false;
    std::string decoderError_;
};

}  // namespace

ArchiveEnd readArchive(const char* frame, std::size_t length, const ArchiveVisitor& visitor) {
    FrameReader reader(frame, length, visitor.framePosition);
    ArchiveEnd end;
    auto damaged = [&](const std::string& where) {
        end.damage = reader.decoderError().empty() ? where : "the frame cannot be decoded (" + reader.decoderError() + ")";
        return end;
    };
    auto stop = [&] {
        end.stopped = true;
        return end;
    };
    std::vector<unsigned char> chunk(kReadChunk);
    for (;;) {
        BlockEntry entry{};
        std::uint64_t unit = 0;
        for (;;) {
            if (!reader.readNumber(2, unit)) return damaged("the archive ends inside a name");
            if (unit == 0) break;
            // A name from a damaged or hostile frame may run on for as long as the frame does:
            // one unit past the most a name may hold is enough to refuse it.
            if (entry.name.size() <= kMostArchiveNameUnits) entry.name += static_cast<char16_t>(unit);
        }
        if (entry.name.empty()) break;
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
    return end;
}

namespace {

// Reads the archive in the frame that starts at `frame` and lies within `length` bytes, handing
// each entry to visit in order; returns why the archive is damaged, or an empty text when it
// ends with its end marker.
std::string readArchiveEntries(const char* frame, std::size_t length,
                               const std::function<void(const BlockEntry&)>& visit) {
    ArchiveVisitor visitor;
    visitor.entryEnds = [&](const BlockEntry& entry) {
        visit(entry);
        return true;
    };
    return readArchive(frame, length, visitor).damage;
}

void complainAboutName(const fs::path& blockPath, const std::u16string& name, const char* problem) {
    complain(displayPath(blockPath), "archive name \"" + shownArchiveName(name) + "\" " + problem);
}

}  // namespace

const char* blockFrameProblem(const std::string& block) {
    return ::blockFrameProblem(reinterpret_cast<const unsigned char*>(block.data()), block.size());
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
    ArchiveEnd end = readArchive(block.data() + kBlockMagicSize, blockFrameSpace(block.size()), visitor);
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
    std::string damage = readArchiveEntries(block.data() + kBlockMagicSize, blockFrameSpace(block.size()), [&](const BlockEntry& entry) {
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
    if (!damage.empty()) return damaged(damage);
    std::printf("total: %zu entries, %llu bytes\n", count, static_cast<unsigned long long>(totalBytes));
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
    readArchiveEntries(block.data() + kBlockMagicSize, block.size() - kBlockMagicSize, [&](const BlockEntry& entry) {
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
