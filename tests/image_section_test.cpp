// Sections of the running test program itself, found the way a launcher finds its data.
#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

namespace {

TEST(ImageSectionTest, FindsSectionsOfTheRunningProgramAndNothingElse) {
    std::uint64_t length = 0;
#ifdef _WIN32
    // The loader maps every section; the compiler's identification is read-only data.
    const unsigned char* found = os.findImageSection(".rdata", &length);
    ASSERT_NE(found, nullptr);
    std::string bytes(reinterpret_cast<const char*>(found), static_cast<std::size_t>(length));
    EXPECT_NE(bytes.find("GCC: ("), std::string::npos);
#else
    // Not loaded by anyone: read from the program's own file.
    const unsigned char* found = os.findImageSection(".comment", &length);
    ASSERT_NE(found, nullptr);
    std::string bytes(reinterpret_cast<const char*>(found), static_cast<std::size_t>(length));
    EXPECT_EQ(bytes.rfind("GCC: (", 0), 0u);
#endif
    for (const char* name : {".zvdata", ".rdat", ".rdata.longer", ""}) {
        EXPECT_EQ(os.findImageSection(name, &length), nullptr) << name;
    }
}

}  // namespace
