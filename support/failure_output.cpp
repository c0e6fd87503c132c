// The launcher's failure output and its end.
#include "support/failure_output.h"

#include <cstdio>
#include <cstdlib>

#include "support/wide_buffer.h"

namespace {
void (*BeforeFailureMessage)() = nullptr;

Handle UnfinishedFile = nullptr;
const WideChar* UnfinishedPath = nullptr;

void prepareForFailureMessage() {
    if (BeforeFailureMessage != nullptr) BeforeFailureMessage();
}
}  // namespace

void setBeforeFailureMessage(void (*hook)()) { BeforeFailureMessage = hook; }

void printSystemError(const char* message, Dword code) {
    prepareForFailureMessage();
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
    prepareForFailureMessage();
    std::puts(message);
    exitAfterFailure();
}

void exitWithReason(const char* message, const WideChar* reason) {
    prepareForFailureMessage();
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
    prepareForFailureMessage();
    os.printWideToStderr("Error, failed to open '%ls' for writing.\n", path);
    exitAfterFailure();
}
