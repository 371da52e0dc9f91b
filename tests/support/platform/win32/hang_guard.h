// testsupport::HangGuard in its Windows form (found ahead of the one in
// tests/support): Windows has no SIGALRM, so a timer of the thread pool
// ends the test process past the bound, and a regression fails the test
// instead of hanging the run.
#pragma once

#include <windows.h>

#include <cstdio>

namespace corvane::testsupport {

class HangGuard {
public:
    explicit HangGuard(unsigned seconds = 60) {
        if (!CreateTimerQueueTimer(&timer_, nullptr, Expired, nullptr, seconds * 1000, 0,
                                   WT_EXECUTEONLYONCE))
            timer_ = nullptr;
    }
    ~HangGuard() {
        // Waits for a callback that has started, so none outlives the guard.
        if (timer_) DeleteTimerQueueTimer(nullptr, timer_, INVALID_HANDLE_VALUE);
    }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;

private:
    static void CALLBACK Expired(void*, BOOLEAN) {
        std::fputs("HangGuard: the test did not finish in time\n", stderr);
        std::fflush(stderr);
        TerminateProcess(GetCurrentProcess(), 14);
    }
    HANDLE timer_ = nullptr;
};

}  // namespace corvane::testsupport
