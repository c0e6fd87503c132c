// The failure outputs and the ends of the process that follow them.
#include "support/failure_output.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "tests/death_checks.h"
#include "tests/recording_platform.h"

namespace {

class FailureOutputTest : public PlatformTest {
protected:
    void TearDown() override {
        setBeforeFailureMessage(nullptr);
        PlatformTest::TearDown();
    }
};
using FailureOutputDeathTest = FailureOutputTest;

// FormatMessageA stand-in that hands out a fixed text.
const char* SystemText;
Dword fixedSystemText(Dword, const void*, Dword, Dword, char* buffer, Dword, void*) {
    if (SystemText == nullptr) return 0;
    char* copy = static_cast<char*>(std::malloc(std::strlen(SystemText) + 1));
    std::strcpy(copy, SystemText);
    *reinterpret_cast<char**>(buffer) = copy;
    return static_cast<Dword>(std::strlen(copy));
}

TEST_F(FailureOutputTest, SystemErrorLineStripsTheSystemsLineEnds) {
    const struct {
        const char* systemText;
        Dword code;
        const char* line;
    } cases[] = {
        {"There is no room.\r\n", 112, "Error, x. ([Error 112] There is no room.)\n"},
        {"Two\r\nlines\n\n", 5, "Error, x. ([Error 5] Two\r\nlines)\n"},
        {"\r\n\r\n", 2, "Error, x. ([Error 2] )\n"},
        {nullptr, 99999, "Error, x. ([Error 99999] system error 0x0001869F)\n"},
        {"Big.\r\n", 0x80004005u, "Error, x. ([Error -2147467259] Big.)\n"},
    };
    os.FormatMessageA = fixedSystemText;
    for (const auto& c : cases) {
        SystemText = c.systemText;
        testing::internal::CaptureStderr();
        printSystemError("Error, x.", c.code);
        EXPECT_EQ(testing::internal::GetCapturedStderr(), c.line);
    }
}

TEST_F(FailureOutputTest, RealSystemTextsMakeOneLine) {
    testing::internal::CaptureStderr();
    printSystemError("Error, couldn't unpack file to target path.", win::kErrorDiskFull);
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("Error, couldn't unpack file to target path. ([Error 112] ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 2), ")\n");
}

// Whatever the launcher shows meanwhile (the progress display) is gone before the message.
void announceHook() { std::fputs("hook ran\n", stderr); }

TEST_F(FailureOutputDeathTest, TheHookRunsBeforeEachFailureMessage) {
    setBeforeFailureMessage(announceHook);
    os.FormatMessageA = fixedSystemText;
    SystemText = "There is no room.";
    testing::internal::CaptureStderr();
    printSystemError("Error, x.", 112);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "hook ran\nError, x. ([Error 112] There is no room.)\n");
    EXPECT_EXIT(exitWithOpenFailure(WIDE("out.tmp")), testing::ExitedWithCode(2),
                "^" + literalPattern("hook ran\nError, failed to open 'out.tmp' for writing.\n") + "$");
    EXPECT_EXIT(exitWithMessage("Error, x."), testing::ExitedWithCode(2), "^hook ran\n$");
}

TEST_F(FailureOutputDeathTest, FailuresEndTheProcessTheirOwnWay) {
    EXPECT_EXIT(
        {
            sendStandardOutputToStandardError();
            exitWithMessage("Error, couldn't find attached data header.");
        },
        testing::ExitedWithCode(2), onlyLine("Error, couldn't find attached data header."));
    EXPECT_EXIT(failSpecExpansion(WIDE("{HOME}")), diedOfAbort, onlyLine("Error, couldn't runtime expand spec '{HOME}'."));
}

// ---- Where a line goes -------------------------------------------------------------------------

// A stand-in for the standard handles, the image's kind and the two ways of showing a line
// that are not bytes; whatever reaches the console or the box is recorded.
enum class Given { Null, Invalid, Unknown, Console, Pipe, File };

struct Streams {
    Given given = Given::Pipe;
    bool windowed = false;
    std::basic_string<WideChar> console;
    std::basic_string<WideChar> boxText;
    std::basic_string<WideChar> boxCaption;
    Dword boxType = 0;
    int boxes = 0;
    // In a death test the statement's end is all the parent sees: what reaches the console
    // or the box is told on standard error instead.
    bool tellOnStandardError = false;
};
Streams Seen;

// Distinct addresses that stand for handles of each kind.
char ConsoleObject, PipeObject, FileObject, UnknownObject;

Handle givenHandle(Dword) {
    switch (Seen.given) {
    case Given::Null: return nullptr;
    case Given::Invalid: return kInvalidHandle;
    case Given::Unknown: return &UnknownObject;
    case Given::Console: return &ConsoleObject;
    case Given::Pipe: return &PipeObject;
    case Given::File: return &FileObject;
    }
    return nullptr;
}
Dword givenFileType(Handle handle) {
    if (handle == &ConsoleObject) return win::kFileTypeChar;
    if (handle == &PipeObject) return win::kFileTypePipe;
    if (handle == &FileObject) return win::kFileTypeDisk;
    return win::kFileTypeUnknown;
}
Bool givenConsoleMode(Handle handle, Dword* mode) {
    *mode = 3;
    return handle == &ConsoleObject ? kTrue : kFalse;
}
Bool recordConsole(Handle handle, const WideChar* text, Dword count, Dword* written, void*) {
    if (handle != &ConsoleObject) return kFalse;
    Seen.console.append(text, count);
    *written = count;
    if (Seen.tellOnStandardError) std::fprintf(stderr, "console: %s", narrow(Seen.console.c_str()).c_str());
    return kTrue;
}
int recordBox(Handle window, const WideChar* text, const WideChar* caption, Dword type) {
    EXPECT_EQ(window, nullptr);
    Seen.boxText = text;
    Seen.boxCaption = caption;
    Seen.boxType = type;
    ++Seen.boxes;
    if (Seen.tellOnStandardError) {
        std::fprintf(stderr, "box '%s': %s\n", narrow(caption).c_str(), narrow(text).c_str());
    }
    return 1;
}
Bool givenWindowed() { return Seen.windowed ? kTrue : kFalse; }

class FailureLineTest : public FailureOutputTest {
protected:
    void SetUp() override {
        FailureOutputTest::SetUp();
        Seen = Streams{};
        os.GetStdHandle = givenHandle;
        os.GetFileType = givenFileType;
        os.GetConsoleMode = givenConsoleMode;
        os.WriteConsoleW = recordConsole;
        os.MessageBoxW = recordBox;
        os.isWindowedImage = givenWindowed;
        os.FormatMessageA = fixedSystemText;
        SystemText = "There is no room.\r\n";
    }
};
using FailureLineDeathTest = FailureLineTest;

TEST_F(FailureLineTest, EachLineGoesWhereTheUserCanSeeIt) {
    enum Where { Box, Console, Bytes, Nowhere };
    const struct {
        const char* name;
        bool windowed;
        Given given;
        Where where;
    } cases[] = {
        {"windowed, started without handles", true, Given::Null, Box},
        {"windowed, an invalid handle", true, Given::Invalid, Box},
        {"windowed, a handle the system does not know", true, Given::Unknown, Box},
        {"windowed, a console", true, Given::Console, Console},
        {"windowed, a pipe", true, Given::Pipe, Bytes},
        {"windowed, a file", true, Given::File, Bytes},
        {"console program, a console", false, Given::Console, Console},
        {"console program, a pipe", false, Given::Pipe, Bytes},
        {"console program, a file", false, Given::File, Bytes},
        {"console program without the handle", false, Given::Null, Nowhere},
    };
    const std::string line = "Error, couldn't unpack file to target path. ([Error 112] There is no room.)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Seen = Streams{};
        Seen.windowed = c.windowed;
        Seen.given = c.given;
        testing::internal::CaptureStderr();
        printSystemError("Error, couldn't unpack file to target path.", win::kErrorDiskFull);
        std::string bytes = testing::internal::GetCapturedStderr();
        EXPECT_EQ(bytes, c.where == Bytes ? line + "\n" : "");
        EXPECT_EQ(narrow(Seen.console.c_str()), c.where == Console ? line + "\r\n" : "");
        EXPECT_EQ(Seen.boxes, c.where == Box ? 1 : 0);
        if (c.where == Box) {
            EXPECT_EQ(narrow(Seen.boxText.c_str()), line);
            EXPECT_EQ(narrow(Seen.boxCaption.c_str()), "Velmorand");
            EXPECT_EQ(Seen.boxType, win::kMbOk | win::kMbIconError | win::kMbSetForeground);
        }
    }
}

// The box comes after the progress display has gone, and it is the only thing shown.
std::string Events;
void noteHook() { Events += "hook;"; }
int noteBox(Handle, const WideChar*, const WideChar*, Dword) {
    Events += "box;";
    return 1;
}

TEST_F(FailureLineTest, TheBoxOpensAfterTheProgressDisplayHasGone) {
    Seen.windowed = true;
    Seen.given = Given::Null;
    Events.clear();
    setBeforeFailureMessage(noteHook);
    os.MessageBoxW = noteBox;
    printSystemError("Error, x.", 112);
    EXPECT_EQ(Events, "hook;box;");
}

// A user's folder with a name beyond ASCII: whole in the console and in the box, UTF-8 in a
// file or pipe; the process ends with 2 whichever way the line went.
TEST_F(FailureLineDeathTest, APathBeyondAsciiStaysIntactAndTheExitCodeStays) {
    const std::basic_string<WideChar> path = native("C:/Users/Jos") + WideChar(0xE9) + native("/a.txt");
    const std::string shown = "Error, failed to open '" + nativeNarrow("C:/Users/Jos") + "\\u00E9" + nativeNarrow("/a.txt") + "' for writing.";
    const std::string bytes = "Error, failed to open '" + nativeNarrow("C:/Users/Jos") + "\xC3\xA9" + nativeNarrow("/a.txt") + "' for writing.\n";
    Seen.tellOnStandardError = true;

    Seen.given = Given::Console;
    EXPECT_EXIT(exitWithOpenFailure(path.c_str()), testing::ExitedWithCode(2),
                "^" + literalPattern("console: " + shown + "\r\n") + "$");
    Seen.windowed = true;
    Seen.given = Given::Null;
    EXPECT_EXIT(exitWithOpenFailure(path.c_str()), testing::ExitedWithCode(2),
                "^" + literalPattern("box 'Velmorand': " + shown + "\n") + "$");
    Seen.given = Given::Pipe;
    EXPECT_EXIT(exitWithOpenFailure(path.c_str()), testing::ExitedWithCode(2), "^" + literalPattern(bytes) + "$");
    Seen.given = Given::Null;
    EXPECT_EXIT(exitWithReason("Error, x.", path.c_str()), testing::ExitedWithCode(2),
                "^" + literalPattern("box 'Velmorand': Error, x. (" + nativeNarrow("C:/Users/Jos") + "\\u00E9" + nativeNarrow("/a.txt") + ")\n") + "$");
    EXPECT_EXIT(exitWithMessage("Error, couldn't find attached data header."), testing::ExitedWithCode(2),
                "^" + literalPattern("box 'Velmorand': Error, couldn't find attached data header.\n") + "$");
    EXPECT_EXIT(failSpecExpansion(WIDE("{HOME}")), diedOfAbort,
                onlyLine("box 'Velmorand': Error, couldn't runtime expand spec '{HOME}'."));
}

// ---- The system's reason in any language ------------------------------------------------------

// FormatMessageA stand-in for a Windows with some languages only: each call's language is
// noted, and the text comes only in a language that is installed.
std::string LanguagesAsked;
bool EnglishInstalled, NeutralHasText;
Dword textInInstalledLanguages(Dword, const void*, Dword, Dword language, char* buffer, Dword, void*) {
    char noted[16];
    std::snprintf(noted, sizeof noted, "%lx;", static_cast<unsigned long>(language));
    LanguagesAsked += noted;
    const char* text = nullptr;
    if (language == win::kLanguageEnglishUs && EnglishInstalled) text = "Access is denied.\r\n";
    if (language == win::kLanguageNeutral && NeutralHasText) text = "Zugriff verweigert\r\n";
    if (text == nullptr) return 0;
    char* copy = static_cast<char*>(std::malloc(std::strlen(text) + 1));
    std::strcpy(copy, text);
    *reinterpret_cast<char**>(buffer) = copy;
    return static_cast<Dword>(std::strlen(copy));
}

TEST_F(FailureLineTest, TheReasonFallsBackFromEnglishToTheSystemsLanguageToTheNumber) {
    const struct {
        const char* name;
        bool english;
        bool neutral;
        const char* languages;
        const char* line;
    } cases[] = {
        {"English installed", true, true, "409;", "Error, x. ([Error 5] Access is denied.)"},
        {"no English resources", false, true, "409;0;", "Error, x. ([Error 5] Zugriff verweigert)"},
        {"no text at all", false, false, "409;0;", "Error, x. ([Error 5] system error 0x00000005)"},
    };
    os.FormatMessageA = textInInstalledLanguages;
    Seen.windowed = true;
    Seen.given = Given::Null;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EnglishInstalled = c.english;
        NeutralHasText = c.neutral;
        LanguagesAsked.clear();
        printSystemError("Error, x.", win::kErrorAccessDenied);
        EXPECT_EQ(LanguagesAsked, c.languages);
        EXPECT_EQ(narrow(Seen.boxText.c_str()), c.line);
    }
}

}  // namespace
