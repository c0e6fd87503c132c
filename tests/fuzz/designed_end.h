// The launcher's designed ends (exit with code 2 after a message, abort on a broken
// invariant) brought back to the fuzz harness, so that one process tries many inputs.
#pragma once

enum class Ending { Returned, Exited, Aborted };

// Runs body(context) on the calling thread. A call of exit or abort made on this thread
// while body runs comes back here instead of ending the process; anywhere else they keep
// their meaning. Frames between are left without their destructors running, as the process
// end would have left them: the harness frees what the code under test owns.
Ending runToEnd(void (*body)(void*), void* context);

template <class Body>
Ending runToEnd(Body&& body) {
    return runToEnd([](void* context) { (*static_cast<Body*>(context))(); }, &body);
}

// The code the last exit was called with.
int lastExitCode();

// An outcome the code under test must never reach: reported as a crash with the reason.
[[noreturn]] void fuzzFault(const char* reason);
