// Bounded UTF-16 strings, environment variables and failure output.
#include "support/wide_buffer.h"

#include <cstdio>
#include <cstdlib>

#include "support/progress.h"

namespace {
constexpr std::size_t kNameCapacity = 40;
constexpr std::size_t kValueCapacity = 32768;
constexpr std::size_t kNumberCapacity = 128;

Handle UnfinishedFile = nullptr;
const WideChar* UnfinishedPath = nullptr;
}  // namespace

std::size_t wideLength(const WideChar* text) {
    std::size_t length = 0;
    while (text[length] != 0) ++length;
    return length;
}

void appendWideChar(WideChar* buffer, std::size_t capacity, WideChar unit) {
    std::size_t length = wideLength(buffer);
    if (length + 1 > capacity - 1) std::abort();
    buffer[length] = unit;
    buffer[length + 1] = 0;
}

void appendWide(WideChar* buffer, std::size_t capacity, const WideChar* source) {
    if (source == nullptr) std::abort();
    std::size_t length = wideLength(buffer);
    for (; *source != 0; ++source, ++length) {
        if (length + 1 > capacity - 1) std::abort();
        buffer[length] = *source;
    }
    buffer[length] = 0;
}

void copyWide(WideChar* buffer, std::size_t capacity, const WideChar* source) {
    buffer[0] = 0;
    appendWide(buffer, capacity, source);
}

void appendNarrow(WideChar* buffer, std::size_t capacity, const char* source) {
    // Byte by byte, so that no sequence of bytes can combine into one unit.
    for (; *source != 0; ++source) {
        const char single[2] = {*source, 0};
        WideChar unit[2] = {};
        if (os.mbstowcs(unit, single, 2) != 1) std::abort();
        appendWideChar(buffer, capacity, unit[0]);
    }
}

static void widenName(WideBuffer<kNameCapacity>& wideName, const char* name) {
    appendNarrow(wideName, name);
}

WideChar* getEnvVar(const char* name) {
    WideBuffer<kNameCapacity> wideName;
    widenName(wideName, name);
    static WideBuffer<kValueCapacity> value;
    value.text[0] = 0;
    Dword length = os.GetEnvironmentVariableW(wideName.text, value.text, kValueCapacity);
    if (length == 0 || length >= kValueCapacity) return nullptr;
    return os.wcsdup(value.text);
}

Bool setEnvVar(const char* name, const WideChar* value) {
    WideBuffer<kNameCapacity> wideName;
    widenName(wideName, name);
    return os.SetEnvironmentVariableW(wideName.text, value);
}

Bool unsetEnvVar(const char* name) {
    WideBuffer<kNameCapacity> wideName;
    widenName(wideName, name);
    return os.SetEnvironmentVariableW(wideName.text, nullptr);
}

Bool setEnvVarNumber(const char* name, std::uint32_t number) {
    char digits[kNumberCapacity];
    std::snprintf(digits, sizeof digits, "%ld", static_cast<long>(static_cast<std::int32_t>(number)));
    WideBuffer<kNumberCapacity> text;
    appendNarrow(text, digits);
    WideBuffer<kNameCapacity> wideName;
    widenName(wideName, name);
    return os.SetEnvironmentVariableW(wideName.text, text.text);
}

void printSystemError(const char* message, Dword code) {
    endProgress();
    char* text = nullptr;
    Dword length = os.FormatMessageA(
        win::kFormatMessageAllocateBuffer | win::kFormatMessageIgnoreInserts |
            win::kFormatMessageFromSystem,
        nullptr, code, win::kLanguageEnglishUs, reinterpret_cast<char*>(&text), 0, nullptr);
    if (length > 0 && text != nullptr) {
        for (Dword i = length; i > 0 && (text[i - 1] == '\r' || text[i - 1] == '\n'); --i) {
            text[i - 1] = 0;
        }
    } else {
        text = const_cast<char*>("unknown error");
    }
    std::fprintf(stderr, "%s ([Error %ld] %s)\n", message,
                 static_cast<long>(static_cast<std::int32_t>(code)), text);
    // The system's text is not released: every caller ends the process right after.
}

void failSpecExpansion(const WideChar* spec) {
    os.printWideToStderr("Error, couldn't runtime expand spec '%ls'.\n", spec);
    std::abort();
}

void setUnfinishedFile(Handle file, const WideChar* path) {
    UnfinishedFile = file;
    UnfinishedPath = path;
}

// Windows deletes no file that is still open without delete sharing: closed first. The
// record is taken before it is acted on, so that the file is closed once whatever runs
// during exit().
void exitAfterFailure() {
    Handle file = UnfinishedFile;
    const WideChar* path = UnfinishedPath;
    setUnfinishedFile(nullptr, nullptr);
    if (path != nullptr) {
        if (file != nullptr) os.CloseHandle(file);
        os.DeleteFileW(path);
    }
    std::exit(2);
}

void exitWithMessage(const char* message) {
    endProgress();
    std::puts(message);
    exitAfterFailure();
}

void exitWithReason(const char* message, const WideChar* reason) {
    endProgress();
    static WideBuffer<8192> line;
    copyWide(line, WIDE(""));
    appendNarrow(line, message);
    appendNarrow(line, " (");
    appendWide(line, reason);
    appendNarrow(line, ")");
    os.printWideToStderr("%ls\n", line.text);
    exitAfterFailure();
}

void exitWithOpenFailure(const WideChar* path) {
    endProgress();
    os.printWideToStderr("Error, failed to open '%ls' for writing.\n", path);
    exitAfterFailure();
}

bool wideEqual(const WideChar* left, const WideChar* right) {
    while (*left != 0 && *left == *right) {
        ++left;
        ++right;
    }
    return *left == *right;
}
