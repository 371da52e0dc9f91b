// The handlers in static storage of plain data: registered by the runtime's
// first start, run under the loader lock at unload.
#include "platform/unload.h"

#include <atomic>

#include "platform/win32/unload.h"

namespace corvane::platform {
namespace {

constexpr int kMaxHandlers = 8;
void (*g_handlers[kMaxHandlers])() = {};
std::atomic<int> g_count{0};

}  // namespace

bool CallAtUnload(void (*fn)()) {
    int n = g_count.load();
    do {
        if (n >= kMaxHandlers) return false;
    } while (!g_count.compare_exchange_weak(n, n + 1));
    g_handlers[n] = fn;
    return true;
}

namespace win32 {

void RunUnloadHandlers() {
    for (int n = g_count.exchange(0); n > 0; --n) {
        if (void (*fn)() = g_handlers[n - 1]) fn();
        g_handlers[n - 1] = nullptr;
    }
}

}  // namespace win32
}  // namespace corvane::platform
