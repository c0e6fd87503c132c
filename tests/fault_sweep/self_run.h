// Running this program again as a child, with its output in files and a time limit.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

enum class Ending { Exited, Aborted, Crashed, TimedOut };

struct SelfRun {
    Ending ending = Ending::Exited;
    long code = 0;  // the exit status; the signal or exception code when it crashed
    std::string out;
    std::string err;
};

// Runs this program with the arguments (the program's own name is added in front); standard
// output and error go to the two files, which are read back. A child still running after
// timeoutSeconds is killed.
SelfRun runSelf(const std::vector<std::string>& arguments, const std::filesystem::path& outFile,
                const std::filesystem::path& errFile, int timeoutSeconds);

// In the child: a crash ends the process with its code at once, without a debugger or a
// dialog.
void endCrashesQuietly();

std::string readFileBytes(const std::filesystem::path& path);
