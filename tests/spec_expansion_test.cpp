// Spec expansion against a platform whose folders, module path and clock the test fixes.
#include "support/spec_expansion.h"

#include <cstdlib>
#include <string>

#include "support/environment.h"
#include "support/wide_buffer.h"
#include "tests/death_checks.h"
#include "tests/recording_platform.h"

namespace {

using WideString = std::basic_string<WideChar>;

WideString FakeTemp, FakeHome, FakeCache, FakeModule;
bool FoldersFail = false;
bool ModuleFails = false;
std::uint64_t FakeTime = 0;
int ClockReads = 0;

Dword fakeTempPath(Dword size, WideChar* buffer) {
    if (FakeTemp.size() + 1 > size) return static_cast<Dword>(FakeTemp.size() + 1);
    std::copy(FakeTemp.c_str(), FakeTemp.c_str() + FakeTemp.size() + 1, buffer);
    return static_cast<Dword>(FakeTemp.size());
}
std::int32_t fakeFolder(Handle, int folder, Handle, Dword, WideChar* path) {
    if (FoldersFail) return -1;
    const WideString& value = folder == win::kCsidlProfile ? FakeHome : FakeCache;
    std::copy(value.c_str(), value.c_str() + value.size() + 1, path);
    return win::kSOk;
}
Dword fakeModule(Handle, WideChar* buffer, Dword size) {
    if (ModuleFails) return 0;
    std::size_t length = std::min<std::size_t>(FakeModule.size(), size - 1);
    std::copy(FakeModule.c_str(), FakeModule.c_str() + length, buffer);
    buffer[length] = 0;
    return length == FakeModule.size() ? static_cast<Dword>(length) : size;
}
void fakeClock(FileTime* time) {
    ++ClockReads;
    time->low = static_cast<Dword>(FakeTime);
    time->high = static_cast<Dword>(FakeTime >> 32);
}

class SpecExpansionTest : public PlatformTest {
protected:
    void SetUp() override {
        PlatformTest::SetUp();
        FakeTemp = native("/tmp/t/");
        FakeHome = native("/home/ann");
        FakeCache = native("/home/ann/cache");
        FakeModule = native("/apps/tool.exe");
        FoldersFail = ModuleFails = false;
        FakeTime = 133000000000000420ull;  // 42 microseconds into its second
        ClockReads = 0;
        os.GetTempPathW = fakeTempPath;
        os.SHGetFolderPathW = fakeFolder;
        os.GetModuleFileNameW = fakeModule;
        os.GetSystemTimeAsFileTime = fakeClock;
        for (const char* name : {"ZORVEL_ONEFILE_START", "ZORVEL_ONEFILE_TIME_US", "ZORVEL_ONEFILE_RANDOM", "ZORVEL_ONEFILE_PARENT",
                                 "ZORVEL_ONEFILE_CACHE_DIR"}) {
            unsetEnvVar(name);
        }
    }

    // The expansion of spec ('/' written for the separator) into a buffer of capacity units.
    std::pair<bool, std::string> expand(const std::string& spec, std::size_t capacity = 4096) {
        WideString text = native(spec);
        WideString buffer(capacity, WIDE('#'));
        bool ok = expandSpec(buffer.data(), text.c_str(), capacity);
        return {ok, narrow(buffer.c_str())};
    }
};
using SpecExpansionDeathTest = SpecExpansionTest;

TEST_F(SpecExpansionTest, ExpandsEachVariable) {
    const struct {
        const char* spec;
        bool ok;
        const char* result;  // '/' stands for the separator
    } cases[] = {
        {"", true, ""},
        {"plain/text", true, "plain/text"},
        {"{TEMP}", true, "/tmp/t"},
        {"{HOME}/x", true, "/home/ann/x"},
        {"{CACHE_DIR}/Velmorand/{VERSION}", true, "/home/ann/cache/Velmorand/1.12.3.0"},
        {"{cache_dir}|{Version}|{file_version}|{PRODUCT_VERSION}", true, "/home/ann/cache|1.12.3.0|1.12.3.0|1.12.3.0"},
        {"{COMPANY}-{PRODUCT}", true, "Zorvel-Velmorand"},
        {"{PROGRAM}", true, "/apps/tool.exe"},
        {"{PROGRAM_BASE}", true, "/apps/tool"},
        {"{PROGRAM_DIR}", true, "/apps"},
        {"{VERSION}/", true, "1.12.3.0/"},
        {"a}b", true, "a}b"},
        {"ab{TE", true, "ab"},
        {"x{ab{TEMP}", true, "x/tmp/t"},
        {"before{}", false, "before"},
        {"before{NOPE}after", false, "before"},
        {"{TEMPX}", false, ""},
    };
    for (const auto& c : cases) {
        auto [ok, result] = expand(c.spec);
        EXPECT_EQ(ok, c.ok) << c.spec;
        EXPECT_EQ(result, nativeNarrow(c.result)) << c.spec;
    }
}

TEST_F(SpecExpansionTest, LiteralTextFillsTheBufferExactly) {
    EXPECT_EQ(expand("abcdefg", 8), std::make_pair(true, std::string("abcdefg")));
    EXPECT_EQ(expand("abcdefgh", 8), std::make_pair(false, std::string("abcdefg")));
}

TEST_F(SpecExpansionTest, ProgramSuffixIsCutWhateverItsCase) {
    const struct {
        const char* module;
        const char* base;
    } cases[] = {{"/a/TOOL.EXE", "/a/TOOL"}, {"/a/tool.Exe", "/a/tool"}, {"/a/tool", "/a/tool"},
                 {".exe", ""}, {"/a/tool.exe.bak", "/a/tool.exe.bak"}};
    for (const auto& c : cases) {
        FakeModule = native(c.module);
        EXPECT_EQ(expand("{PROGRAM_BASE}").second, nativeNarrow(c.base)) << c.module;
    }
    FakeModule = wide("tool.exe");
    EXPECT_EQ(expand("{PROGRAM_DIR}").second, "tool.exe") << "no separator: the path stays whole";
}

TEST_F(SpecExpansionTest, SystemFailuresMakeTheResultFalse) {
    ModuleFails = true;
    for (const char* spec : {"p{PROGRAM}", "p{PROGRAM_BASE}", "p{PROGRAM_DIR}"}) {
        EXPECT_EQ(expand(spec), std::make_pair(false, std::string("p"))) << spec;
    }
    FoldersFail = true;
    EXPECT_FALSE(expand("{HOME}").first);
    EXPECT_FALSE(expand("{CACHE_DIR}").first);
}

TEST_F(SpecExpansionTest, StripRemovesEverySeparatorAtTheEndOfTheOutput) {
    FakeHome = WideString();
    EXPECT_EQ(expand("a//{HOME}").second, "a") << "an empty value strips the literal before it";
    FakeHome = native("/");
    EXPECT_EQ(expand("{HOME}").second, "");
    FakeTemp = native("/t///");
    EXPECT_EQ(expand("{TEMP}/x").second, nativeNarrow("/t/x"));
    if (kHasDriveDesignators) {
        FakeCache = wide("D:\\");
        EXPECT_EQ(expand("{CACHE_DIR}").second, "D:");
    }
}

// ZORVEL_ONEFILE_CACHE_DIR moves {CACHE_DIR} alone, when it holds an absolute path.
TEST_F(SpecExpansionTest, CacheDirVariableMovesTheCacheFolderWhenAbsolute) {
    // An absolute folder of the target's: "/srv/apps" on Linux, "D:\srv\apps" on Windows.
    const std::string root = kHasDriveDesignators ? "D:" : "";
    const std::string moved = root + "/srv/apps";
    const struct {
        std::string value;  // '/' stands for the separator
        std::string expanded;
    } common[] = {
        {moved, moved + "/Velmorand/1.12.3.0"},
        {moved + "//", moved + "/Velmorand/1.12.3.0"},
        {"relative/apps", "/home/ann/cache/Velmorand/1.12.3.0"},
        {"", "/home/ann/cache/Velmorand/1.12.3.0"},
    };
    for (const auto& c : common) {
        setEnvVar(kCacheDirVariable, native(c.value).c_str());
        EXPECT_EQ(expand("{CACHE_DIR}/Velmorand/{VERSION}"), std::make_pair(true, nativeNarrow(c.expanded))) << c.value;
        EXPECT_EQ(expand("{cache_dir}"), std::make_pair(true, nativeNarrow(c.value.empty() || c.value[0] == 'r'
                                                                                ? "/home/ann/cache" : moved)))
            << c.value;
    }
    setEnvVar(kCacheDirVariable, native(moved).c_str());
    EXPECT_EQ(expand("{HOME}|{TEMP}|{PROGRAM_DIR}").second, nativeNarrow("/home/ann|/tmp/t|/apps")) << "nothing else moves";
    EXPECT_EQ(expand("{CACHE_DIR}", moved.size()), std::make_pair(false, std::string())) << "too long for the output";
    EXPECT_EQ(expand("{CACHE_DIR}", moved.size() + 1), std::make_pair(true, nativeNarrow(moved)));
    if (kHasDriveDesignators) {
        const struct {
            const char* value;
            const char* expanded;
        } windows[] = {
            {"D:\\Apps", "D:\\Apps"},
            {"D:/Apps", "D:/Apps"},
            {"\\\\server\\share\\apps\\", "\\\\server\\share\\apps"},
            {"\\\\?\\C:\\Apps", "\\\\?\\C:\\Apps"},
            {"D:Apps", "/home/ann/cache"},        // relative to the drive's current folder
            {"\\Apps", "/home/ann/cache"},       // relative to the current drive
        };
        for (const auto& c : windows) {
            setEnvVar(kCacheDirVariable, wide(c.value).c_str());
            std::string expected = c.expanded[0] == '/' ? nativeNarrow(c.expanded) : std::string(c.expanded);
            EXPECT_EQ(expand("{CACHE_DIR}"), std::make_pair(true, expected)) << c.value;
        }
    }
}

TEST(SpecUsesCacheDir, FindsThePlaceholderInAnyLetterCase) {
    EXPECT_TRUE(specUsesCacheDir(WIDE("{CACHE_DIR}/a")));
    EXPECT_TRUE(specUsesCacheDir(WIDE("x/{Cache_Dir}")));
    EXPECT_FALSE(specUsesCacheDir(WIDE("{TEMP}/a")));
    EXPECT_FALSE(specUsesCacheDir(WIDE("{CACHE_DIR")));
    EXPECT_FALSE(specUsesCacheDir(WIDE("")));
}

TEST_F(SpecExpansionTest, TempThatDoesNotFitContributesNothing) {
    FakeTemp = native("/a/very/long/temporary/folder/");
    EXPECT_EQ(expand("x{TEMP}", 10), std::make_pair(true, std::string("x")));
}

TEST_F(SpecExpansionTest, NameLongerThanTheNameBufferIsUnknown) {
    std::string spec = "ok{" + std::string(2000, 'T') + "}";
    EXPECT_EQ(expand(spec), std::make_pair(false, std::string("ok")));
}

TEST_F(SpecExpansionTest, ProcessIdComesFromTheParentVariable) {
    setEnvVar("ZORVEL_ONEFILE_PARENT", WIDE("812"));
    EXPECT_EQ(expand("{PID}").second, "812");
    unsetEnvVar("ZORVEL_ONEFILE_PARENT");
    EXPECT_EQ(expand("{PID}").second, std::to_string(os.GetCurrentProcessId()));
    setEnvVar("ZORVEL_ONEFILE_PARENT", WIDE(""));
    EXPECT_EQ(expand("{PID}").second, std::to_string(os.GetCurrentProcessId()));
}

TEST_F(SpecExpansionDeathTest, ParentVariableWithALetterAborts) {
    setEnvVar("ZORVEL_ONEFILE_PARENT", WIDE("81a"));
    EXPECT_EXIT(expand("{PID}"), diedOfAbort, kNothingPrinted);
}

TEST_F(SpecExpansionDeathTest, ValueThatDoesNotFitAborts) {
    EXPECT_EQ(expand("{VERSION}", 9).second, "1.12.3.0");
    EXPECT_EXIT(expand("{VERSION}", 8), diedOfAbort, kNothingPrinted);
}

TEST_F(SpecExpansionTest, TimeValuesAreComputedOnceAndCached) {
    auto first = expand("{TIME}-{TIME}-{TIME_US}");
    EXPECT_EQ(first.second, "133000000000000420-133000000000000420-000042");
    EXPECT_EQ(ClockReads, 2) << "TIME and TIME_US each read the clock once";
    FakeTime += 10000000;
    EXPECT_EQ(expand("{TIME}|{TIME_US}").second, "133000000000000420|000042");

    WideChar* stored = getEnvVar("ZORVEL_ONEFILE_START");
    ASSERT_NE(stored, nullptr);
    EXPECT_EQ(narrow(stored), "133000000000000420");
    std::free(stored);

    unsetEnvVar("ZORVEL_ONEFILE_START");
    EXPECT_EQ(expand("{TIME}").second, "133000000010000420");
}

TEST_F(SpecExpansionTest, RandomTokenIsStoredAndReused) {
    std::string token = expand("{RANDOM}").second;
    EXPECT_EQ(token.size(), 11u);
    EXPECT_EQ(expand("{RANDOM}/{random}").second, nativeNarrow(token + "/" + token));
    setEnvVar("ZORVEL_ONEFILE_RANDOM", WIDE("any form!"));
    EXPECT_EQ(expand("{RANDOM}").second, "any form!");
}

TEST_F(SpecExpansionTest, RealFoldersHaveNoTrailingSeparator) {
    PlatformTest::TearDown();  // the real system from here on
    for (const char* spec : {"{TEMP}", "{HOME}", "{CACHE_DIR}", "{PROGRAM_DIR}"}) {
        auto [ok, result] = expand(spec);
        EXPECT_TRUE(ok) << spec;
        ASSERT_FALSE(result.empty()) << spec;
        EXPECT_NE(static_cast<WideChar>(result.back()), kPathSeparator) << spec << " gave " << result;
    }
}

}  // namespace
