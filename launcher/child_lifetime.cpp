// The child's lifetime: a job of the launcher's for the child, and the launcher's place in
// the shutdown order.
#include "launcher/child_lifetime.h"

#include "support/failure_output.h"
#include "support/wide_buffer.h"

namespace {

// Held until the launcher ends: its closing, by the system at the launcher's end, is what
// ends the child. Never closed here.
Handle ChildJob = nullptr;

// At a log-off or shutdown the system ends processes from the highest level down, and one
// without a window or a console (as the windowed launcher is) is simply ended when its turn
// comes. With the default level the launcher's turn might come before its child's, and the
// job would end the child while it is still saving its work; the lowest level applications
// may take puts the launcher after every application that keeps the default.
void shutDownAfterChild() {
    os.SetProcessShutdownParameters(win::kShutdownLevelLastApplication, 0);  // result not examined
}

// A job that ends its processes when it is closed, and lets what they start leave it.
Handle jobForChild(Handle process) {
    Handle job = os.CreateJobObjectW(nullptr, nullptr);
    if (job == nullptr) return nullptr;
    if (!os.SetInformationJobObject(job, win::kJobObjectLimitKillOnJobClose | win::kJobObjectLimitSilentBreakawayOk) ||
        !os.AssignProcessToJobObject(job, process)) {
        os.CloseHandle(job);
        return nullptr;
    }
    return job;
}

}  // namespace

void bindChildToLauncher(const ProcessInformation& child) {
    shutDownAfterChild();
    if (child.process != nullptr) ChildJob = jobForChild(child.process);
    if (os.ResumeThread(child.thread) == win::kResumeThreadFailed) {
        Dword error = os.GetLastError();
        if (child.process != nullptr) os.TerminateProcess(child.process, 1);
        printSystemError("Error, couldn't launch child", error);
        exitAfterFailure();
    }
}
