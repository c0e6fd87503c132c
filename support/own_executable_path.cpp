// Two caches of the launcher's own path, filled on first use. They differ on purpose: the
// directory may come from a path the system could not give (the child then sees an empty
// folder), while the child's first argument must be a real path.
#include "support/own_executable_path.h"

#include <cstdlib>

#include "support/wide_buffer.h"

namespace {
WideBuffer<4097> OwnExecutablePath;
WideBuffer<4096> ModuleFileName;
WideBuffer<4097> DirectoryPart;
}  // namespace

const WideChar* getOwnExecutablePath() {
    if (OwnExecutablePath.text[0] == 0) {
        os.GetModuleFileNameW(nullptr, OwnExecutablePath.text, OwnExecutablePath.capacity);
    }
    return OwnExecutablePath.text;
}

const WideChar* getDirectoryPart(const WideChar* path) {
    copyWide(DirectoryPart, path);
    WideChar* lastSeparator = nullptr;
    for (WideChar* unit = DirectoryPart.text; *unit != 0; ++unit) {
        if (*unit == kPathSeparator) lastSeparator = unit;
    }
    if (lastSeparator != nullptr) *lastSeparator = 0;
    return DirectoryPart.text;
}

const WideChar* getModuleFileName() {
    if (ModuleFileName.text[0] == 0 &&
        os.GetModuleFileNameW(nullptr, ModuleFileName.text, ModuleFileName.capacity) == 0) {
        std::abort();
    }
    return ModuleFileName.text;
}
