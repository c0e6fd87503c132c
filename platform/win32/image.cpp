// The running image on Windows: a section of the loaded module, found through the headers
// that the loader maps at the module's base.
#include "platform/platform.h"

#include <windows.h>

#include <cstring>

const unsigned char* findImageSection(const char* name, std::uint64_t* length) {
    const auto* base = reinterpret_cast<const unsigned char*>(GetModuleHandleW(nullptr));
    if (base == nullptr) return nullptr;
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    if (dos->e_magic != IMAGE_DOS_SIGNATURE) return nullptr;
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS64*>(base + dos->e_lfanew);
    if (nt->Signature != IMAGE_NT_SIGNATURE) return nullptr;
    const IMAGE_SECTION_HEADER* section = IMAGE_FIRST_SECTION(nt);
    std::size_t nameLength = std::strlen(name);
    if (nameLength > IMAGE_SIZEOF_SHORT_NAME) return nullptr;
    for (WORD i = 0; i < nt->FileHeader.NumberOfSections; ++i, ++section) {
        if (std::memcmp(section->Name, name, nameLength) != 0) continue;
        if (nameLength < IMAGE_SIZEOF_SHORT_NAME && section->Name[nameLength] != 0) continue;
        // Bytes past the raw data are zeros the loader added; they are not the section's.
        DWORD size = section->Misc.VirtualSize < section->SizeOfRawData ? section->Misc.VirtualSize
                                                                        : section->SizeOfRawData;
        *length = size;
        return base + section->VirtualAddress;
    }
    return nullptr;
}
