#include "platform/pause.h"

#include <thread>

namespace corvane::platform {

void Pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

}  // namespace corvane::platform
