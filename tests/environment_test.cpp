// Environment variables by narrow names.
#include "support/environment.h"

#include <cstdlib>
#include <string>

#include "support/wide_buffer.h"
#include "tests/recording_platform.h"

namespace {

using WideString = std::basic_string<WideChar>;

class EnvironmentTest : public PlatformTest {};

TEST_F(EnvironmentTest, ValuesRoundTrip) {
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
TEST_F(EnvironmentTest, ValueThatDoesNotFitReadsAsAbsent) {
    WideString big(32768, WIDE('v'));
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

TEST_F(EnvironmentTest, NumbersAreWrittenAsSigned32BitDecimal) {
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

}  // namespace
