// The pauses and the lock wait of the library, the software key and the
// tools last what they are asked to, also under a second (which the Windows
// thread library's timed calls get wrong in this build).
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "platform/pause.h"
#include "softkey/platform/store_lock.h"
#include "tools/platform/system.h"

namespace corvane {
namespace {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

TEST(Pause, LastsAtLeastWhatIsAsked) {
    const struct {
        const char* who;
        std::function<void(milliseconds)> pause;
    } pauses[] = {
        {"library", platform::Pause},
        {"software key", softkey::os::Pause},
        {"tools", tool::os::Pause},
    };
    for (const auto& p : pauses) {
        for (milliseconds asked : {milliseconds(30), milliseconds(150)}) {
            const Clock::time_point start = Clock::now();
            p.pause(asked);
            EXPECT_GE(Clock::now() - start, asked) << p.who;
        }
    }
}

TEST(LockWait, EndsAtTheDeadlineOrWhenReady) {
    std::mutex m;
    std::condition_variable changed;
    std::unique_lock<std::mutex> guard(m);
    // Never ready: false, and not before the deadline.
    Clock::time_point start = Clock::now();
    EXPECT_FALSE(
        softkey::os::WaitUntil(changed, guard, start + milliseconds(120), [] { return false; }));
    EXPECT_GE(Clock::now() - start, milliseconds(120));
    EXPECT_TRUE(guard.owns_lock());
    // Ready at once: no wait.
    EXPECT_TRUE(softkey::os::WaitUntil(changed, guard, Clock::now() + milliseconds(60000),
                                       [] { return true; }));
    // Made ready by another thread under the guard: seen long before the deadline.
    bool ready = false;
    std::thread other([&] {
        softkey::os::Pause(milliseconds(50));
        std::lock_guard<std::mutex> g(m);
        ready = true;
        changed.notify_all();
    });
    start = Clock::now();
    EXPECT_TRUE(
        softkey::os::WaitUntil(changed, guard, start + milliseconds(60000), [&] { return ready; }));
    EXPECT_LT(Clock::now() - start, milliseconds(30000));
    EXPECT_TRUE(guard.owns_lock());
    guard.unlock();
    other.join();
}

}  // namespace
}  // namespace corvane
