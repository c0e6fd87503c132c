// Test seam: replace entries of the operation table for one test and put them back after.
#pragma once

#include <string>

#include <gtest/gtest.h>

#include "platform/platform.h"

// Saves the table before each test and restores it afterwards.
// real() is the table as it was before the test, for replacements that pass calls on.
class PlatformTest : public ::testing::Test {
public:
    static const PlatformOperations& real() { return saved_; }

protected:
    void SetUp() override { saved_ = os; }
    void TearDown() override { os = saved_; }

private:
    static inline PlatformOperations saved_{};
};

// UTF-16 text as a std::string for messages and comparisons (ASCII kept, others as \uXXXX).
std::string narrow(const WideChar* text);
std::basic_string<WideChar> wide(const std::string& ascii);
// Paths written with '/' in the tests, in the target's own separator.
std::basic_string<WideChar> native(const std::string& ascii);
std::string nativeNarrow(const std::string& ascii);
// A fresh empty directory for one test, in native form, without a trailing separator.
std::basic_string<WideChar> makeScratchDirectory(const std::string& name);
// Reads a whole file by its native path; empty when it cannot be read.
std::string readWholeFile(const std::basic_string<WideChar>& path);
// The text as a death-test pattern matching it literally (GoogleTest's simple regular
// expressions on Windows know no character classes).
std::string literalPattern(const std::string& text);
void writeWholeFile(const std::basic_string<WideChar>& path, const std::string& contents);
