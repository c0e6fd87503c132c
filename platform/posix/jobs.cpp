// The child's lifetime on Linux: job objects as far as a launcher uses them, the resumption of
// a suspended start, and the shutdown order (which Linux does not have).
//
// A job that kills on close stands for the parent-death signal: a start placed in it before it
// runs is made with PR_SET_PDEATHSIG (SIGKILL) when its thread is resumed, so the kernel ends
// the child when the launcher's thread that made it ends, however the launcher ends. What the
// child starts is never touched, as with silent breakaway. Closing the job's handle kills its
// children, as Windows does when the last handle of such a job closes.
#include "platform/posix/posix_layer.h"

#include <signal.h>

namespace posix {

Handle createJobObject(void*, const WideChar* name) {
    if (name != nullptr) return failWith(win::kErrorInvalidParameter, Handle{nullptr});
    Object* job = newObject(Kind::Job, -1);
    job->job = std::make_shared<JobState>();
    return job;
}

Bool setInformationJobObject(Handle handle, Dword limitFlags) {
    Object* job = objectOf(handle);
    if (job == nullptr || job == kInvalidHandle || job->kind != Kind::Job) return failWith(win::kErrorInvalidHandle, kFalse);
    job->job->limitFlags = limitFlags;
    return kTrue;
}

// Only a start that has not run yet can be given its parent-death signal; a running process,
// or one in a job already, is refused as an outer job that forbids it would be.
Bool assignProcessToJobObject(Handle jobHandle, Handle processHandle) {
    Object* job = objectOf(jobHandle);
    Object* process = objectOf(processHandle);
    if (job == nullptr || job == kInvalidHandle || job->kind != Kind::Job || process == nullptr ||
        process == kInvalidHandle || process->kind != Kind::Process) {
        return failWith(win::kErrorInvalidHandle, kFalse);
    }
    if (startedPid(process) != 0 || process->start == nullptr || process->start->job != nullptr) {
        return failWith(win::kErrorAccessDenied, kFalse);
    }
    process->start->job = job->job;
    job->job->members.push_back(process->start);
    return kTrue;
}

// The previous suspend count: 1 for a suspended start now made, 0 for anything running.
Dword resumeThread(Handle handle) {
    Object* thread = objectOf(handle);
    if (thread == nullptr || thread == kInvalidHandle || thread->kind != Kind::Thread) {
        return failWith(win::kErrorInvalidHandle, win::kResumeThreadFailed);
    }
    ChildStart* start = thread->start.get();
    if (start == nullptr || start->pid != 0) return 0;
    if (start->endedBeforeStart) return 1;
    if (!spawnChild(*start)) return failWithErrno(win::kResumeThreadFailed);
    return 1;
}

// Linux ends a session's processes by signals, not in an order of levels: accepted, no effect.
Bool setProcessShutdownParameters(Dword level, Dword) {
    if (level > 0x4FF) return failWith(win::kErrorInvalidParameter, kFalse);
    return kTrue;
}

void closeJob(Object* job) {
    if ((job->job->limitFlags & win::kJobObjectLimitKillOnJobClose) == 0) return;
    for (const std::shared_ptr<ChildStart>& member : job->job->members) {
        // A reaped child's number may belong to another process by now.
        if (member->pid != 0 && !member->reaped) kill(member->pid, SIGKILL);
        if (member->pid == 0) member->endedBeforeStart = true;
    }
}

}  // namespace posix
