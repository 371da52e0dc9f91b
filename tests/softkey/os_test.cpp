// What the software key needs of the operating system (softkey/platform/),
// tested on its own: the values it keeps per thread.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "platform/process.h"

namespace corvane::softkey::os {
namespace {

std::atomic<int> g_ended{0};
std::atomic<void*> g_last{nullptr};

void Ended(void* value) {
    g_last = value;
    ++g_ended;
}

// A value is handed to the end function when its thread ends, once; a
// thread that set none, or set it back to none, ends nothing.
TEST(ThreadSlot, EachThreadsValueEndsWithItsThread) {
    g_ended = 0;
    ThreadSlot slot(Ended);
    ASSERT_TRUE(slot.ok());
    int a = 0, b = 0;
    std::thread([&] {
        EXPECT_EQ(slot.Get(), nullptr);
        ASSERT_TRUE(slot.Set(&a));
        EXPECT_EQ(slot.Get(), &a);
    }).join();
    EXPECT_EQ(g_ended, 1);
    EXPECT_EQ(g_last, &a);
    std::thread([&] {
        ASSERT_TRUE(slot.Set(&b));
        ASSERT_TRUE(slot.Set(nullptr));
    }).join();
    std::thread([] {}).join();
    EXPECT_EQ(g_ended, 1);
    // This thread's value is its own.
    ASSERT_TRUE(slot.Set(&b));
    std::thread([&] { EXPECT_EQ(slot.Get(), nullptr); }).join();
    EXPECT_EQ(slot.Get(), &b);
    ASSERT_TRUE(slot.Set(nullptr));
}

// Once the slot is gone (the module unloaded), a thread still holding a
// value ends nothing: the end function may be gone with the module.
TEST(ThreadSlot, AThreadOutlivingItsSlotEndsNothing) {
    g_ended = 0;
    auto slot = std::make_unique<ThreadSlot>(Ended);
    ASSERT_TRUE(slot->ok());
    int value = 0;
    std::mutex mu;
    std::condition_variable changed;
    bool set = false, gone = false;
    std::thread thread([&] {
        ASSERT_TRUE(slot->Set(&value));
        std::unique_lock<std::mutex> lock(mu);
        set = true;
        changed.notify_all();
        changed.wait(lock, [&] { return gone; });
    });
    {
        std::unique_lock<std::mutex> lock(mu);
        changed.wait(lock, [&] { return set; });
    }
    slot.reset();
    {
        std::lock_guard<std::mutex> lock(mu);
        gone = true;
        changed.notify_all();
    }
    thread.join();
    EXPECT_EQ(g_ended, 0);
}

}  // namespace
}  // namespace corvane::softkey::os
