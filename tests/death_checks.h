// What a death test asks of the way its statement ended, the same on both targets.
//
// ExitedUnsuccessfully (EXPECT_DEATH) and an empty pattern take any end at all, a sanitizer's
// report included; these take only the end that was meant.
#pragma once

#include <string>

// Ended by abort(): killed by SIGABRT on Linux; on Windows the C runtime ends the process with
// exit code 3.
bool diedOfAbort(int exitStatus);

// The standard error of a statement that prints nothing on its way to its end: a report
// printed on the way (a sanitizer's, the C runtime's) fails the test.
inline const std::string kNothingPrinted = "^$";

// The pattern of exactly this one line on standard error, the line feed included.
std::string onlyLine(const std::string& text);

// The launcher prints its fixed failure lines on standard output, which a death test does not
// read: called first in the statement, they reach standard error, where the pattern sees them.
void sendStandardOutputToStandardError();
