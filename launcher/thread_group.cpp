// The threads of a pool, started and ended alike.
#include "launcher/thread_group.h"

#include "launcher/thread_end.h"

namespace {

// The threads of both pools keep a few paths on their stacks and their read buffers on the
// heap: a quarter of a megabyte each keeps sixteen threads' reservations small.
constexpr Dword kGroupThreadStack = 256 * 1024;

Dword runGroupThread(void* parameter) {
    auto* group = static_cast<ThreadGroup*>(parameter);
    group->body(group->parameter);
    // The last touch of the group: its owner may free it from here on.
    group->ended.fetch_add(1);
    return 0;
}

}  // namespace

void beginThreadGroup(ThreadGroup& group, Dword (*body)(void* parameter), void* parameter) {
    group.body = body;
    group.parameter = parameter;
    group.count = 0;
    group.ended.store(0);
}

bool addGroupThread(ThreadGroup& group) {
    if (group.count == kMostGroupThreads) return false;
    Handle thread = os.CreateThread(nullptr, kGroupThreadStack, runGroupThread, &group, 0, nullptr);
    if (thread == nullptr) return false;
    group.threads[group.count++] = thread;
    return true;
}

void awaitThreadGroup(ThreadGroup& group) {
    for (Dword i = 0; i < group.count; ++i) awaitThreadEnd(group.threads[i], group.ended, group.count);
    group.count = 0;
}
