// The floor: the least work any launcher of this design must do at a start, with the same
// zstd frame. Decode the archive and
//   decode BLOCK        do nothing else;
//   check BLOCK DIR     also CRC-32 the files already in DIR (read through a mapping);
//   write BLOCK DIR     also write every file into the empty DIR in 32 KiB chunks.
// No bounded strings, no checks, no child: what is left when all of that is taken away.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <libdeflate.h>
#define ZSTD_STATIC_LINKING_ONLY
#include <zstd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <set>
#include <string>

namespace {

// The decoder's window on huge pages, as the launcher has it: the floor may not be slower
// than the launcher for lack of a trick the launcher uses.
void* allocate(void*, std::size_t size) {
    auto* block = static_cast<std::size_t*>(
        mmap(nullptr, size + 16, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
    if (size >= (2u << 20)) madvise(block, size + 16, MADV_HUGEPAGE);
    block[0] = size + 16;
    return block + 2;
}
void release(void*, void* address) {
    if (address != nullptr) munmap(static_cast<std::size_t*>(address) - 2, static_cast<std::size_t*>(address)[-2]);
}

struct Stream {
    ZSTD_DCtx* decoder = ZSTD_createDCtx_advanced(ZSTD_customMem{allocate, release, nullptr});
    ZSTD_inBuffer input{};
    unsigned char buffer[131072];
    std::size_t available = 0, cursor = 0;

    void read(void* destination, std::size_t n) {
        auto* out = static_cast<unsigned char*>(destination);
        while (n > 0) {
            if (cursor == available) {
                ZSTD_outBuffer output{buffer, sizeof buffer, 0};
                if (ZSTD_isError(ZSTD_decompressStream(decoder, &output, &input))) std::exit(3);
                available = output.pos;
                cursor = 0;
                continue;
            }
            std::size_t k = std::min(n, available - cursor);
            std::memcpy(out, buffer + cursor, k);
            cursor += k;
            out += k;
            n -= k;
        }
    }
};

std::uint32_t checksum(const std::string& path) {
    int fd = open(path.c_str(), O_RDONLY);
    if (fd < 0) return 0;
    struct stat status{};
    fstat(fd, &status);
    std::uint32_t crc = 0;
    if (status.st_size > 0) {
        void* view = mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_SHARED | MAP_POPULATE, fd, 0);
        crc = libdeflate_crc32(0, view, static_cast<std::size_t>(status.st_size));
        munmap(view, static_cast<std::size_t>(status.st_size));
    }
    close(fd);
    return crc;
}

void makeParents(const std::string& path, std::set<std::string>& made) {
    for (std::size_t at = path.find('/', 1); at != std::string::npos; at = path.find('/', at + 1)) {
        std::string parent = path.substr(0, at);
        if (made.insert(parent).second) mkdir(parent.c_str(), 0777);
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) return 2;
    std::string mode = argv[1];
    std::string directory = argc > 3 ? argv[3] : "";
    int fd = open(argv[2], O_RDONLY);
    struct stat status{};
    fstat(fd, &status);
    auto* block = static_cast<unsigned char*>(
        mmap(nullptr, static_cast<std::size_t>(status.st_size), PROT_READ, MAP_PRIVATE, fd, 0));
    Stream stream;
    stream.input = {block + 3, static_cast<std::size_t>(status.st_size) - 3, 0};
    std::set<std::string> made{directory};
    static unsigned char chunk[32768];
    for (;;) {
        std::string name;
        for (;;) {
            unsigned char unit[2];
            stream.read(unit, 2);
            if (unit[0] == 0 && unit[1] == 0) break;
            name += unit[0] == '\\' ? '/' : static_cast<char>(unit[0]);  // the trees' names are ASCII
        }
        if (name.empty()) return 0;
        std::uint64_t size = 0;
        std::uint32_t stored = 0;
        stream.read(&size, 8);
        stream.read(&stored, 4);
        std::string path = directory + "/" + name;
        int out = -1;
        if (mode == "check") checksum(path);
        if (mode == "write") {
            makeParents(path, made);
            out = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0777);
        }
        for (std::uint64_t left = size; left > 0;) {
            std::size_t k = left < sizeof chunk ? static_cast<std::size_t>(left) : sizeof chunk;
            stream.read(chunk, k);
            if (out >= 0 && write(out, chunk, k) != static_cast<ssize_t>(k)) return 4;
            left -= k;
        }
        if (out >= 0) close(out);
    }
}
