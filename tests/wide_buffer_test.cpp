// Bounded strings, environment variables and the failure outputs.
#include "support/wide_buffer.h"

#include <cstring>
#include <string>

#include "tests/death_checks.h"
#include "tests/recording_platform.h"

namespace {

using WideString = std::basic_string<WideChar>;

WideString repeated(std::size_t count, WideChar unit = WIDE('x')) { return WideString(count, unit); }

class WideBufferTest : public PlatformTest {};
using WideBufferDeathTest = WideBufferTest;

TEST_F(WideBufferTest, AppendsUpToTheLastUnitBeforeTheTerminator) {
    WideBuffer<4096> buffer;
    copyWide(buffer, repeated(4094).c_str());
    appendWideChar(buffer, WIDE('y'));
    EXPECT_EQ(wideLength(buffer.text), 4095u);
    EXPECT_EQ(buffer.text[4094], WIDE('y'));
    appendWide(buffer, WIDE(""));  // an empty append always fits
    appendNarrow(buffer, "");
    EXPECT_EQ(wideLength(buffer.text), 4095u);
}

TEST_F(WideBufferTest, CopyReplacesTheContent) {
    WideBuffer<16> buffer;
    copyWide(buffer, WIDE("first"));
    copyWide(buffer, WIDE("2nd"));
    appendNarrow(buffer, "-ok");
    EXPECT_EQ(narrow(buffer.text), "2nd-ok");
}

TEST_F(WideBufferDeathTest, EveryOverflowAborts) {
    struct Case {
        const char* what;
        void (*write)();
    };
    const Case cases[] = {
        {"unit into a full buffer", [] {
             WideBuffer<4096> b;
             copyWide(b, repeated(4095).c_str());
             appendWideChar(b, WIDE('y'));
         }},
        {"text into a full buffer", [] {
             WideBuffer<4096> b;
             copyWide(b, repeated(4095).c_str());
             appendWide(b, WIDE("y"));
         }},
        {"copy of a source as long as the capacity", [] {
             WideBuffer<4096> b;
             copyWide(b, repeated(4096).c_str());
         }},
        {"name of 40 bytes into 40 units", [] {
             WideBuffer<40> b;
             appendNarrow(b, std::string(40, 'N').c_str());
         }},
        {"absent source", [] {
             WideBuffer<8> b;
             appendWide(b, nullptr);
         }},
        {"byte that does not widen to one unit", [] {
             // The C locale has no single unit for this byte on Linux; Windows widens it.
             os.mbstowcs = [](WideChar*, const char*, std::size_t) { return static_cast<std::size_t>(-1); };
             WideBuffer<8> b;
             appendNarrow(b, "a");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        EXPECT_EXIT(c.write(), diedOfAbort, kNothingPrinted);
    }
}

TEST_F(WideBufferTest, NarrowNameOf39BytesFits) {
    WideBuffer<40> buffer;
    appendNarrow(buffer, std::string(39, 'N').c_str());
    EXPECT_EQ(wideLength(buffer.text), 39u);
}

TEST_F(WideBufferTest, EnvironmentValuesRoundTrip) {
    ASSERT_TRUE(setEnvVar("ZORVEL_TEST_VALUE", WIDE("some value")));
    WideChar* value = getEnvVar("ZORVEL_TEST_VALUE");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(narrow(value), "some value");
    std::free(value);

    unsetEnvVar("ZORVEL_TEST_VALUE");
    EXPECT_EQ(getEnvVar("ZORVEL_TEST_VALUE"), nullptr);

    setEnvVar("ZORVEL_TEST_VALUE", WIDE(""));
    EXPECT_EQ(getEnvVar("ZORVEL_TEST_VALUE"), nullptr) << "an empty value reads as absent";
}

#ifndef _WIN32
// Windows itself keeps values below 32767 units; the Linux environment has no such bound.
TEST_F(WideBufferTest, ValueThatDoesNotFitReadsAsAbsent) {
    WideString big = repeated(32768, WIDE('v'));
    ASSERT_TRUE(setEnvVar("ZORVEL_TEST_BIG", big.c_str()));
    EXPECT_EQ(getEnvVar("ZORVEL_TEST_BIG"), nullptr);
    big.pop_back();
    setEnvVar("ZORVEL_TEST_BIG", big.c_str());
    WideChar* value = getEnvVar("ZORVEL_TEST_BIG");
    ASSERT_NE(value, nullptr);
    EXPECT_EQ(wideLength(value), 32767u);
    unsetEnvVar("ZORVEL_TEST_BIG");
}
#endif

TEST_F(WideBufferTest, NumbersAreWrittenAsSigned32BitDecimal) {
    const struct {
        std::uint32_t number;
        const char* text;
    } cases[] = {{0, "0"}, {4096, "4096"}, {2147483647u, "2147483647"}, {2147483648u, "-2147483648"},
                 {0xFFFFFFFFu, "-1"}};
    for (const auto& c : cases) {
        setEnvVarNumber("ZORVEL_TEST_NUMBER", c.number);
        WideChar* value = getEnvVar("ZORVEL_TEST_NUMBER");
        ASSERT_NE(value, nullptr);
        EXPECT_EQ(narrow(value), c.text);
        std::free(value);
    }
    unsetEnvVar("ZORVEL_TEST_NUMBER");
}

// FormatMessageA stand-in that hands out a fixed text.
const char* SystemText;
Dword fixedSystemText(Dword, const void*, Dword, Dword, char* buffer, Dword, void*) {
    if (SystemText == nullptr) return 0;
    char* copy = static_cast<char*>(std::malloc(std::strlen(SystemText) + 1));
    std::strcpy(copy, SystemText);
    *reinterpret_cast<char**>(buffer) = copy;
    return static_cast<Dword>(std::strlen(copy));
}

TEST_F(WideBufferTest, SystemErrorLineStripsTheSystemsLineEnds) {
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

TEST_F(WideBufferTest, RealSystemTextsMakeOneLine) {
    testing::internal::CaptureStderr();
    printSystemError("Error, couldn't unpack file to target path.", win::kErrorDiskFull);
    std::string line = testing::internal::GetCapturedStderr();
    EXPECT_EQ(line.rfind("Error, couldn't unpack file to target path. ([Error 112] ", 0), 0u) << line;
    EXPECT_EQ(line.find('\n'), line.size() - 1) << line;
    EXPECT_EQ(line.find('\r'), std::string::npos) << line;
    EXPECT_EQ(line.substr(line.size() - 2), ")\n");
}

TEST_F(WideBufferDeathTest, FailuresEndTheProcessTheirOwnWay) {
    EXPECT_EXIT(
        {
            sendStandardOutputToStandardError();
            exitWithMessage("Error, couldn't find attached data header.");
        },
        testing::ExitedWithCode(2), onlyLine("Error, couldn't find attached data header."));
    EXPECT_EXIT(failSpecExpansion(WIDE("{HOME}")), diedOfAbort, onlyLine("Error, couldn't runtime expand spec '{HOME}'."));
}

}  // namespace
