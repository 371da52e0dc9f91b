#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "platform/thread_data.h"

namespace corvane::platform {
namespace {

std::atomic<int> g_made{0}, g_released{0};

void* MakeInt() {
    ++g_made;
    return new int(0);
}
void ReleaseInt(void* p) {
    ++g_released;
    delete static_cast<int*>(p);
}

// One per thread, made at its first use, released when its thread ends.
TEST(ThreadData, OnePerThreadReleasedWhenItEnds) {
    static const ThreadDataKind kind = {MakeInt, ReleaseInt};
    g_made = g_released = 0;
    void* mine = ThreadData(kind);
    ASSERT_NE(mine, nullptr);
    EXPECT_EQ(ThreadData(kind), mine);
    void* other = nullptr;
    bool same = false;
    std::thread([&] {
        other = ThreadData(kind);
        same = ThreadData(kind) == other;
    }).join();
    EXPECT_NE(other, nullptr);
    EXPECT_NE(other, mine);
    EXPECT_TRUE(same);
    EXPECT_EQ(g_made, 2);
    EXPECT_EQ(g_released, 1);  // the other thread's, with that thread
}

// A kind that cannot be made is tried again at the next use; past the
// table's room a kind gets nothing.
TEST(ThreadData, FailuresAndTheTablesRoom) {
    static bool fail = true;
    static const ThreadDataKind failing = {[]() -> void* { return fail ? nullptr : new int(1); },
                                           ReleaseInt};
    static const ThreadDataKind kinds[kMaxThreadDataKinds] = {
        {MakeInt, ReleaseInt}, {MakeInt, ReleaseInt}, {MakeInt, ReleaseInt}, {MakeInt, ReleaseInt}};
    g_made = g_released = 0;
    std::vector<bool> got;
    std::thread([&] {
        got.push_back(ThreadData(failing) == nullptr);
        fail = false;
        got.push_back(ThreadData(failing) != nullptr);
        for (int i = 0; i + 1 < kMaxThreadDataKinds; ++i)
            got.push_back(ThreadData(kinds[i]) != nullptr);
        got.push_back(ThreadData(kinds[kMaxThreadDataKinds - 1]) == nullptr);
    }).join();
    EXPECT_EQ(got, std::vector<bool>(kMaxThreadDataKinds + 2, true));
    EXPECT_EQ(g_released, kMaxThreadDataKinds);  // everything made, released with its thread
}

}  // namespace
}  // namespace corvane::platform
