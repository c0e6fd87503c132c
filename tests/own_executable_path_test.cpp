// The launcher's own path: directory part rules and the caches.
#include "support/own_executable_path.h"

#include <cstdio>
#include <cstdlib>
#include <string>

#include "support/wide_buffer.h"
#include "tests/death_checks.h"
#include "tests/recording_platform.h"

namespace {

using WideString = std::basic_string<WideChar>;

TEST(OwnExecutablePath, DirectoryPartCutsAtTheLastSeparator) {
    const struct {
        const char* path;
        const char* directory;
    } cases[] = {
        {"C:/Apps/run.exe", "C:/Apps"}, {"D:/tool.exe", "D:"}, {"run.exe", "run.exe"},
        {"/run.exe", ""}, {"C:/Apps/", "C:/Apps"}, {"", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(narrow(getDirectoryPart(native(c.path).c_str())), narrow(native(c.directory).c_str())) << c.path;
    }
}

int ModuleCalls = 0;
class OwnExecutablePathTest : public PlatformTest {};
using OwnExecutablePathDeathTest = OwnExecutablePathTest;

TEST_F(OwnExecutablePathTest, CachesAskTheSystemOnce) {
    const WideChar* first = getOwnExecutablePath();
    ASSERT_NE(first[0], 0);
    const WideChar* module = getModuleFileName();
    EXPECT_EQ(narrow(first), narrow(module));
    os.GetModuleFileNameW = [](Handle, WideChar*, Dword) {
        ++ModuleCalls;
        return Dword{0};
    };
    EXPECT_EQ(getOwnExecutablePath(), first);
    EXPECT_EQ(getModuleFileName(), module);
    EXPECT_EQ(ModuleCalls, 0);
}

TEST_F(OwnExecutablePathDeathTest, ModuleFileNameAbortsWithoutAPath) {
    // A fresh process, whose caches are empty.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    // The child reports a wrong first answer by an end of its own, which the parent refuses.
    EXPECT_EXIT(
        {
            os.GetModuleFileNameW = [](Handle, WideChar*, Dword) { return Dword{0}; };
            if (getOwnExecutablePath()[0] != 0) {
                std::fputs("the own path reported something\n", stderr);
                std::exit(1);
            }
            getModuleFileName();
        },
        diedOfAbort, kNothingPrinted);
}

TEST(OwnExecutablePathDeathTest2, DirectoryPartOfAPathThatDoesNotFitAborts) {
    getDirectoryPart(WideString(4096, WIDE('p')).c_str());
    EXPECT_EXIT(getDirectoryPart(WideString(4097, WIDE('p')).c_str()), diedOfAbort, kNothingPrinted);
}

}  // namespace
