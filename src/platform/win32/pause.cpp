#include "platform/pause.h"

#include <windows.h>

namespace corvane::platform {

void Pause(std::chrono::milliseconds duration) {
    Sleep(duration.count() <= 0 ? 0 : static_cast<DWORD>(duration.count()));
}

}  // namespace corvane::platform
