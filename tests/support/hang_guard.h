// A bound on a test that could wait forever (a FIFO opened for reading waits
// for a writer): past it SIGALRM ends the test process, so a regression
// fails the test instead of hanging the run.
#pragma once

#include <unistd.h>

namespace corvane::testsupport {

class HangGuard {
public:
    explicit HangGuard(unsigned seconds = 60) { alarm(seconds); }
    ~HangGuard() { alarm(0); }
    HangGuard(const HangGuard&) = delete;
    HangGuard& operator=(const HangGuard&) = delete;
};

}  // namespace corvane::testsupport
