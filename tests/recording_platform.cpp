// Helpers shared by the unit tests. Files are reached through the platform layer itself, so
// the same helpers serve both targets.
#include "tests/recording_platform.h"

#include <cstdio>
#include <cctype>
#include <cstdlib>
#include <utility>
#include <vector>

std::string narrow(const WideChar* text) {
    std::string out;
    for (; *text != 0; ++text) {
        if (*text < 0x80) {
            out += static_cast<char>(*text);
        } else {
            char escaped[16];
            std::snprintf(escaped, sizeof escaped, "\\u%04X", static_cast<unsigned>(*text));
            out += escaped;
        }
    }
    return out;
}

std::basic_string<WideChar> wide(const std::string& ascii) {
    std::basic_string<WideChar> out;
    for (char c : ascii) out += static_cast<WideChar>(static_cast<unsigned char>(c));
    return out;
}

std::basic_string<WideChar> native(const std::string& ascii) {
    std::basic_string<WideChar> out = wide(ascii);
    for (WideChar& unit : out) {
        if (unit == '/') unit = kPathSeparator;
    }
    return out;
}

std::string nativeNarrow(const std::string& ascii) { return narrow(native(ascii).c_str()); }

namespace {

// The operations as the system gives them: scratch folders are made and removed for real,
// whatever a test has replaced in the table meanwhile.
const PlatformOperations kSystem = os;

// A real message box waits for a click that no test gives: a test that reaches one without a
// stand-in of its own (a windowed image faked, standard error missing) fails instead of hanging.
int refuseRealMessageBox(Handle, const WideChar* text, const WideChar*, Dword) {
    ADD_FAILURE() << "a real message box was asked for: " << narrow(text);
    return 0;
}
const bool kNoRealMessageBoxes = (os.MessageBoxW = refuseRealMessageBox, true);

// Removes a folder and all below it; links are removed themselves, never followed.
void removeTree(const std::basic_string<WideChar>& folder) {
    FindData entry{};
    Handle find = kSystem.FindFirstFileW((folder + kPathSeparator + WIDE('*')).c_str(), &entry);
    if (find != kInvalidHandle) {
        do {
            std::basic_string<WideChar> name = entry.name;
            if (name == WIDE(".") || name == WIDE("..")) continue;
            std::basic_string<WideChar> path = folder + kPathSeparator + name;
            bool isFolder = (entry.attributes & win::kFileAttributeDirectory) != 0;
            bool isLink = (entry.attributes & win::kFileAttributeReparsePoint) != 0;
            if (isFolder && !isLink) {
                removeTree(path);
            } else if (isFolder) {
                kSystem.RemoveDirectoryW(path.c_str());
            } else {
                kSystem.DeleteFileW(path.c_str());
            }
        } while (kSystem.FindNextFileW(find, &entry));
        kSystem.FindClose(find);
    }
    kSystem.RemoveDirectoryW(folder.c_str());
}

constexpr char kScratchPrefix[] = "zorvel-unit-";

#ifdef _WIN32
// Windows deletes no file that a live process holds, and the launcher holds its build's marker
// for as long as its process lives: a run cannot remove all it made before it ends. So each run
// holds a file in its folder for its whole life, and a later run removes the folders whose
// file no one holds any more.
constexpr char kRunHold[] = ".run";

void holdForTheRun(const std::basic_string<WideChar>& folder) {
    kSystem.CreateDirectoryW(folder.c_str(), nullptr);
    // Never closed: the handle goes with the process.
    kSystem.CreateFileW((folder + kPathSeparator + wide(kRunHold)).c_str(), win::kGenericWrite, 0, nullptr,
                   win::kCreateAlways, 0, nullptr);
}

void removeFoldersOfEndedRuns(const std::basic_string<WideChar>& temp) {
    std::vector<std::basic_string<WideChar>> runs;
    FindData entry{};
    Handle find = kSystem.FindFirstFileW((temp + wide(std::string(kScratchPrefix) + "*")).c_str(), &entry);
    if (find == kInvalidHandle) return;
    do {
        bool isFolder = (entry.attributes & win::kFileAttributeDirectory) != 0;
        bool isLink = (entry.attributes & win::kFileAttributeReparsePoint) != 0;
        if (isFolder && !isLink) runs.push_back(temp + entry.name);
    } while (kSystem.FindNextFileW(find, &entry));
    kSystem.FindClose(find);
    for (const std::basic_string<WideChar>& folder : runs) {
        if (kSystem.DeleteFileW((folder + kPathSeparator + wide(kRunHold)).c_str())) removeTree(folder);
    }
}
#endif

// Every scratch folder of a run lies in one folder, removed when each test ends. A death
// test's child (a new process on Windows, which runs the test again from its start) finds
// that folder in the environment and makes its own folders there, under names of its own;
// only the process that named the folder removes it.
const WideChar kScratchVariable[] = WIDE("ZORVEL_UNIT_SCRATCH");

class ScratchRemover : public ::testing::EmptyTestEventListener {
public:
    explicit ScratchRemover(std::basic_string<WideChar> folder) : folder_(std::move(folder)) {}
    void OnTestEnd(const ::testing::TestInfo&) override { removeTree(folder_); }
    void OnTestProgramEnd(const ::testing::UnitTest&) override { removeTree(folder_); }

private:
    std::basic_string<WideChar> folder_;
};

const std::basic_string<WideChar>& scratchFolder() {
    static const std::basic_string<WideChar> folder = [] {
        WideChar given[4096];
        Dword length = kSystem.GetEnvironmentVariableW(kScratchVariable, given, 4096);
        if (length > 0 && length < 4096) return std::basic_string<WideChar>(given);
        WideChar temp[4096];
        kSystem.GetTempPathW(4096, temp);
#ifdef _WIN32
        removeFoldersOfEndedRuns(temp);
#endif
        // Process ids repeat under Wine; the clock makes each run's folder its own.
        FileTime now{};
        kSystem.GetSystemTimeAsFileTime(&now);
        std::basic_string<WideChar> named =
            temp + wide(kScratchPrefix + std::to_string(kSystem.GetCurrentProcessId()) + "-" + std::to_string(now.low));
        kSystem.SetEnvironmentVariableW(kScratchVariable, named.c_str());
#ifdef _WIN32
        holdForTheRun(named);
#endif
        // Appended from inside the first test that asks: the remover hears that test's end.
        ::testing::UnitTest::GetInstance()->listeners().Append(new ScratchRemover(named));
        return named;
    }();
    return folder;
}

}  // namespace

std::basic_string<WideChar> makeScratchDirectory(const std::string& name) {
    static int counter = 0;
    std::basic_string<WideChar> path = scratchFolder();
    kSystem.CreateDirectoryW(path.c_str(), nullptr);
    path += kPathSeparator;
    path += wide(name + "-" + std::to_string(kSystem.GetCurrentProcessId()) + "-" + std::to_string(++counter));
    kSystem.CreateDirectoryW(path.c_str(), nullptr);
    return path;
}

std::string readWholeFile(const std::basic_string<WideChar>& path) {
    Handle file = os.CreateFileW(path.c_str(), win::kGenericRead, win::kFileShareRead, nullptr,
                                 win::kOpenExisting, 0, nullptr);
    if (file == kInvalidHandle) return "";
    Dword high = 0;
    Dword size = os.GetFileSize(file, &high);
    std::string contents;
    if (size > 0) {
        Handle mapping = os.CreateFileMappingW(file, nullptr, win::kPageReadonly, 0, 0, nullptr);
        const void* view = os.MapViewOfFile(mapping, win::kFileMapRead, 0, 0, 0);
        contents.assign(static_cast<const char*>(view), size);
        os.UnmapViewOfFile(view);
        os.CloseHandle(mapping);
    }
    os.CloseHandle(file);
    return contents;
}

void writeWholeFile(const std::basic_string<WideChar>& path, const std::string& contents) {
    Handle file = os.CreateFileW(path.c_str(), win::kGenericWrite, 0, nullptr, win::kCreateAlways, 0, nullptr);
    ASSERT_NE(file, kInvalidHandle) << narrow(path.c_str());
    Dword written = 0;
    if (!contents.empty()) {
        ASSERT_TRUE(os.WriteFile(file, contents.data(), static_cast<Dword>(contents.size()), &written, nullptr));
    }
    os.CloseHandle(file);
}

std::string literalPattern(const std::string& text) {
    std::string out;
    for (char c : text) {
#ifdef _WIN32
        bool special = std::ispunct(static_cast<unsigned char>(c)) != 0;
#else
        // Only the metacharacters: GNU gives some escaped punctuation (\' \<) meanings.
        bool special = std::string(".[]{}()\\*+?^$|").find(c) != std::string::npos;
#endif
        if (special) out += '\\';
        out += c;
    }
    return out;
}
