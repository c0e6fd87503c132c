// What the layer learnt of a volume, kept per folder for the rest of the process.
//
// Asking for a folder's volume goes to the mount manager on Wine, a round trip to another
// process for each question, milliseconds a folder, where a listing or an access list takes
// tens of microseconds. A folder that is not a link or junction lies on its parent's volume (a
// volume is mounted on a folder only as a junction), so a folder whose parent was described
// before in this process takes its parent's answer: a tree, or a chain of folders walked from
// the top down, asks once per volume. A folder described before keeps its answer. A parent
// replaced by a link meanwhile would give the old answer; each user says why that is harmless
// for what it keeps.
#pragma once

#include <map>
#include <mutex>
#include <string>

namespace windows {

template <typename Answer>
struct KnownVolumes {
    std::mutex lock;
    std::map<std::wstring, Answer> byFolder;  // the folder without a separator at its end
};

// The folder's path as it is kept: "C:\" and "C:\users\" as "C:" and "C:\users", so that a
// root and the folders below it name their parents alike, and without the `\\?\` form that
// some callers hand on (long_paths.cpp), so that both forms of a path meet.
inline std::wstring volumeKeyOf(std::wstring folder) {
    if (folder.compare(0, 8, L"\\\\?\\UNC\\") == 0) {
        folder = L"\\\\" + folder.substr(8);
    } else if (folder.compare(0, 4, L"\\\\?\\") == 0) {
        folder.erase(0, 4);
    }
    while (!folder.empty() && (folder.back() == L'\\' || folder.back() == L'/')) folder.pop_back();
    return folder;
}

// For a folder that is no link or junction: its own answer or, with fromParent set, its
// parent's, which it keeps from then on.
template <typename Answer>
bool knownVolumeOf(KnownVolumes<Answer>& known, const std::wstring& plainFolder, Answer* answer,
                   bool* fromParent = nullptr) {
    std::wstring key = volumeKeyOf(plainFolder);
    std::lock_guard<std::mutex> hold(known.lock);
    auto found = known.byFolder.find(key);
    bool parents = found == known.byFolder.end();
    if (parents) {
        std::size_t separator = key.find_last_of(L"\\/");
        if (separator == std::wstring::npos) return false;
        found = known.byFolder.find(key.substr(0, separator));
    }
    if (found == known.byFolder.end()) return false;
    *answer = found->second;
    if (fromParent != nullptr) *fromParent = parents;
    known.byFolder[key] = *answer;
    return true;
}

template <typename Answer>
void rememberVolume(KnownVolumes<Answer>& known, const std::wstring& folder, const Answer& answer) {
    std::lock_guard<std::mutex> hold(known.lock);
    known.byFolder[volumeKeyOf(folder)] = answer;
}

}  // namespace windows
