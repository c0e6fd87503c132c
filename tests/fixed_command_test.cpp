// The command fixed at pack time: its placeholders expanded, its arguments placed after the
// child's first and before the caller's, its variables set; and the shared table of
// placeholders held to the spec's own expansion.
#include "launcher/fixed_command.h"

#include <cstdlib>
#include <string>
#include <vector>

#include "format/attached_container.h"
#include "support/build_settings.h"
#include "support/environment.h"
#include "support/fixed_text.h"
#include "support/spec_expansion.h"
#include "tests/recording_platform.h"

#ifdef _WIN32
#include <windows.h>
#endif

namespace {

using WideString = std::basic_string<WideChar>;

void put(std::string& out, std::uint64_t value, int width) {
    for (int i = 0; i < width; ++i) out += static_cast<char>((value >> (8 * i)) & 0xFF);
}

// A command part as the packer writes it (format/attached_container.h), read back with the
// container's own reader so that the tests take its texts from where a launcher would.
class FixedCommandTest : public PlatformTest {
protected:
    void use(const std::vector<std::string>& arguments, const std::vector<std::string>& variables) {
        part_.clear();
        put(part_, arguments.size(), 4);
        put(part_, variables.size(), 4);
        for (const auto* list : {&arguments, &variables}) {
            for (const std::string& text : *list) {
                put(part_, text.size(), 4);
                for (char c : text) put(part_, static_cast<unsigned char>(c), 2);
                put(part_, 0, 2);
                while (part_.size() % 4 != 0) part_ += '\0';
            }
        }
        // The part in a container of its own, on an aligned address as a section is.
        std::string container("ZVPARTS\0", 8), texts;
        put(container, 1, 2);
        put(container, 3, 2);
        put(container, 0, 4);
        for (const char* text : {"s", "c", "p", "1.2.3.4", "5.6.7.8"}) {
            std::string ascii = text;
            put(texts, ascii.size(), 4);
            for (char c : ascii) put(texts, static_cast<unsigned char>(c), 2);
            put(texts, 0, 2);
            while (texts.size() % 4 != 0) texts += '\0';
        }
        static const std::string block = "ZVQ";
        std::uint64_t at = 16 + 3 * 24;
        for (auto [kind, bytes] : {std::pair<std::uint32_t, const std::string*>{kPartTexts, &texts},
                                   {kPartCommand, &part_}, {kPartBlock, &block}}) {
            put(container, kind, 4);
            put(container, 0, 4);
            put(container, at, 8);
            put(container, bytes->size(), 8);
            at += (bytes->size() + 7) / 8 * 8;
        }
        for (const std::string* bytes : std::initializer_list<const std::string*>{&texts, &part_, &block}) {
            container += *bytes;
            while (container.size() % 8 != 0) container += '\0';
        }
        std::free(bytes_);
        bytes_ = static_cast<unsigned char*>(std::malloc(container.size()));
        std::copy(container.begin(), container.end(), bytes_);
        AttachedParts parts;
        ASSERT_TRUE(readAttachedContainer(bytes_, container.size(), parts));
        BuildFixedCommand = parts.command;
        BuildFixedArgumentCount = parts.fixedArgumentCount;
        BuildFixedVariableCount = parts.fixedVariableCount;
    }

    void TearDown() override {
        BuildFixedCommand = nullptr;
        BuildFixedArgumentCount = BuildFixedVariableCount = 0;
        std::free(bytes_);
        bytes_ = nullptr;
        PlatformTest::TearDown();
    }

    // The child's arguments for a caller's, as strings.
    std::vector<std::string> childArguments(std::vector<std::string> callers, const char* buildFolder) {
        std::vector<WideString> wides;
        for (const std::string& argument : callers) wides.push_back(wide(argument));
        std::vector<WideChar*> vector;
        for (WideString& argument : wides) vector.push_back(argument.data());
        vector.push_back(nullptr);
        int count = static_cast<int>(callers.size());
        WideChar** child = withFixedArguments(vector.data(), count, wide(buildFolder).c_str());
        std::vector<std::string> out;
        for (int i = 0; i < count; ++i) out.push_back(narrow(child[i]));
        EXPECT_EQ(child[count], nullptr) << "the vector ends as the caller's did";
        return out;
    }

    std::string part_;
    unsigned char* bytes_ = nullptr;
};

TEST_F(FixedCommandTest, ArgumentsComeAfterTheFirstAndBeforeTheCallersWithPlaceholdersExpanded) {
    use({"{BUILD_DIR}/app/main.py", "", "{build_dir}", "{nope} {} {BUILD_DIR", "{VERSION}-{PRODUCT}", "-I"}, {});
    const char* folder = "/cache/app/1.0 x";
    EXPECT_EQ(childArguments({"launcher", "user one", ""}, folder),
              (std::vector<std::string>{"launcher", "/cache/app/1.0 x/app/main.py", "", "/cache/app/1.0 x",
                                        "{nope} {} {BUILD_DIR", "1.12.3.0-Velmorand", "-I", "user one", ""}));
    EXPECT_EQ(childArguments({"launcher"}, folder).size(), 7u) << "no arguments of the caller's";
}

TEST_F(FixedCommandTest, WithoutFixedArgumentsTheCallersVectorIsTheChilds) {
    std::vector<WideString> callers = {wide("launcher"), wide("a")};
    std::vector<WideChar*> vector = {callers[0].data(), callers[1].data(), nullptr};
    int count = 2;
    EXPECT_EQ(withFixedArguments(vector.data(), count, WIDE("/b")), vector.data()) << "no fixed command at all";
    use({}, {"TESTFIXED_ONLY=1"});
    EXPECT_EQ(withFixedArguments(vector.data(), count, WIDE("/b")), vector.data()) << "variables only";
    EXPECT_EQ(count, 2);
}

TEST_F(FixedCommandTest, VariablesAreSetOverTheCallersWithTheirPlaceholdersExpanded) {
    setEnvVar("TESTFIXED_B", WIDE("the caller's"));
    use({"ignored"}, {"TESTFIXED_A={BUILD_DIR}", "TESTFIXED_B=", "TESTFIXED_C=x=y {TIME}", "TESTFIXED_D={nope}"});
    setFixedVariables(WIDE("/cache/app"));
    // An empty value is told from none by the system's own calls.
    auto value = [](const char* name) {
#ifdef _WIN32
        wchar_t buffer[256] = {};
        SetLastError(0);
        DWORD length = GetEnvironmentVariableW(wide(name).c_str(), buffer, 256);
        if (length == 0 && GetLastError() == ERROR_ENVVAR_NOT_FOUND) return std::string("(unset)");
        return narrow(buffer);
#else
        const char* found = std::getenv(name);
        return found == nullptr ? std::string("(unset)") : std::string(found);
#endif
    };
    EXPECT_EQ(value("TESTFIXED_A"), "/cache/app");
    EXPECT_EQ(value("TESTFIXED_B"), "") << "an empty value replaces the caller's";
    WideChar* start = getEnvVar("ZORVEL_ONEFILE_START");
    ASSERT_NE(start, nullptr) << "{TIME} is the start's, cached as the spec's is";
    EXPECT_EQ(value("TESTFIXED_C"), "x=y " + narrow(start));
    std::free(start);
    EXPECT_EQ(value("TESTFIXED_D"), "{nope}");
    for (const char* name : {"TESTFIXED_A", "TESTFIXED_B", "TESTFIXED_C", "TESTFIXED_D"}) unsetEnvVar(name);
}

// The names shared with the packer are the spec's own: each but {BUILD_DIR} expands as a spec.
TEST(FixedText, EveryPlaceholderButTheBuildFolderIsASpecsName) {
    for (const FixedPlaceholderName& placeholder : kFixedPlaceholders) {
        SCOPED_TRACE(placeholder.name);
        WideString text = wide(std::string("{") + placeholder.name + "}");
        std::size_t units = 0;
        EXPECT_EQ(placeholderAt(text.c_str(), 0, units), &placeholder);
        EXPECT_EQ(units, text.size());
        if (placeholder.placeholder == FixedPlaceholder::BuildDir) continue;
        WideChar output[4097];
        EXPECT_TRUE(expandSpec(output, text.c_str(), 4097));
    }
    WideChar output[64];
    EXPECT_FALSE(expandSpec(output, WIDE("{BUILD_DIR}"), 64)) << "not a spec's: a spec names the build folder";
}

TEST(FixedText, OnlyAKnownNameInBracesIsAPlaceholder) {
    const struct {
        const char* text;
        std::size_t at;
        std::size_t units;  // 0: none opens there
    } cases[] = {
        {"{BUILD_DIR}", 0, 11}, {"x{Build_Dir}y", 1, 11}, {"{TIME_US}", 0, 9}, {"{TIME}", 0, 6},
        {"{BUILD_DIR", 0, 0},   {"{BUILD_DIRX}", 0, 0},   {"{}", 0, 0},         {"{ TIME}", 0, 0},
        {"BUILD_DIR}", 0, 0},   {"{{TIME}}", 0, 0},       {"{{TIME}}", 1, 6},   {"", 0, 0},
    };
    for (const auto& c : cases) {
        WideString text = wide(c.text);
        std::size_t units = 99;
        const FixedPlaceholderName* found = placeholderAt(text.c_str(), c.at, units);
        EXPECT_EQ(found != nullptr, c.units != 0) << c.text;
        EXPECT_EQ(units, c.units) << c.text;
    }
}

}  // namespace
