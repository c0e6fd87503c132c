// The running image on Linux: a section of /proc/self/exe, found through the file's section
// headers and mapped read-only in place (the loader maps only segments, and the packer's
// section lies outside them).
#include "platform/platform.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <vector>

namespace {

bool readAt(int fd, void* destination, std::size_t size, std::uint64_t offset) {
    auto* out = static_cast<unsigned char*>(destination);
    while (size > 0) {
        ssize_t got = pread(fd, out, size, static_cast<off_t>(offset));
        if (got <= 0) return false;
        out += got;
        size -= static_cast<std::size_t>(got);
        offset += static_cast<std::uint64_t>(got);
    }
    return true;
}

const unsigned char* mapSection(int fd, const char* name, std::uint64_t* length) {
    Elf64_Ehdr header;
    if (!readAt(fd, &header, sizeof header, 0)) return nullptr;
    if (std::memcmp(header.e_ident, ELFMAG, SELFMAG) != 0 || header.e_ident[EI_CLASS] != ELFCLASS64) return nullptr;
    if (header.e_shentsize != sizeof(Elf64_Shdr) || header.e_shstrndx >= header.e_shnum) return nullptr;
    std::vector<Elf64_Shdr> sections(header.e_shnum);
    if (!readAt(fd, sections.data(), sections.size() * sizeof(Elf64_Shdr), header.e_shoff)) return nullptr;
    const Elf64_Shdr& names = sections[header.e_shstrndx];
    if (names.sh_size > (1u << 20)) return nullptr;
    std::vector<char> nameTable(names.sh_size + 1, '\0');
    if (!readAt(fd, nameTable.data(), names.sh_size, names.sh_offset)) return nullptr;
    for (const Elf64_Shdr& section : sections) {
        if (section.sh_name >= names.sh_size || std::strcmp(nameTable.data() + section.sh_name, name) != 0) continue;
        if (section.sh_type == SHT_NOBITS || section.sh_size == 0) return nullptr;
        // A mapping past the file's end would fault on first touch instead of failing here.
        struct stat status{};
        if (fstat(fd, &status) != 0 || section.sh_offset > static_cast<std::uint64_t>(status.st_size) ||
            section.sh_size > static_cast<std::uint64_t>(status.st_size) - section.sh_offset) {
            return nullptr;
        }
        std::uint64_t page = static_cast<std::uint64_t>(sysconf(_SC_PAGESIZE));
        std::uint64_t start = section.sh_offset & ~(page - 1);
        std::uint64_t lead = section.sh_offset - start;
        void* view = mmap(nullptr, lead + section.sh_size, PROT_READ, MAP_PRIVATE, fd, static_cast<off_t>(start));
        if (view == MAP_FAILED) return nullptr;
        // Pages are read as they are touched, without the device's readahead (often
        // megabytes): a start that finds its files in place reads the directory and the
        // index, not the block behind them. Reading the block asks for readahead again.
        madvise(view, lead + section.sh_size, MADV_RANDOM);
        *length = section.sh_size;
        return static_cast<const unsigned char*>(view) + lead;
    }
    return nullptr;
}

}  // namespace

const unsigned char* findImageSection(const char* name, std::uint64_t* length) {
    int fd = open("/proc/self/exe", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return nullptr;
    // The mapping outlives the descriptor.
    const unsigned char* section = mapSection(fd, name, length);
    close(fd);
    return section;
}
