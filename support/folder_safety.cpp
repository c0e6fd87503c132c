// The target folder's chain of folders, examined from the top down through the platform's
// description of who may change each.
#include "support/folder_safety.h"

#include "support/own_executable_path.h"
#include "support/system_reason.h"
#include "support/wide_buffer.h"

namespace {

constexpr Dword kChangesEntries = win::kFileDeleteChild | win::kDelete | win::kWriteDac | win::kWriteOwner |
                                  win::kGenericWrite | win::kGenericAll;
constexpr Dword kAddsEntries = win::kFileAddFile | win::kFileAddSubdirectory;

WideBuffer<4096> Prefix;

bool isSeparator(WideChar unit) { return unit == kPathSeparator; }

// Index of the first separator after the path's root, whose folders are examined from there:
// "/" on Linux; "C:\" or "\\server\share\" on Windows, also in the `\\?\` form: "\\?\C:\",
// "\\?\UNC\server\share\" (and a volume's name, "\\?\Volume{...}\").
std::size_t endOfRoot(const WideChar* path) {
    if (!kHasDriveDesignators) return 0;
    if (isSeparator(path[0]) && isSeparator(path[1]) && (path[2] == WIDE('?') || path[2] == WIDE('.')) &&
        isSeparator(path[3])) {
        const WideChar* rest = path + 4;
        if (rest[0] != 0 && rest[1] == WIDE(':')) return 6;
        auto upper = [](WideChar unit) { return unit >= WIDE('a') && unit <= WIDE('z') ? unit - 32 : unit; };
        bool unc = upper(rest[0]) == WIDE('U') && upper(rest[1]) == WIDE('N') && upper(rest[2]) == WIDE('C') &&
                   isSeparator(rest[3]);
        std::size_t i = unc ? 8 : 4;
        for (int separators = 0; path[i] != 0; ++i) {
            if (isSeparator(path[i]) && ++separators == (unc ? 2 : 1)) return i;
        }
        return i;
    }
    if (isSeparator(path[0]) && isSeparator(path[1])) {
        std::size_t i = 2;
        for (int separators = 0; path[i] != 0; ++i) {
            if (isSeparator(path[i]) && ++separators == 2) return i;
        }
        return i;
    }
    return path[0] != 0 && path[1] == WIDE(':') ? 2 : 0;
}

FolderChainVerdict examineOne(std::size_t length, bool isTarget) {
    WideChar kept = Prefix.text[length];
    Prefix.text[length] = 0;
    FolderSecurity security{};
    bool described = os.getFolderSecurity(Prefix.text, &security) != 0;
    Dword error = described ? 0 : os.GetLastError();
    Prefix.text[length] = kept;
    if (!described) {
        if (error == win::kErrorFileNotFound || error == win::kErrorPathNotFound) {
            return {FolderChain::Missing, FolderRefusal::None, length, 0};
        }
        return {FolderChain::Shared, FolderRefusal::NotExamined, length, error};
    }
    FolderRefusal refusal = judgeFolder(security, isTarget);
    return {refusal == FolderRefusal::None ? FolderChain::Private : FolderChain::Shared, refusal, length, 0};
}

// The launcher's own file is described like a folder, for the volume it lies on.
bool liesOnLaunchersVolume(const FolderSecurity& security) {
    FolderSecurity launcher{};
    if (!os.getFolderSecurity(getOwnExecutablePath(), &launcher)) return false;
    return launcher.volume[0] != 0 && wideEqual(launcher.volume, security.volume);
}

}  // namespace

FolderRefusal judgeFolder(const FolderSecurity& security, bool isTarget) {
    if (security.hasNoSecurity) {
        if (!liesOnLaunchersVolume(security)) return FolderRefusal::NoSecurityAway;
        // A link's own security is still given, and says who may point it elsewhere.
        if (!security.isLink) return FolderRefusal::None;
    }
    if (security.owner == kPrincipalOther) return FolderRefusal::ChangeableByOthers;
    Dword forbidden = kChangesEntries | (isTarget ? kAddsEntries : 0);
    // A link to a root can still be deleted or pointed elsewhere.
    if (security.isVolumeRoot && !security.isLink) forbidden &= ~win::kDelete;
    for (Dword i = 0; i < security.entryCount; ++i) {
        const FolderAccessEntry& entry = security.entries[i];
        if (entry.principal == kPrincipalOther && (entry.rights & forbidden) != 0) {
            return FolderRefusal::ChangeableByOthers;
        }
    }
    return FolderRefusal::None;
}

bool folderIsPrivate(const FolderSecurity& security, bool isTarget) {
    return judgeFolder(security, isTarget) == FolderRefusal::None;
}

FolderChainVerdict examineFolderChain(const WideChar* path) {
    copyWide(Prefix, path);
    std::size_t length = wideLength(Prefix.text);
    // The root with its separator ("/", "C:\"), then each folder below it without one: "C:"
    // alone would name the drive's current folder.
    std::size_t root = endOfRoot(Prefix.text);
    std::size_t rootLength = root + 1 < length ? root + 1 : length;
    while (length > rootLength && isSeparator(Prefix.text[length - 1])) --length;
    Prefix.text[length] = 0;
    std::size_t next = rootLength;
    FolderChainVerdict verdict = examineOne(next, next == length);
    while (verdict.chain == FolderChain::Private && next < length) {
        ++next;
        while (next < length && !isSeparator(Prefix.text[next])) ++next;
        verdict = examineOne(next, next == length);
    }
    return verdict;
}

const WideChar* folderRefusalLine(const WideChar* path, const FolderChainVerdict& verdict) {
    static WideBuffer<8192> line;
    copyWide(line, WIDE("The folder '"));
    for (std::size_t i = 0; i < verdict.folderLength && path[i] != 0; ++i) appendWideChar(line, path[i]);
    appendNarrow(line, "' ");
    switch (verdict.refusal) {
        case FolderRefusal::NoSecurityAway:
            appendNarrow(line, "is on a file system without security, away from the launcher");
            break;
        case FolderRefusal::NotExamined:
            // The system's text ends a sentence of its own.
            appendNarrow(line, "could not be examined (");
            appendSystemReason(line.text, line.capacity, verdict.error);
            appendNarrow(line, ")");
            return line.text;
        default:
            appendNarrow(line, "can be changed by other users");
            break;
    }
    appendNarrow(line, ".");
    return line.text;
}
