#include "platform/unload.h"

#include <cstdlib>

namespace corvane::platform {

bool CallAtUnload(void (*fn)()) { return std::atexit(fn) == 0; }

}  // namespace corvane::platform
