// Helpers shared by the unit tests. Files are reached through the platform layer itself, so
// the same helpers serve both targets.
#include "tests/recording_platform.h"

#include <cstdio>
#include <cctype>
#include <cstdlib>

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

std::basic_string<WideChar> makeScratchDirectory(const std::string& name) {
    static int counter = 0;
    WideChar temp[4096];
    os.GetTempPathW(4096, temp);
    std::basic_string<WideChar> path = temp;
    // Process ids repeat under Wine; the clock makes each run's folder its own.
    static const std::string run = [] {
        FileTime now{};
        os.GetSystemTimeAsFileTime(&now);
        return std::to_string(os.GetCurrentProcessId()) + "-" + std::to_string(now.low);
    }();
    path += wide("zorvel-unit-" + run);
    os.CreateDirectoryW(path.c_str(), nullptr);
    path += kPathSeparator;
    path += wide(name + "-" + std::to_string(++counter));
    os.CreateDirectoryW(path.c_str(), nullptr);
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
