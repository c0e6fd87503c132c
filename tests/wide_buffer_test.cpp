// Bounded strings.
#include "support/wide_buffer.h"

#include <string>

#include "tests/death_checks.h"
#include "tests/recording_platform.h"

namespace {

using WideString = std::basic_string<WideChar>;

// The count excludes the terminator, so repeated(4095) is the longest text that a buffer of 4096
// units can hold.
WideString repeated(std::size_t count, WideChar unit = WIDE('x')) { return WideString(count, unit); }

class WideBufferTest : public PlatformTest {};
using WideBufferDeathTest = WideBufferTest;

TEST_F(WideBufferTest, AppendsUpToTheLastUnitBeforeTheTerminator) {
    WideBuffer<4096> buffer;
    // 4094 units fill indexes 0 to 4093. The appended unit then lands at 4094 and the terminator
    // at 4095, the last index.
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
    // Shorter than the text it replaces, so the append lands right after "2nd" only if the copy
    // ended the text at index 3.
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
             // 4096 units need 4097 with the terminator, one more than the buffer has.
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
             // This replacement is made in the child process that EXPECT_EXIT starts, so the
             // parent's os table keeps its own function for later tests.
             WideBuffer<8> b;
             appendNarrow(b, "a");
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Each write runs in its own child process, so one abort doesn't keep the remaining cases
        // from running.
        EXPECT_EXIT(c.write(), diedOfAbort, kNothingPrinted);
    }
}

TEST_F(WideBufferTest, NarrowNameOf39BytesFits) {
    WideBuffer<40> buffer;
    // 39 bytes and the terminator take exactly 40 units; the 40-byte name among the aborting cases
    // is one too many.
    appendNarrow(buffer, std::string(39, 'N').c_str());
    EXPECT_EQ(wideLength(buffer.text), 39u);
}

}  // namespace
