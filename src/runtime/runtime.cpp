// The counted runtime: the first start opens the curve-group table (each
// group is made at its first use) and sets up the shared record, the last
// stop frees the groups and wipes the record. A spin lock word serialises
// start and stop. Unloading the library releases what starts not yet
// stopped still hold, and the record's memory.
#include "runtime/runtime.h"

#include <atomic>
#include <chrono>

#include <openssl/crypto.h>

#include "crypto/curve_groups.h"
#include "platform/pause.h"
#include "platform/unload.h"
#include "runtime/shared_state.h"

namespace corvane::runtime {
namespace {

std::atomic<int32_t> g_lockWord{0};
int32_t g_count = 0;
int32_t g_calls = 0;  // call-scoped starts among g_count
bool g_unloadHandler = false;

// Held for the whole of a start or stop, released on every path.
class SpinLock {
public:
    SpinLock() {
        int32_t expected = 0;
        while (!g_lockWord.compare_exchange_strong(expected, 1, std::memory_order_acquire)) {
            expected = 0;
            platform::Pause(std::chrono::milliseconds(10));
        }
    }
    ~SpinLock() { g_lockWord.store(0, std::memory_order_release); }
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;
};

// Runs when the library is unloaded (and on Linux at exit), before OpenSSL's
// own cleanup (platform/unload.h; on Linux by having been registered after
// OpenSSL initialised): a start left open, such as a TzInitialize never
// matched, would otherwise keep its curve groups and record past the
// library's unloading. Only a call still running on another thread, which
// can happen only at exit, keeps them: the process is ending and the call
// may still be using them.
void ReleaseAtUnload() {
    SpinLock hold;
    if (g_calls > 0) return;
    if (g_count > 0) {
        g_count = 0;
        (void)SharedStateClose();
        crypto::CurveGroupsFree();
    }
    SharedStateRelease();
}

Status Start() {
    if (g_count > 0) {
        ++g_count;
        return Status::Ok;
    }
    if (!g_unloadHandler) {
        // Groups are freed by the handler, so OpenSSL's cleanup must be
        // registered first and run after it.
        if (OPENSSL_init_crypto(0, nullptr) != 1) return Status::NoMemory;
        g_unloadHandler = platform::CallAtUnload(ReleaseAtUnload);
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

Status Stop() {
    if (g_count <= 0) return Status::Failed;
    if (--g_count == 0) {
        (void)SharedStateClose();
        crypto::CurveGroupsFree();
    }
    return Status::Ok;
}

}  // namespace

Status RuntimeStart() {
    SpinLock hold;
    return Start();
}

Status RuntimeStop() {
    SpinLock hold;
    return Stop();
}

Status RuntimeCallStart() {
    SpinLock hold;
    CORVANE_TRY(Start());
    ++g_calls;
    return Status::Ok;
}

Status RuntimeCallStop() {
    SpinLock hold;
    CORVANE_TRY(Stop());
    --g_calls;
    return Status::Ok;
}

int32_t RuntimeStartCount() {
    SpinLock hold;
    return g_count;
}

}  // namespace corvane::runtime
