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
        {nullptr, 99999, "Error, x. ([Error 99999] unknown error)\n"},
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

}  // namespace
