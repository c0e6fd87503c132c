#include "tests/death_checks.h"

#include <cstdio>

#ifdef _WIN32
#include <io.h>
#else
#include <csignal>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "tests/recording_platform.h"

bool diedOfAbort(int exitStatus) {
#ifdef _WIN32
    return exitStatus == 3;
#else
    return WIFSIGNALED(exitStatus) && WTERMSIG(exitStatus) == SIGABRT;
#endif
}

std::string onlyLine(const std::string& text) {
    return "^" + literalPattern(text) + "\n" ZORVEL_EMULATOR_DEATH_LINE "$";
}

void sendStandardOutputToStandardError() {
    std::fflush(stdout);
#ifdef _WIN32
    _dup2(_fileno(stderr), _fileno(stdout));
#else
    dup2(fileno(stderr), fileno(stdout));
#endif
}
