// Curve groups made at their first use in a start: what the runtime does the
// same on every target. A curve key is an EC_KEY, whose group OpenSSL 3 reads
// through a function it marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include <gtest/gtest.h>

#include <openssl/ec.h>
#include <openssl/obj_mac.h>

#include <array>
#include <atomic>
#include <thread>
#include <vector>

#include "crypto/curve_groups.h"
#include "crypto/curves.h"
#include "crypto/ec.h"
#include "runtime/runtime.h"

namespace corvane::runtime {
namespace {

// A group that cannot be made fails its use and is tried again at the next;
// the others are not touched.
TEST(Runtime, CurveGroupThatCannotBeMade) {
    const int nids[] = {NID_sm2, NID_undef};
    ASSERT_EQ(crypto::CurveGroupsCreateFrom(nids), Status::Ok);
    const EC_GROUP* g = nullptr;
    for (int attempt = 0; attempt < 2; ++attempt) {
        EXPECT_EQ(crypto::CurveGroupFind(0x101, &g), Status::NoMemory);
        EXPECT_EQ(g, nullptr);
        crypto::CurveKey* key = nullptr;
        EXPECT_EQ(crypto::CurveKeyCreate(0x101, &key), Status::NoMemory);
        EXPECT_EQ(key, nullptr);
    }
    ASSERT_EQ(crypto::CurveGroupFind(0x002, &g), Status::Ok);
    EXPECT_EQ(EC_GROUP_get_curve_name(g), NID_sm2);
    EXPECT_EQ(crypto::CurveGroupFind(0x102, &g), Status::NotFound);  // past the NIDs given
    crypto::CurveGroupsFree();
    EXPECT_EQ(crypto::CurveGroupFind(0x002, &g), Status::NotFound);
    ASSERT_EQ(crypto::CurveGroupsCreate(), Status::Ok);
    EXPECT_EQ(crypto::CurveGroupFind(0x101, &g), Status::Ok);
    EXPECT_EQ(EC_GROUP_get_curve_name(g), NID_X9_62_prime192v1);
    crypto::CurveGroupsFree();
}

// Each start makes its own groups at their first use: a curve used, the
// runtime stopped and started again, is a group made anew that works.
TEST(Runtime, CurveUsedAfterTheLastStopAndARestart) {
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    crypto::CurveKey* raw = nullptr;
    ASSERT_EQ(crypto::CurveKeyCreate(0x103, &raw), Status::Ok);
    crypto::CurveKeyPtr before(raw);
    ASSERT_EQ(RuntimeStop(), Status::Ok);
    EXPECT_EQ(crypto::CurveGroupTable(0x103), nullptr);
    EXPECT_EQ(crypto::CurveKeyCreate(0x103, &raw), Status::NotFound);
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    const EC_GROUP* g = crypto::CurveGroupTable(0x103);
    ASSERT_NE(g, nullptr);
    EXPECT_EQ(EC_GROUP_get_curve_name(g), NID_X9_62_prime256v1);
    EXPECT_EQ(EC_GROUP_check(g, nullptr), 1);
    EXPECT_EQ(crypto::CurveGroupTable(0x103), g);  // made once per start
    ASSERT_EQ(crypto::CurveKeyCreate(0x103, &raw), Status::Ok);
    crypto::CurveKeyPtr after(raw);
    // A key made before the stop holds its own group and still works.
    const EC_GROUP* held = EC_KEY_get0_group(before->key);
    EXPECT_EQ(EC_GROUP_cmp(held, g, nullptr), 0);
    ASSERT_EQ(RuntimeStop(), Status::Ok);
}

// Threads racing for the first use of each curve all get the one group the
// race made.
TEST(Runtime, ThreadsRacingForAFirstCurveUseShareOneGroup) {
    constexpr int kThreads = 8;
    for (int round = 0; round < 3; ++round) {
        ASSERT_EQ(RuntimeStart(), Status::Ok);
        std::atomic<int> ready{0};
        std::vector<std::array<const EC_GROUP*, crypto::kCurves.size()>> seen(kThreads);
        std::vector<std::thread> threads;
        for (int t = 0; t < kThreads; ++t)
            threads.emplace_back([&, t] {
                ready.fetch_add(1);
                while (ready.load() < kThreads) std::this_thread::yield();
                for (size_t i = 0; i < crypto::kCurves.size(); ++i) {
                    // Half the threads go through the table the other way round.
                    const size_t c = t % 2 ? crypto::kCurves.size() - 1 - i : i;
                    seen[size_t(t)][c] = crypto::CurveGroupTable(crypto::kCurves[c].keyType);
                }
            });
        for (auto& t : threads) t.join();
        for (size_t c = 0; c < crypto::kCurves.size(); ++c) {
            const EC_GROUP* g = crypto::CurveGroupTable(crypto::kCurves[c].keyType);
            ASSERT_NE(g, nullptr);
            EXPECT_EQ(EC_GROUP_get_curve_name(g), crypto::kCurves[c].nid);
            for (int t = 0; t < kThreads; ++t) EXPECT_EQ(seen[size_t(t)][c], g) << t << " " << c;
        }
        ASSERT_EQ(RuntimeStop(), Status::Ok);
    }
}

}  // namespace
}  // namespace corvane::runtime
