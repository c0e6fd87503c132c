// Directory creation with the process-wide CreatedDirectoryRegistry. Entry 0 is the user's
// home folder, when there is one; matching is exact, unit for unit.
#include "support/directory_creation.h"

#include "support/failure_output.h"
#include "support/spec_expansion.h"
#include "support/wide_buffer.h"

namespace {

constexpr int kRegistryCapacity = 1024;
constexpr std::size_t kPathCapacity = 4096;

struct CreatedDirectoryRegistry {
    WideChar* entries[kRegistryCapacity];
    int count;
    bool seeded;
} Registry;

// A copy that cannot be allocated is simply not recorded; the directory still exists.
void remember(const WideChar* path) {
    if (Registry.count >= kRegistryCapacity) return;
    WideChar* copy = os.wcsdup(path);
    if (copy != nullptr) Registry.entries[Registry.count++] = copy;
}

// The home folder counts as existing: a walk up from below it stops there, without asking
// the system, even where the folder itself could not be made. An account without a home
// has no such stop, and a target elsewhere (below {TEMP}) needs none.
void seedWithHomeFolder() {
    static const WideChar kHomeSpec[] = WIDE("{HOME}");
    Registry.seeded = true;
    WideBuffer<kPathCapacity> home;
    if (expandSpec(home.text, kHomeSpec, home.capacity)) remember(home.text);
}

bool isKnown(const WideChar* path) {
    for (int i = 0; i < Registry.count; ++i) {
        if (wideEqual(Registry.entries[i], path)) return true;
    }
    return false;
}

bool isDriveDesignator(const WideChar* path) {
    return kHasDriveDesignators && path[0] != 0 && path[1] == WIDE(':') && path[2] == 0;
}

enum class Made { Failed, AlreadyThere, Now };

Made makeDirectory(const WideChar* path) {
    if (!Registry.seeded) seedWithHomeFolder();
    if (isKnown(path)) return Made::AlreadyThere;
    if (isDriveDesignator(path)) return Made::AlreadyThere;
    // A folder others could change is no place to unpack into: without private security
    // there is no folder.
    void* security = os.getPrivateFolderSecurity();
    if (security == nullptr) return Made::Failed;
    Made made = Made::Now;
    if (!os.CreateDirectoryW(path, security)) {
        if (os.GetLastError() != win::kErrorAlreadyExists) return Made::Failed;
        made = Made::AlreadyThere;
    }
    remember(path);
    return made;
}

}  // namespace

bool createDirectory(const WideChar* path) { return makeDirectory(path) != Made::Failed; }

// As for a file's parents: the folders above are made only when the first try fails.
bool createNewDirectory(const WideChar* path) {
    Made made = makeDirectory(path);
    if (made == Made::Failed) {
        createParentDirectories(path);
        made = makeDirectory(path);
    }
    return made == Made::Now;
}

void createParentDirectories(const WideChar* filePath) {
    WideBuffer<kPathCapacity> parent;
    copyWide(parent, filePath);
    std::size_t length = wideLength(parent.text);
    // The first unit is never a parent's end: "\name" has no parent to make.
    std::size_t cut = length;
    while (cut > 1 && parent.text[cut - 1] != kPathSeparator) --cut;
    if (cut <= 1) return;
    parent.text[cut - 1] = 0;

    if (createDirectory(parent.text)) return;
    createParentDirectories(parent.text);
    createDirectory(parent.text);
}

int createdDirectoryCount() { return Registry.count; }
const WideChar* createdDirectoryAt(int index) { return Registry.entries[index]; }

void forgetCreatedDirectories() {
    Registry.count = 0;
    Registry.seeded = false;
}
