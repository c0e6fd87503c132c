// The launcher's entry on Linux. The arguments are read where Windows keeps them, from the
// process's own command line, so main needs none.
#include <signal.h>

#include "launcher/main.h"
#include "platform/posix/posix_layer.h"

int main() {
    // An ignored SIGCHLD, inherited from whoever started the launcher, has the kernel reap the
    // child the moment it ends, taking its exit code with it: the launcher could not see its
    // end. Set back before any child is made.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    sigaction(SIGCHLD, &byDefault, nullptr);
    int exitCode = launcherMain();
    // A child that a signal ended: the launcher ends by the same signal, so that its parent
    // sees what it would have seen without the launcher.
    posix::leaveAsTheChildLeft(exitCode);
    return exitCode;
}
