// What a death test asks of the way its statement ended, the same on both targets.
//
// ExitedUnsuccessfully (EXPECT_DEATH) and an empty pattern take any end at all, a sanitizer's
// report included; these take only the end that was meant.
#pragma once

#include <string>

// Ended by abort(): killed by SIGABRT on Linux; on Windows the C runtime ends the process with
// exit code 3.
bool diedOfAbort(int exitStatus);

// What qemu-user, which runs the arm64 tests here, prints itself when the program it runs dies
// of a signal: its own line, not the program's, so it is let through there.
#if defined(__aarch64__)
#define ZORVEL_EMULATOR_DEATH_LINE "(qemu: uncaught target signal [0-9]+ \\([^)]*\\) - core dumped\n)?"
#else
#define ZORVEL_EMULATOR_DEATH_LINE ""
#endif

// The standard error of a statement that prints nothing on its way to its end: a report
// printed on the way (a sanitizer's, the C runtime's) fails the test.
inline const std::string kNothingPrinted = "^" ZORVEL_EMULATOR_DEATH_LINE "$";

// The pattern of exactly this one line on standard error, the line feed included.
std::string onlyLine(const std::string& text);

// The launcher prints its fixed failure lines on standard output, which a death test does not
// read: called first in the statement, they reach standard error, where the pattern sees them.
void sendStandardOutputToStandardError();
