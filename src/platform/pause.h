// A pause of the calling thread. Not std::this_thread::sleep_for: the
// Windows build's thread library reads a timespec with a 32-bit time_t
// where the build's has 64 bits, and turns a pause under a second into none.
#pragma once

#include <chrono>

namespace corvane::platform {

void Pause(std::chrono::milliseconds duration);

}  // namespace corvane::platform
