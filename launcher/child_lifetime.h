// The child's lifetime beside the launcher's: the child ends when the launcher is killed,
// however that happens, and a log-off or shutdown ends the launcher only after its child.
//
// The child is started suspended, placed in a job of the launcher's that kills what is in it
// when its last handle closes (the launcher's handle, closed by the system when the launcher
// ends in any way), and only then let run. What the child itself starts leaves the job
// silently, so that an updater or a browser it opens lives on; a launcher that ends normally
// (its child has ended) therefore ends nothing. On Linux the same calls give the child a
// parent-death signal.
#pragma once

#include "platform/platform.h"

// Creation flags that the child is started with, added to the launch's own.
constexpr Dword kChildLifetimeCreationFlags = win::kCreateSuspended;

// Places the suspended child in the launcher's job and lets it run. A child that cannot be
// placed (an outer job that forbids it, an older system) runs all the same, without the job.
// A child that cannot be let run is terminated, and the launch fails as a start that the
// system refused: "Error, couldn't launch child" with the reason, exit code 2.
void bindChildToLauncher(const ProcessInformation& child);
