// The launcher's own path: directory part rules and the caches.
#include "support/own_executable_path.h"

#include <string>

#include "support/wide_buffer.h"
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
    EXPECT_DEATH(
        {
            os.GetModuleFileNameW = [](Handle, WideChar*, Dword) { return Dword{0}; };
            EXPECT_EQ(getOwnExecutablePath()[0], 0) << "this one reports nothing";
            getModuleFileName();
        },
        "");
}

TEST(OwnExecutablePathDeathTest2, DirectoryPartOfAPathThatDoesNotFitAborts) {
    getDirectoryPart(WideString(4096, WIDE('p')).c_str());
    EXPECT_DEATH(getDirectoryPart(WideString(4097, WIDE('p')).c_str()), "");
}

}  // namespace
