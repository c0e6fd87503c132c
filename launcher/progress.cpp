// Showing that a slow first start is working: when, where, and the status line's text.
#include "launcher/progress.h"

#include <cstdio>
#include <cstdlib>

#include "format/attached_container.h"
#include "support/build_settings.h"
#include "support/environment.h"
#include "support/failure_output.h"
#include "support/wide_buffer.h"

namespace {

// The status line is rewritten at most this often (100-ns units): often enough to look
// alive, rarely enough to cost nothing beside the writing.
constexpr std::uint64_t kRedrawInterval = 1000000;
// Longer product texts are cut so that the line stays on one row of a narrow terminal.
constexpr std::size_t kLineTextUnits = 40;
constexpr double kMebibyte = 1024.0 * 1024.0;

enum class Display { Waiting, Window, StatusLine, Nothing };

struct Progress {
    std::uint64_t total = 0;
    std::uint64_t done = 0;
    std::uint64_t firstWrite = 0;  // 0 until a chunk has been written
    std::uint64_t lastDrawn = 0;
    Display display = Display::Waiting;
    Handle window = nullptr;
    std::size_t lineColumns = 0;  // the longest status line written so far
};

Progress State;

std::uint64_t clockNow() {
    FileTime now{};
    os.GetSystemTimeAsFileTime(&now);
    return (static_cast<std::uint64_t>(now.high) << 32) | now.low;
}

Dword permille() {
    if (State.total == 0) return 0;
    std::uint64_t done = State.done < State.total ? State.done : State.total;
    return static_cast<Dword>(done * 1000 / State.total);
}

// The one place the off switches are read.
bool switchedOff() {
    if ((BuildLaunchOptions & kLaunchOptionNoProgress) != 0) return true;
    WideChar* value = getEnvVar("ZORVEL_ONEFILE_NO_PROGRESS");
    bool off = value != nullptr && !wideEqual(value, WIDE("0"));
    std::free(value);
    return off;
}

// "Preparing <product> <version> for first use", the product and version cut to `units`.
void describeStart(WideBuffer<512>& text, std::size_t units) {
    copyWide(text, WIDE("Preparing "));
    std::size_t room = units;
    for (const WideChar* unit = shownProductName(); *unit != 0 && room > 0; ++unit, --room) appendWideChar(text, *unit);
    if (BuildProductVersion != nullptr && BuildProductVersion[0] != 0 && room > 1) {
        appendWideChar(text, WIDE(' '));
        --room;
        for (const WideChar* unit = BuildProductVersion; *unit != 0 && room > 0; ++unit, --room) {
            appendWideChar(text, *unit);
        }
    }
    appendNarrow(text, " for first use");
}

// Written over the previous line from its first column, padded with spaces to cover a longer
// one.
void drawStatusLine() {
    WideBuffer<512> line;
    describeStart(line, kLineTextUnits);
    char figures[96];
    double doneMebibytes = static_cast<double>(State.done) / kMebibyte;
    if (State.total != 0) {
        std::snprintf(figures, sizeof figures, ": %u%% (%.1f of %.1f MiB)", permille() / 10, doneMebibytes,
                      static_cast<double>(State.total) / kMebibyte);
    } else {
        std::snprintf(figures, sizeof figures, ": %.1f MiB", doneMebibytes);
    }
    appendNarrow(line, figures);
    std::size_t columns = wideLength(line.text);
    for (std::size_t i = columns; i < State.lineColumns; ++i) appendWideChar(line, WIDE(' '));
    if (columns > State.lineColumns) State.lineColumns = columns;
    os.printWideToStderr("\r%ls", line.text);
}

void eraseStatusLine() {
    WideBuffer<512> blank;
    appendWideChar(blank, WIDE('\r'));
    for (std::size_t i = 0; i < State.lineColumns; ++i) appendWideChar(blank, WIDE(' '));
    appendWideChar(blank, WIDE('\r'));
    os.printWideToStderr("%ls", blank.text);
}

void startDisplay(std::uint64_t now) {
    State.display = Display::Nothing;
    if (switchedOff()) return;
    if (os.isWindowedImage()) {
        WideBuffer<512> text;
        describeStart(text, 200);
        State.window = os.openProgressWindow(shownProductName(), text.text, State.total != 0 ? kTrue : kFalse);
        if (State.window == nullptr) return;
        State.display = Display::Window;
        os.setProgressWindowPosition(State.window, permille());
        return;
    }
    Handle standardError = os.GetStdHandle(win::kStdErrorHandle);
    Dword mode = 0;
    if (standardError == nullptr || standardError == kInvalidHandle || !os.GetConsoleMode(standardError, &mode)) {
        return;
    }
    State.display = Display::StatusLine;
    State.lastDrawn = now;
    drawStatusLine();
}

}  // namespace

void beginProgress(std::uint64_t archiveLength) {
    State = Progress{};
    State.total = archiveLength;
    setBeforeFailureMessage(endProgress);
}

void noteUnpackedChunk(std::uint32_t bytes, bool written) {
    State.done += bytes;
    switch (State.display) {
    case Display::Waiting: {
        if (!written) return;
        std::uint64_t now = clockNow();
        // A clock set back while waiting starts the wait again rather than ending it.
        if (State.firstWrite == 0 || now < State.firstWrite) {
            State.firstWrite = now;
            return;
        }
        if (now - State.firstWrite >= kProgressDelay) startDisplay(now);
        return;
    }
    case Display::Window:
        os.setProgressWindowPosition(State.window, permille());
        return;
    case Display::StatusLine: {
        std::uint64_t now = clockNow();
        if (now >= State.lastDrawn && now - State.lastDrawn < kRedrawInterval) return;
        State.lastDrawn = now;
        drawStatusLine();
        return;
    }
    case Display::Nothing:
        return;
    }
}

void endProgress() {
    if (State.display == Display::Window) os.closeProgressWindow(State.window);
    if (State.display == Display::StatusLine) eraseStatusLine();
    State = Progress{};
}
