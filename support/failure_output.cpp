// The launcher's failure output and its end.
//
// Every line goes out through showFailureLine, the one place that knows where a user can see
// it: a console takes UTF-16 (a path such as C:\Users\José\... stays intact, whatever the
// console's code page); a file or pipe takes bytes, as scripts have always read them (ASCII
// as it is, the rest in UTF-8); a windowed launcher that was given nowhere to write (started
// from Explorer or a shortcut) shows the line in a message box titled with the product's name.
#include "support/failure_output.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/utf8.h"
#include "support/build_settings.h"
#include "support/wide_buffer.h"

namespace {
void (*BeforeFailureMessage)() = nullptr;

Handle UnfinishedFile = nullptr;
const WideChar* UnfinishedPath = nullptr;

// Long enough for a message, a path of 4096 units and a system text.
WideBuffer<16384> FailureLine;

enum class Stream { Output, Error };

// Runs first in each failure output, before the system is even asked for its reason.
void prepareForFailureMessage() {
    if (BeforeFailureMessage != nullptr) BeforeFailureMessage();
}

// A handle the process was given and the system knows. A windowed program started without
// handles has null ones; a handle closed before the start, or one of a console that is gone,
// is unknown to the system.
bool canTakeLine(Handle stream) {
    return stream != nullptr && stream != kInvalidHandle && os.GetFileType(stream) != win::kFileTypeUnknown;
}

// The line as a text-mode stream of the C runtime writes it: a line feed after it, which a
// Windows runtime turns into a carriage return and a line feed.
void writeBytes(Stream stream, const WideChar* line) {
    std::string bytes;
    utf8::fromUtf16(reinterpret_cast<const char16_t*>(line), wideLength(line), bytes, utf8::LoneSurrogates::Encode);
    bytes += '\n';
    std::fputs(bytes.c_str(), stream == Stream::Output ? stdout : stderr);
    std::fflush(stream == Stream::Output ? stdout : stderr);
}

bool writeToConsole(Handle console, const WideChar* line) {
    static WideBuffer<16386> withLineEnd;
    copyWide(withLineEnd, line);
    appendNarrow(withLineEnd, "\r\n");
    Dword units = static_cast<Dword>(wideLength(withLineEnd.text));
    Dword written = 0;
    return os.WriteConsoleW(console, withLineEnd.text, units, &written, nullptr) != 0;
}

// One line, without its line end, where the user can see it. The caller has removed
// whatever the launcher shows meanwhile (prepareForFailureMessage), so that a box never opens
// beside the progress display.
void showFailureLine(Stream stream, const WideChar* line) {
    Handle handle = os.GetStdHandle(stream == Stream::Output ? win::kStdOutputHandle : win::kStdErrorHandle);
    if (!canTakeLine(handle)) {
        // A console launcher without the handle has nowhere to show anything: it always had
        // one when a user started it.
        if (os.isWindowedImage()) {
            os.MessageBoxW(nullptr, line, shownProductName(), win::kMbOk | win::kMbIconError | win::kMbSetForeground);
        }
        return;
    }
    Dword mode = 0;
    if (os.GetConsoleMode(handle, &mode) && writeToConsole(handle, line)) return;
    writeBytes(stream, line);
}

}  // namespace

void setBeforeFailureMessage(void (*hook)()) { BeforeFailureMessage = hook; }

const WideChar* shownProductName() {
    return BuildProduct != nullptr && BuildProduct[0] != 0 ? BuildProduct : WIDE("the application");
}

void printSystemError(const char* message, Dword code) {
    prepareForFailureMessage();
    copyWide(FailureLine, WIDE(""));
    appendNarrow(FailureLine, message);
    appendNarrow(FailureLine, " (");
    appendSystemReason(FailureLine.text, FailureLine.capacity, code);
    appendNarrow(FailureLine, ")");
    showFailureLine(Stream::Error, FailureLine.text);
}

void printFailureLine(const WideChar* line) {
    prepareForFailureMessage();
    showFailureLine(Stream::Error, line);
}

void failSpecExpansion(const WideChar* spec) {
    prepareForFailureMessage();
    copyWide(FailureLine, WIDE("Error, couldn't runtime expand spec '"));
    appendWide(FailureLine, spec);
    appendNarrow(FailureLine, "'.");
    showFailureLine(Stream::Error, FailureLine.text);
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
    copyWide(FailureLine, WIDE(""));
    appendNarrow(FailureLine, message);
    showFailureLine(Stream::Output, FailureLine.text);
    exitAfterFailure();
}

void exitWithReason(const char* message, const WideChar* reason) {
    prepareForFailureMessage();
    copyWide(FailureLine, WIDE(""));
    appendNarrow(FailureLine, message);
    appendNarrow(FailureLine, " (");
    appendWide(FailureLine, reason);
    appendNarrow(FailureLine, ")");
    showFailureLine(Stream::Error, FailureLine.text);
    exitAfterFailure();
}

void exitWithOpenFailure(const WideChar* path, const WideChar* explanation) {
    prepareForFailureMessage();
    copyWide(FailureLine, WIDE("Error, failed to open '"));
    appendWide(FailureLine, path);
    appendNarrow(FailureLine, "' for writing.");
    showFailureLine(Stream::Error, FailureLine.text);
    // A line of its own, so that the message above stays what scripts match.
    if (explanation != nullptr) showFailureLine(Stream::Error, explanation);
    exitAfterFailure();
}
