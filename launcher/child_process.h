// Starts the unpacked application as the child, waits for it and hands back its exit code.
#pragma once

#include <atomic>

#include "platform/platform.h"
#include "support/wide_buffer.h"

// Holds the child's process handle while the launcher waits for it, null otherwise. The main
// thread owns the handle and is the only one to close it; the console control handler
// borrows it by taking it out of the slot and puts it back when it is done; the tidy thread
// only looks whether it is set (the list of threads: launcher/main.cpp).
extern std::atomic<Handle> ChildProcess;
extern WideBuffer<32768> CommandLineBuffer;

// Starts ApplicationPath with the launcher's arguments (the fixed ones of its pack after the
// first), standard handles, environment (with the fixed variables) and current directory, and
// returns the child's process handle, which ChildProcess holds from then on. buildFolder is the
// unpacked folder, {BUILD_DIR} of the fixed texts. Ends the process when the child cannot be
// started, or must not be (refuseChildThatRunsTheLauncher); when the system refused it for
// where it lies (os.isRefusedForItsPlace), a second line names buildFolder (null: the
// application's own folder) and the way out.
Handle startChild(const WideChar* buildFolder = nullptr);
// Waits for the child that startChild started and returns the exit code to report. Between
// the two the launcher may do what can wait for the child to run (the verified record).
int awaitChild(Handle process);
// startChild, then awaitChild.
int launchChild(const WideChar* buildFolder = nullptr);
// Joins the arguments into CommandLineBuffer, quoted where needed, with one blank between.
void buildChildCommandLine(WideChar** arguments, int count);
void appendArgument(const WideChar* argument);
// On an interrupt, break, close, logoff or shutdown event while a child runs, gives the
// child 5000 ms to end and terminates it otherwise, with kForcedEndExitCode, and passes the
// event on. A console launcher (not a windowed image) shares its console with the child: it
// takes an interrupt or break that comes while the child runs as handled and does nothing
// else, and in session 0 it takes every log-off as handled. Other events, and every event
// while no child runs, are passed on at once.
Bool onConsoleControl(Dword event);
