/* Runs a program under a seccomp filter that answers the named system calls with EPERM, as a
 * container's filter does for calls it does not know: the way to try the launcher's fallbacks
 * on a kernel that has every call.
 *
 *   refuse-calls CALL[,CALL...] PROGRAM [ARGUMENT...]
 *
 * Exit status 125 when the filter cannot be set up or the program cannot be run. */
#include <errno.h>
#include <seccomp.h>
#include <stdio.h>
#include <string.h>
#include <unistd.h>

static int fail(const char* what, const char* detail) {
    fprintf(stderr, "refuse-calls: %s%s%s\n", what, detail[0] ? ": " : "", detail);
    return 125;
}

int main(int argc, char** argv) {
    if (argc < 3) return fail("usage: refuse-calls CALL[,CALL...] PROGRAM [ARGUMENT...]", "");
    scmp_filter_ctx filter = seccomp_init(SCMP_ACT_ALLOW);
    if (filter == NULL) return fail("cannot make a filter", "");
    char calls[4096];
    snprintf(calls, sizeof calls, "%s", argv[1]);
    for (char* name = strtok(calls, ","); name != NULL; name = strtok(NULL, ",")) {
        int number = seccomp_syscall_resolve_name(name);
        if (number == __NR_SCMP_ERROR) return fail("no such system call", name);
        if (seccomp_rule_add(filter, SCMP_ACT_ERRNO(EPERM), number, 0) != 0) return fail("cannot refuse", name);
    }
    /* The filter sets no_new_privs itself, so that no root is needed to load it. */
    int error = seccomp_load(filter);
    if (error != 0) return fail("cannot load the filter", strerror(-error));
    seccomp_release(filter);
    execv(argv[2], argv + 2);
    return fail("cannot run", argv[2]);
}
