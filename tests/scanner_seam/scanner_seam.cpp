// A launcher that stands in for a machine with a real-time scanner, for the bench and the
// tests: linked into a stub of its own, it puts itself over the operation table before the
// launcher runs.
//
//   ZORVEL_TEST_CLOSE_DELAY_MS=N        every close of a file opened for writing waits N ms
//                                       first, as a close waits for a scanner to read the file
//   ZORVEL_TEST_CLOSING_THREADS=off     the writer closes and moves every file itself
//   ZORVEL_TEST_CLOSING_THREADS=N       closing threads once a start writes more than N files,
//                                       however fast its closes
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "launcher/file_placement.h"
#include "platform/platform.h"

namespace {

PlatformOperations Below;
Dword CloseDelayMilliseconds = 0;

// The handles of files opened for writing and not yet closed, without a lock: the writer adds,
// any closing thread removes.
constexpr std::size_t kTracked = 4096;
std::atomic<Handle> WrittenFiles[kTracked];

void track(Handle file) {
    for (auto& slot : WrittenFiles) {
        Handle empty = nullptr;
        if (slot.compare_exchange_strong(empty, file)) return;
    }
}
bool untrack(Handle file) {
    for (auto& slot : WrittenFiles) {
        Handle expected = file;
        if (slot.compare_exchange_strong(expected, nullptr)) return true;
    }
    return false;
}

Handle createFile(const WideChar* path, Dword access, Dword share, void* security, Dword disposition, Dword flags,
                  Handle model) {
    Handle file = Below.CreateFileW(path, access, share, security, disposition, flags, model);
    if ((access & win::kGenericWrite) != 0 && file != kInvalidHandle) track(file);
    return file;
}

Bool closeHandle(Handle object) {
    if (untrack(object)) Below.Sleep(CloseDelayMilliseconds);
    return Below.CloseHandle(object);
}

struct ScannerSeam {
    ScannerSeam() {
        const char* delay = std::getenv("ZORVEL_TEST_CLOSE_DELAY_MS");
        const char* threads = std::getenv("ZORVEL_TEST_CLOSING_THREADS");
        if (threads != nullptr && std::strcmp(threads, "off") == 0) ClosingThreadsAllowed = false;
        if (threads != nullptr && *threads >= '0' && *threads <= '9') {
            ClosingThreadsAfter = static_cast<std::uint32_t>(std::strtoul(threads, nullptr, 10));
            SlowCloseMicroseconds = 0;
        }
        if (delay == nullptr || std::strtoul(delay, nullptr, 10) == 0) return;
        CloseDelayMilliseconds = static_cast<Dword>(std::strtoul(delay, nullptr, 10));
        Below = os;
        os.CreateFileW = createFile;
        os.CloseHandle = closeHandle;
    }
} const InstalledBeforeTheLauncherRuns;

}  // namespace
