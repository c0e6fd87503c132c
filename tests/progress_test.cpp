// When a start shows that it is working, and what it shows: the clock, the window and the
// terminal are stand-ins that record what the launcher asks of them.
#include "launcher/progress.h"

#include <string>
#include <vector>

#include "format/attached_container.h"
#include "launcher/archive_unpacker.h"
#include "launcher/payload_stream.h"
#include "support/build_settings.h"
#include "support/directory_creation.h"
#include "support/environment.h"
#include "support/failure_output.h"
#include "support/wide_buffer.h"
#include "tests/archive_builder.h"
#include "tests/recording_platform.h"

namespace {

// One tenth of the delay, in the clock's units.
constexpr std::uint64_t kTenth = kProgressDelay / 10;
constexpr std::uint64_t kMebibyte = 1024 * 1024;

std::uint64_t FakeNow = 0;
int ClockReads = 0;
bool Windowed = false;
bool Terminal = false;
std::vector<std::string> Events;  // what the window and the terminal were asked to do, in order
std::vector<Dword> Positions;
std::string Stderr;
int FakeWindow = 0;  // its address is the window's handle

void fakeClock(FileTime* time) {
    ++ClockReads;
    time->low = static_cast<Dword>(FakeNow);
    time->high = static_cast<Dword>(FakeNow >> 32);
}
Bool fakeIsWindowed() { return Windowed ? kTrue : kFalse; }
Bool fakeConsoleMode(Handle, Dword* mode) {
    *mode = 0;
    return Terminal ? kTrue : kFalse;
}
Handle fakeOpenWindow(const WideChar* title, const WideChar* text, Bool showsPosition) {
    Events.push_back("open '" + narrow(title) + "' '" + narrow(text) + "'" + (showsPosition ? " bar" : " activity"));
    return &FakeWindow;
}
void fakeSetPosition(Handle window, Dword permille) {
    EXPECT_EQ(window, &FakeWindow);
    Positions.push_back(permille);
}
void fakeCloseWindow(Handle window) {
    EXPECT_EQ(window, &FakeWindow);
    Events.push_back("close");
}
void fakePrint(const char* format, const WideChar* text) {
    std::string line = format;
    line.replace(line.find("%ls"), 3, narrow(text));
    Stderr += line;
    Events.push_back("print");
}
Dword fakeFormatMessage(Dword, const void*, Dword, Dword, char*, Dword, void*) {
    Events.push_back("failure message");
    return 0;
}

class ProgressTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        FakeNow = 130000000000000000ull;  // some day in 2012
        ClockReads = 0;
        Windowed = false;
        Terminal = false;
        Events.clear();
        Positions.clear();
        Stderr.clear();
        savedOptions = BuildLaunchOptions;
        os.GetSystemTimeAsFileTime = fakeClock;
        os.isWindowedImage = fakeIsWindowed;
        os.GetConsoleMode = fakeConsoleMode;
        os.openProgressWindow = fakeOpenWindow;
        os.setProgressWindowPosition = fakeSetPosition;
        os.closeProgressWindow = fakeCloseWindow;
        os.printWideToStderr = fakePrint;
    }
    void TearDown() override {
        endProgress();
        BuildLaunchOptions = savedOptions;
        unsetEnvVar("ZORVEL_ONEFILE_NO_PROGRESS");
        PlatformTest::TearDown();
    }

    // Chunks of 1 MiB, one every tenth of the delay, for `tenths` tenths.
    static void unpackFor(int tenths, bool written) {
        for (int i = 0; i <= tenths; ++i) {
            noteUnpackedChunk(kMebibyte, written);
            FakeNow += kTenth;
        }
    }

    std::uint32_t savedOptions = 0;
};

// Which display a start gets, by the kind of launcher, its standard error and the switches.
TEST_F(ProgressTest, ShowsOnlyWhenASlowStartWritesAndNothingSwitchesItOff) {
    const struct {
        const char* name;
        bool windowed;
        bool terminal;
        bool written;
        int tenths;  // how long the unpacking goes on
        std::uint32_t options;
        const char* variable;  // ZORVEL_ONEFILE_NO_PROGRESS, or null
        const char* shown;     // "window", "line" or ""
    } cases[] = {
        {"windowed, slow", true, false, true, 15, 0, nullptr, "window"},
        {"windowed with a terminal still takes the window", true, true, true, 15, 0, nullptr, "window"},
        {"console on a terminal, slow", false, true, true, 15, 0, nullptr, "line"},
        {"console without a terminal", false, false, true, 15, 0, nullptr, ""},
        {"just under the delay", true, true, true, 9, 0, nullptr, ""},
        {"warm: nothing written however long", true, true, false, 50, 0, nullptr, ""},
        {"packed with --no-progress", true, true, true, 15, kLaunchOptionNoProgress, nullptr, ""},
        {"other launch options keep it", true, false, true, 15, kLaunchOptionKeepOldVersions, nullptr, "window"},
        {"variable set to 1", true, true, true, 15, 0, "1", ""},
        {"variable set to 1, console", false, true, true, 15, 0, "1", ""},
        {"variable set to 0 keeps it", false, true, true, 15, 0, "0", "line"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Windowed = c.windowed;
        Terminal = c.terminal;
        BuildLaunchOptions = c.options;
        if (c.variable != nullptr) {
            setEnvVar("ZORVEL_ONEFILE_NO_PROGRESS", wide(c.variable).c_str());
        } else {
            unsetEnvVar("ZORVEL_ONEFILE_NO_PROGRESS");
        }
        Events.clear();
        Stderr.clear();
        beginProgress(100 * kMebibyte);
        unpackFor(c.tenths, c.written);
        std::vector<std::string> during = Events;
        endProgress();
        std::string shown = c.shown;
        if (shown == "window") {
            ASSERT_EQ(during.size(), 1u);
            EXPECT_EQ(during[0].rfind("open ", 0), 0u);
            EXPECT_EQ(Events.back(), "close");
            EXPECT_TRUE(Stderr.empty());
        } else if (shown == "line") {
            ASSERT_FALSE(during.empty());
            EXPECT_EQ(during[0], "print");
            EXPECT_NE(Stderr.find("Preparing Velmorand 1.12.3.0 for first use: "), std::string::npos) << Stderr;
            EXPECT_EQ(Events.size(), during.size() + 1) << "erased once at the end";
        } else {
            EXPECT_TRUE(Events.empty()) << Events.front();
        }
    }
}

TEST_F(ProgressTest, AStartThatWritesNothingNeverReadsTheClock) {
    Windowed = true;
    beginProgress(100 * kMebibyte);
    unpackFor(100, false);
    endProgress();
    EXPECT_EQ(ClockReads, 0);
    EXPECT_TRUE(Events.empty());
}

TEST_F(ProgressTest, TheDelayCountsFromTheFirstWrite) {
    Windowed = true;
    beginProgress(100 * kMebibyte);
    unpackFor(30, false);  // a long check of files already there
    unpackFor(8, true);
    EXPECT_TRUE(Events.empty()) << "0.8 of the delay since the first write";
    unpackFor(3, true);
    EXPECT_EQ(Events.size(), 1u);
}

TEST_F(ProgressTest, AClockSetBackStartsTheWaitAgain) {
    Windowed = true;
    beginProgress(0);
    unpackFor(5, true);
    FakeNow -= 100 * kTenth;
    unpackFor(8, true);
    EXPECT_TRUE(Events.empty());
    unpackFor(3, true);
    EXPECT_EQ(Events.size(), 1u);
}

TEST_F(ProgressTest, TheWindowNamesTheProductAndItsBarFollowsTheBytes) {
    Windowed = true;
    beginProgress(40 * kMebibyte);
    unpackFor(20, true);
    ASSERT_EQ(Events.size(), 1u);
    EXPECT_EQ(Events[0], "open 'Velmorand' 'Preparing Velmorand 1.12.3.0 for first use' bar");
    ASSERT_FALSE(Positions.empty());
    // Shown after the 11th chunk; every chunk after it moves the bar.
    EXPECT_EQ(Positions.front(), 11u * 1000 / 40);
    EXPECT_EQ(Positions.back(), 21u * 1000 / 40);
    unpackFor(30, false);  // files already there count as well, and the bar stops at its end
    EXPECT_EQ(Positions.back(), 1000u);
}

TEST_F(ProgressTest, WithoutTheArchivesLengthTheWindowShowsActivityOnly) {
    Windowed = true;
    beginProgress(0);
    unpackFor(15, true);
    ASSERT_EQ(Events.size(), 1u);
    EXPECT_EQ(Events[0], "open 'Velmorand' 'Preparing Velmorand 1.12.3.0 for first use' activity");
}

TEST_F(ProgressTest, AWindowThatCannotBeOpenedIsNotTriedAgain) {
    Windowed = true;
    os.openProgressWindow = [](const WideChar*, const WideChar*, Bool) -> Handle {
        Events.push_back("open failed");
        return nullptr;
    };
    beginProgress(100 * kMebibyte);
    unpackFor(40, true);
    endProgress();
    EXPECT_EQ(Events, (std::vector<std::string>{"open failed"}));
}

TEST_F(ProgressTest, TheStatusLineIsRewrittenInPlaceAndErased) {
    Terminal = true;
    beginProgress(200 * kMebibyte);
    unpackFor(10, true);
    EXPECT_EQ(Stderr, "\rPreparing Velmorand 1.12.3.0 for first use: 5% (11.0 of 200.0 MiB)");
    Stderr.clear();
    unpackFor(1, true);  // two chunks, each a redraw interval after the last
    EXPECT_EQ(Stderr, "\rPreparing Velmorand 1.12.3.0 for first use: 6% (12.0 of 200.0 MiB)"
                      "\rPreparing Velmorand 1.12.3.0 for first use: 6% (13.0 of 200.0 MiB)");
    Stderr.clear();
    endProgress();
    std::string longest = "Preparing Velmorand 1.12.3.0 for first use: 6% (13.0 of 200.0 MiB)";
    std::string blank = "\r" + std::string(longest.size(), ' ') + "\r";
    EXPECT_EQ(Stderr, blank) << "covers the longest line written";
}

TEST_F(ProgressTest, TheStatusLineWithoutALengthGivesTheBytes) {
    Terminal = true;
    beginProgress(0);
    unpackFor(10, true);
    EXPECT_EQ(Stderr, "\rPreparing Velmorand 1.12.3.0 for first use: 11.0 MiB");
}

TEST_F(ProgressTest, AFailureMessageComesAfterTheWindowHasGone) {
    Windowed = true;
    os.FormatMessageA = fakeFormatMessage;
    beginProgress(100 * kMebibyte);
    unpackFor(15, true);
    printSystemError("Error, couldn't unpack file to target path.", win::kErrorDiskFull);
    // The reason is asked for in English, then in the system's language: one event each.
    ASSERT_EQ(Events.size(), 4u);
    EXPECT_EQ(Events[0].rfind("open ", 0), 0u);
    EXPECT_EQ(Events[1], "close");
    EXPECT_EQ(Events[2], "failure message");
    EXPECT_EQ(Events[3], "failure message");
}

// The unpacker reports every chunk, written or not, so a real first start shows the window and
// a second start of the same archive reads no clock at all.
TEST_F(ProgressTest, TheUnpackerReportsItsChunks) {
    Windowed = true;
    os.GetSystemTimeAsFileTime = [](FileTime* time) {
        FakeNow += kTenth;  // each written chunk takes a tenth of the delay
        fakeClock(time);
    };
    // Chunks are as large as a piece of the decoder's output (128 KiB here): 25 of them.
    std::vector<ArchiveEntrySpec> entries = {{"app.exe", noise(20 * 131072)}, {"data.bin", noise(5 * 131072, 2)}};
    std::string archive;
    for (const ArchiveEntrySpec& entry : entries) archive += archiveEntry(entry);
    archive += endMarker();
    std::string block = attachedBlock(zstdFrame(archive));
    std::basic_string<WideChar> target = makeScratchDirectory("progress") + kPathSeparator + wide("target");
    forgetCreatedDirectories();
    for (int start = 1; start <= 2; ++start) {
        SCOPED_TRACE(start);
        Events.clear();
        Positions.clear();
        ClockReads = 0;
        ApplicationPath.text[0] = 0;
        // A copy for each start: a start hands the pages of the block it has decoded back to
        // the system, as it does with its own image.
        std::string startBlock = block;
        openPayloadFrom(reinterpret_cast<const unsigned char*>(startBlock.data()), startBlock.size());
        beginProgress(archive.size());
        unpackArchive(target.c_str());
        std::vector<std::string> during = Events;
        endProgress();
        closePayload();
        if (start == 1) {
            ASSERT_EQ(during.size(), 1u);
            EXPECT_EQ(Events.back(), "close");
            ASSERT_FALSE(Positions.empty());
            EXPECT_GT(Positions.back(), 990u);
        } else {
            EXPECT_TRUE(Events.empty());
            EXPECT_EQ(ClockReads, 0);
        }
    }
    forgetCreatedDirectories();
}

}  // namespace

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

// The real layer's test of standard error: a file is no console; on Linux a terminal is one.
TEST(ConsoleModeTest, AFileIsNoConsoleAndATerminalIs) {
    std::basic_string<WideChar> file = makeScratchDirectory("console") + kPathSeparator + wide("log.txt");
    Handle handle = os.CreateFileW(file.c_str(), win::kGenericWrite, 0, nullptr, win::kCreateAlways, 0, nullptr);
    ASSERT_NE(handle, kInvalidHandle);
    Dword mode = 0;
    EXPECT_EQ(os.GetConsoleMode(handle, &mode), kFalse);
    os.CloseHandle(handle);
#ifndef _WIN32
    int master = posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(grantpt(master), 0);
    ASSERT_EQ(unlockpt(master), 0);
    Handle terminal = os.CreateFileW(wide(ptsname(master)).c_str(), win::kGenericWrite, 0, nullptr,
                                     win::kOpenExisting, 0, nullptr);
    ASSERT_NE(terminal, kInvalidHandle);
    EXPECT_NE(os.GetConsoleMode(terminal, &mode), kFalse);
    os.CloseHandle(terminal);
    close(master);
#endif
}

}  // namespace
