// exit and abort are linked as __wrap_exit and __wrap_abort (-Wl,--wrap). Within runToEnd on
// its own thread they jump back to it; otherwise they go on to the C library's.
#include "tests/fuzz/designed_end.h"

#include <pthread.h>
#include <sanitizer/allocator_interface.h>
#include <sanitizer/common_interface_defs.h>
#include <sanitizer/lsan_interface.h>

#include <algorithm>
#include <csetjmp>
#include <cstdint>
#include <iterator>

extern "C" [[noreturn]] void __real_exit(int code);
extern "C" [[noreturn]] void __real_abort();

namespace {

std::jmp_buf* Landing = nullptr;
pthread_t LandingThread;
int ExitCode = 0;

bool landingHere() { return Landing != nullptr && pthread_equal(pthread_self(), LandingThread); }

// The blocks allocated on the landing thread during a run and not freed yet. A run that ends
// by exit or abort leaves them as the process end would: they are no leak. Open addressing
// in a fixed table, since the hooks may not allocate.
constexpr std::size_t kLiveSlots = 1 << 16;
const void* Live[kLiveSlots];
const void* const kFreedSlot = &Live;
bool Tracking = false;

std::size_t slotOf(const void* block) { return (reinterpret_cast<std::uintptr_t>(block) >> 4) * 0x9E3779B97F4A7C15u >> 48; }

void noteAllocation(const volatile void* block, std::size_t) {
    if (!Tracking || !landingHere()) return;
    for (std::size_t i = slotOf(const_cast<const void*>(block)), n = 0; n < kLiveSlots; i = (i + 1) % kLiveSlots, ++n) {
        if (Live[i] == nullptr || Live[i] == kFreedSlot) {
            Live[i] = const_cast<const void*>(block);
            return;
        }
    }
}

void noteRelease(const volatile void* block) {
    if (!Tracking || !landingHere()) return;
    for (std::size_t i = slotOf(const_cast<const void*>(block)), n = 0; n < kLiveSlots && Live[i] != nullptr;
         i = (i + 1) % kLiveSlots, ++n) {
        if (Live[i] == block) {
            Live[i] = kFreedSlot;
            return;
        }
    }
}

void startTracking() {
    static bool hooked = __sanitizer_install_malloc_and_free_hooks(noteAllocation, noteRelease) != 0;
    (void)hooked;
    std::fill(std::begin(Live), std::end(Live), nullptr);
    Tracking = true;
}

void stopTracking(bool designedEnd) {
    Tracking = false;
    if (!designedEnd) return;
    for (const void* block : Live) {
        if (block != nullptr && block != kFreedSlot) __lsan_ignore_object(block);
    }
}

}  // namespace

extern "C" [[noreturn]] void __wrap_exit(int code) {
    if (landingHere()) {
        ExitCode = code;
        std::longjmp(*Landing, 1);
    }
    __real_exit(code);
}

extern "C" [[noreturn]] void __wrap_abort() {
    if (landingHere()) std::longjmp(*Landing, 2);
    __real_abort();
}

Ending runToEnd(void (*body)(void*), void* context) {
    std::jmp_buf landing;
    int how = setjmp(landing);
    if (how == 0) {
        Landing = &landing;
        LandingThread = pthread_self();
        startTracking();
        body(context);
        stopTracking(false);
        Landing = nullptr;
        return Ending::Returned;
    }
    stopTracking(true);
    Landing = nullptr;
    return how == 1 ? Ending::Exited : Ending::Aborted;
}

int lastExitCode() { return ExitCode; }

void fuzzFault(const char* reason) {
    // Through the sanitizers' report stream, which stays open when the fuzzer closes stderr.
    __sanitizer_report_error_summary(reason);
    __builtin_trap();
}
