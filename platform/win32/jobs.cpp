// The child's lifetime on Windows: job objects, the resumption of a suspended start and the
// process's place in the shutdown order, forwarded to the real calls.
#include "platform/win32/windows_layer.h"

#include <windows.h>

namespace windows {

// A null security record: the handle is not inherited, so the child cannot keep its own
// job alive, nor can anything else the launcher starts.
Handle createJobObject(void* security, const WideChar* name) {
    return CreateJobObjectW(static_cast<LPSECURITY_ATTRIBUTES>(security), name);
}

Bool setInformationJobObject(Handle job, Dword limitFlags) {
    JOBOBJECT_EXTENDED_LIMIT_INFORMATION limits{};
    limits.BasicLimitInformation.LimitFlags = limitFlags;
    return SetInformationJobObject(job, JobObjectExtendedLimitInformation, &limits, sizeof limits);
}

Bool assignProcessToJobObject(Handle job, Handle process) { return AssignProcessToJobObject(job, process); }

Dword resumeThread(Handle thread) { return ResumeThread(thread); }

Bool setProcessShutdownParameters(Dword level, Dword flags) { return SetProcessShutdownParameters(level, flags); }

}  // namespace windows
