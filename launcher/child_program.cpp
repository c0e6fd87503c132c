// A batch file's command line is run by cmd.exe as a command: the first word of the child's
// line, the launcher's path, names the program cmd.exe starts. Nothing but a program of the
// system's own kind is started.
#include "launcher/child_program.h"

#include "support/failure_output.h"
#include "support/own_executable_path.h"
#include "support/wide_buffer.h"

namespace {

bool endsWithFolded(const WideChar* text, const char* ending) {
    std::size_t length = wideLength(text), endingLength = 0;
    while (ending[endingLength] != 0) ++endingLength;
    if (length < endingLength) return false;
    for (std::size_t k = 0; k < endingLength; ++k) {
        WideChar unit = text[length - endingLength + k];
        if (unit >= WIDE('A') && unit <= WIDE('Z')) unit = static_cast<WideChar>(unit + ('a' - 'A'));
        if (unit != static_cast<WideChar>(ending[k])) return false;
    }
    return true;
}

bool isBatchFile(const WideChar* path) {
    return kHasDriveDesignators && (endsWithFolded(path, ".bat") || endsWithFolded(path, ".cmd"));
}

bool isTheLauncher(const WideChar* path) {
    const WideChar* own = getOwnExecutablePath();
    if (own[0] == 0) return false;
    return kHasDriveDesignators ? os.wcsicmp(path, own) == 0 : wideEqual(path, own);
}

}  // namespace

void refuseChildThatRunsTheLauncher(const WideChar* application) {
    static WideBuffer<8192> reason;
    reason.text[0] = 0;
    if (isBatchFile(application)) {
        appendNarrow(reason, "the application '");
        appendWide(reason, application);
        appendNarrow(reason, "' is a batch file, which Windows would run through cmd.exe with the launcher's own "
                             "command line; pack the program it runs as --main, with its arguments as --arg");
    } else if (isTheLauncher(application)) {
        appendNarrow(reason, "the application '");
        appendWide(reason, application);
        appendNarrow(reason, "' is this launcher itself");
    } else {
        return;
    }
    exitWithReason("Error, couldn't launch child", reason.text);
}
