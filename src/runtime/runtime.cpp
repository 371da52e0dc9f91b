// The counted runtime: the first start creates the curve groups and opens
// the shared record, the last stop releases both. A spin lock word
// serialises start and stop.
#include "runtime/runtime.h"

#include <atomic>
#include <chrono>
#include <thread>

#include "crypto/curve_groups.h"
#include "runtime/shared_state.h"

namespace corvane::runtime {
namespace {

std::atomic<int32_t> g_lockWord{0};
int32_t g_count = 0;

// Held for the whole of a start or stop, released on every path.
class SpinLock {
public:
    SpinLock() {
        int32_t expected = 0;
        while (!g_lockWord.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            expected = 0;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    ~SpinLock() { g_lockWord.store(0, std::memory_order_release); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;
};

}  // namespace

Status RuntimeStart() {
    SpinLock hold;
    if (g_count > 0) {
        ++g_count;
        return Status::Ok;
    }
    CORVANE_TRY(crypto::CurveGroupsCreate());
    Status opened = SharedStateOpen();
    if (!Ok(opened)) {
        crypto::CurveGroupsFree();
        return opened;
    }
    g_count = 1;
    return Status::Ok;
}

Status RuntimeStop() {
    SpinLock hold;
    if (g_count <= 0) return Status::Failed;
    if (--g_count == 0) {
        (void)SharedStateClose();
        crypto::CurveGroupsFree();
    }
    return Status::Ok;
}

int32_t RuntimeStartCount() {
    SpinLock hold;
    return g_count;
}

}  // namespace corvane::runtime
