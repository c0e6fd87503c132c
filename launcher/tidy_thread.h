// The tidy thread: what a start that wrote into its build's folder removes after itself, beside
// its child. The steps it takes are old_builds.h's.
#pragma once

#include "platform/platform.h"

// Called once every file is in place, the folder claimed, and before the child starts. A
// start that writes into the folder (files, or only the record of what it verified) tidies up
// on a thread of its own, which waits for the child to start: it removes the temporaries of
// dead writers in a folder this start did not make (one it made holds none from before it);
// and after a start that wrote files, at low priority and never waited for, the application's
// other builds beside the folder (unless packed with --keep-old-versions).
void startTidyThread(const WideChar* targetDirectory, bool wroteFiles, bool writesRecord);
// Called once the child has ended: waits, for a bounded while, until the tidy thread (if one
// runs) has removed the dead writers' temporaries.
void awaitDeadPartialsRemoved();
