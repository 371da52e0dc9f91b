// testsupport::Pause: a pause of the calling thread in the tests. Its
// Windows form (tests/support/platform/win32/pause.h, found ahead of this
// one) sleeps by Sleep, as the standard library's timed calls there misread
// this build's 64-bit time_t and pause under a second not at all.
#pragma once

#include <chrono>
#include <thread>

namespace corvane::testsupport {

inline void Pause(std::chrono::microseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace corvane::testsupport
