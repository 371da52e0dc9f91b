// Reads the installed generator method, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/random.h"

#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include "platform/entropy.h"

namespace corvane::crypto {
namespace {

bool Fail(uint8_t*, size_t) { return false; }
bool Pattern(uint8_t* out, size_t n) {
    for (size_t i = 0; i < n; ++i) out[i] = uint8_t(i * 37 + 1);
    return true;
}
bool FixedCounter(uint64_t* v) {
    *v = 123456789;
    return true;
}
uint32_t FixedTicks() { return 42; }
bool FixedMemory(uint8_t* out) {
    std::memset(out, 7, platform::kMemoryStatusSize);
    return true;
}
uint32_t FixedPid() { return 4242; }
int64_t FixedSeconds() { return 1700000000; }
int64_t FixedFileTime() { return 133000000000000000; }

constexpr platform::EntropySources kNoGenerators = {
    Fail, Fail, FixedCounter, FixedTicks, FixedMemory, FixedPid, FixedSeconds, FixedFileTime};
constexpr platform::EntropySources kFixed = {Pattern,     Pattern,  FixedCounter, FixedTicks,
                                             FixedMemory, FixedPid, FixedSeconds, FixedFileTime};
constexpr platform::EntropySources kOneGenerator = {
    Fail, Pattern, FixedCounter, FixedTicks, FixedMemory, FixedPid, FixedSeconds, FixedFileTime};

struct PoolDeleter {
    void operator()(RandomPool* p) const { RandomPoolDestroy(p); }
};
using PoolPtr = std::unique_ptr<RandomPool, PoolDeleter>;

TEST(RandomPool, IndexAdvancesInWholeRounds) {
    PoolPtr pool(RandomPoolCreate(&kFixed));
    ASSERT_TRUE(pool);
    uint8_t buf[64];
    ASSERT_EQ(RandomPoolBytes(pool.get(), buf, 1), 1);  // seeds and stirs
    ASSERT_TRUE(pool->seeded);
    ASSERT_TRUE(pool->stirred);
    ASSERT_EQ(pool->fill, kRandomPoolSize);
    struct Case {
        size_t n;
        uint32_t advance;
    };
    for (Case c : {Case{5, 8}, Case{17, 24}, Case{8, 8}, Case{1, 8}, Case{64, 64}}) {
        uint32_t before = pool->index;
        ASSERT_EQ(RandomPoolBytes(pool.get(), buf, c.n), 1);
        EXPECT_EQ(pool->index, (before + c.advance) % kRandomPoolSize) << c.n;
    }
    // Wrapping past the fill.
    pool->index = kRandomPoolSize - 3;
    ASSERT_EQ(RandomPoolBytes(pool.get(), buf, 17), 1);
    EXPECT_EQ(pool->index, (kRandomPoolSize - 3 + 24) % kRandomPoolSize);
}

// The pool's positions run 0 to fill - 1: an index that came to rest on the
// fill would make the next draw or addition write one byte past the pool.
TEST(RandomPool, IndexNeverRestsOnTheFill) {
    PoolPtr pool(RandomPoolCreate(&kFixed));
    ASSERT_TRUE(pool);
    uint8_t buf[8];
    // 8 is prime to the fill: the index passes every position, 1015 among them.
    for (int i = 0; i < 1100; ++i) {
        ASSERT_EQ(RandomPoolBytes(pool.get(), buf, sizeof buf), 1);
        EXPECT_LT(pool->index, pool->fill) << "draw " << i;
    }
    const uint8_t data[16] = {1, 2, 3};
    pool->index = kRandomPoolSize - 8;
    ASSERT_EQ(RandomPoolBytes(pool.get(), buf, 8), 1);
    EXPECT_EQ(pool->index, 0u);
    EXPECT_EQ(RandomPoolAdd(pool.get(), data, sizeof data, 0), 1);
    EXPECT_EQ(pool->index, 16u);
    pool->index = kRandomPoolSize - 16;
    EXPECT_EQ(RandomPoolAdd(pool.get(), data, sizeof data, 0), 1);
    EXPECT_EQ(pool->index, 0u);
    ASSERT_EQ(RandomPoolBytes(pool.get(), buf, 8), 1);
    EXPECT_EQ(pool->index, 8u);
}

std::array<uint8_t, 16> Md5(const std::vector<uint8_t>& in) {
    std::array<uint8_t, 16> out{};
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(in.data(), in.size(), out.data(), &n, EVP_md5(), nullptr), 1);
    return out;
}

void PutLe(std::vector<uint8_t>& v, uint64_t x, int bytes) {
    for (int i = 0; i < bytes; ++i) v.push_back(uint8_t(x >> (8 * i)));
}

// A draw from a seeded, stirred pool worked out step by step as the pool's
// design gives it: the running digest and the counters are copied first,
// then the first counter goes up; each round of 8 output bytes is one MD5
// over (first round only) the process ID, the time and the file time, then
// the local digest, the copied counters and the 8 pool bytes at the
// position, wrapping at the fill; the running digest becomes MD5(counters,
// local digest, running digest).
struct DrawModel {
    std::array<uint8_t, kRandomPoolSize> pool;
    uint32_t fill, index;
    std::array<uint8_t, 16> digest;
    uint32_t counter[2];

    explicit DrawModel(const RandomPool& p)
        : fill(p.fill), index(p.index), counter{p.counter[0], p.counter[1]} {
        std::memcpy(pool.data(), p.pool, kRandomPoolSize);
        std::memcpy(digest.data(), p.digest, 16);
    }

    std::vector<uint8_t> Draw(size_t n, const platform::EntropySources& s) {
        uint32_t pos = index % fill;
        std::array<uint8_t, 16> local = digest;
        const uint32_t pair[2] = {counter[0], counter[1]};
        index = uint32_t((index + (n + 7) / 8 * 8) % fill);
        ++counter[0];
        std::vector<uint8_t> out;
        for (size_t done = 0; done < n; done += 8) {
            std::vector<uint8_t> in;
            if (done == 0) {
                PutLe(in, s.processId(), 4);
                PutLe(in, uint64_t(s.timeSeconds()), 8);
                PutLe(in, uint64_t(s.fileTime()), 8);
            }
            in.insert(in.end(), local.begin(), local.end());
            PutLe(in, pair[0], 4);
            PutLe(in, pair[1], 4);
            for (uint32_t i = 0; i < 8; ++i) in.push_back(pool[(pos + i) % fill]);
            local = Md5(in);
            for (size_t i = 0; i < 8; ++i) {
                pool[pos] ^= local[i];
                pos = (pos + 1) % fill;
                if (done + i < n) out.push_back(local[8 + i]);
            }
        }
        std::vector<uint8_t> in;
        PutLe(in, pair[0], 4);
        PutLe(in, pair[1], 4);
        in.insert(in.end(), local.begin(), local.end());
        in.insert(in.end(), digest.begin(), digest.end());
        digest = Md5(in);
        return out;
    }
};

TEST(RandomPool, DrawKnownAnswers) {
    PoolPtr pool(RandomPoolCreate(&kFixed));
    ASSERT_TRUE(pool);
    uint8_t first[3];
    ASSERT_EQ(RandomPoolBytes(pool.get(), first, sizeof first), 1);  // seeds and stirs
    ASSERT_TRUE(pool->seeded && pool->stirred);
    struct Case {
        const char* name;
        int32_t index;  // -1: where the previous draw left it
        size_t n;
    };
    const Case cases[] = {
        {"one round from the start", 0, 8},
        {"a short round", 100, 3},
        {"a round wrapping at the fill", 1019, 8},
        {"ending on the fill", 1015, 8},
        {"right after ending on the fill", -1, 8},
        {"two rounds across the fill", 1015, 13},
        {"five rounds", 500, 33},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.index >= 0) pool->index = uint32_t(c.index);
        DrawModel model(*pool);
        const std::vector<uint8_t> expected = model.Draw(c.n, kFixed);
        std::vector<uint8_t> got(c.n);
        ASSERT_EQ(RandomPoolBytes(pool.get(), got.data(), got.size()), 1);
        EXPECT_EQ(got, expected);
        EXPECT_EQ(0, std::memcmp(pool->pool, model.pool.data(), kRandomPoolSize));
        EXPECT_EQ(0, std::memcmp(pool->digest, model.digest.data(), 16));
        EXPECT_EQ(pool->counter[0], model.counter[0]);
        EXPECT_EQ(pool->counter[1], model.counter[1]);
        EXPECT_EQ(pool->index, model.index);
    }
}

TEST(RandomPool, ZeroBytesChangesNothing) {
    PoolPtr pool(RandomPoolCreate(&kFixed));
    ASSERT_TRUE(pool);
    uint8_t before[sizeof(RandomPool)];
    std::memcpy(before, pool->pool, kRandomPoolSize);
    uint8_t buf[1] = {0x5a};
    EXPECT_EQ(RandomPoolBytes(pool.get(), buf, 0), 1);
    EXPECT_FALSE(pool->seeded);
    EXPECT_FALSE(pool->stirred);
    EXPECT_EQ(pool->entropy, 0);
    EXPECT_EQ(pool->index, 0u);
    EXPECT_EQ(buf[0], 0x5a);
    EXPECT_EQ(0, std::memcmp(before, pool->pool, kRandomPoolSize));
}

TEST(RandomPool, FailingGeneratorsLeaveItUnseeded) {
    PoolPtr pool(RandomPoolCreate(&kNoGenerators));
    ASSERT_TRUE(pool);
    uint8_t buf[10];
    std::memset(buf, 0, sizeof buf);
    EXPECT_EQ(RandomPoolBytes(pool.get(), buf, sizeof buf), 0);
    EXPECT_FALSE(pool->seeded);
    EXPECT_FALSE(pool->stirred);
    EXPECT_EQ(pool->entropy, 0);  // 2 from memory and PID, minus 10, not below 0
    uint8_t zero[10] = {0};
    EXPECT_NE(0, std::memcmp(buf, zero, sizeof buf));  // filled all the same
    // Every later request polls again and still fails.
    EXPECT_EQ(RandomPoolBytes(pool.get(), buf, 1), 0);
    EXPECT_EQ(pool->entropy, 1);
    EXPECT_EQ(RandomPoolBytes(pool.get(), buf, 1), 0);
    EXPECT_EQ(pool->entropy, 2);
    EXPECT_FALSE(pool->seeded);
}

TEST(RandomPool, OneGeneratorSeedsAtOnce) {
    PoolPtr pool(RandomPoolCreate(&kOneGenerator));
    ASSERT_TRUE(pool);
    uint8_t buf[4];
    EXPECT_EQ(RandomPoolBytes(pool.get(), buf, sizeof buf), 1);
    EXPECT_EQ(pool->entropy, 64);  // credits stop once the need is reached
    EXPECT_TRUE(pool->seeded);
}

TEST(RandomPool, PollCreditsAndSeedsOnce) {
    PoolPtr pool(RandomPoolCreate(&kFixed));
    ASSERT_TRUE(pool);
    EXPECT_EQ(RandomPoolPoll(pool.get()), 1);
    EXPECT_EQ(pool->entropy, 64);  // 130 offered; credits stop at the need
    EXPECT_EQ(RandomPoolStatus(pool.get()), 1);
    // Once seeded the pool is never polled again: the estimate stays.
    uint8_t buf[8];
    ASSERT_EQ(RandomPoolBytes(pool.get(), buf, 8), 1);
    ASSERT_EQ(RandomPoolBytes(pool.get(), buf, 8), 1);
    EXPECT_EQ(pool->entropy, 64);
}

TEST(RandomPool, AddMovesIndexAndFill) {
    PoolPtr pool(RandomPoolCreate(&kFixed));
    ASSERT_TRUE(pool);
    uint8_t data[1100];
    std::memset(data, 3, sizeof data);
    EXPECT_EQ(RandomPoolAdd(pool.get(), data, 0, 5), 1);
    EXPECT_EQ(pool->entropy, 0);
    EXPECT_EQ(RandomPoolAdd(pool.get(), data, 20, 5), 1);
    EXPECT_EQ(pool->index, 20u);
    EXPECT_EQ(pool->fill, 20u);
    EXPECT_EQ(pool->counter[1], 2u);
    EXPECT_EQ(RandomPoolAdd(pool.get(), data, 1010, 40), 1);
    EXPECT_EQ(pool->fill, kRandomPoolSize);
    EXPECT_EQ(pool->index, (20u + 1010u) % kRandomPoolSize);
    EXPECT_EQ(pool->entropy, 45);
    EXPECT_EQ(RandomPoolAdd(pool.get(), data, 16, 40), 1);
    EXPECT_EQ(pool->entropy, 45);  // credited only below the need
}

// Two pools fed the same sources give the same bytes; a second draw differs.
TEST(RandomPool, DeterministicFromItsInputs) {
    PoolPtr a(RandomPoolCreate(&kFixed)), b(RandomPoolCreate(&kFixed));
    uint8_t x[40], y[40], z[40];
    ASSERT_EQ(RandomPoolBytes(a.get(), x, sizeof x), 1);
    ASSERT_EQ(RandomPoolBytes(b.get(), y, sizeof y), 1);
    EXPECT_EQ(0, std::memcmp(x, y, sizeof x));
    ASSERT_EQ(RandomPoolBytes(a.get(), z, sizeof z), 1);
    EXPECT_NE(0, std::memcmp(x, z, sizeof x));
}

TEST(RandomBytes, ProcessPoolDrawsAndLeavesOpenSslAlone) {
    const RAND_METHOD* method = RAND_get_rand_method();
    EVP_RAND_CTX* primary = RAND_get0_primary(nullptr);
    uint8_t a[32] = {0}, b[32] = {0};
    EXPECT_EQ(RandomBytes(a, sizeof a), 1);
    EXPECT_EQ(RandomBytes(b, sizeof b), 1);
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
    EXPECT_EQ(RandomBytes(a, 0), 1);
    EXPECT_EQ(RAND_get_rand_method(), method);
    EXPECT_EQ(RAND_get0_primary(nullptr), primary);
    EXPECT_EQ(RAND_bytes(a, sizeof a), 1);
}

TEST(RandomBytes, FailsAfterItsRelease) {
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        // In a child, so the test process keeps its pool.
        uint8_t buf[8];
        if (RandomBytes(buf, sizeof buf) != 1) _exit(5);
        RandomBytesRelease();
        std::memset(buf, 0x5a, sizeof buf);
        if (RandomBytes(buf, sizeof buf) != 0) _exit(3);
        if (buf[0] != 0x5a) _exit(4);  // untouched
        RandomBytesRelease();          // a second release is harmless
        _exit(0);
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(Entropy, PlatformSources) {
    uint8_t a[64] = {0}, b[64] = {0};
    ASSERT_TRUE(platform::SystemRandom(a, sizeof a));
    ASSERT_TRUE(platform::SystemRandom(b, sizeof b));
    EXPECT_NE(0, std::memcmp(a, b, sizeof a));
    if (platform::HardwareRandom(a, 13)) {
        ASSERT_TRUE(platform::HardwareRandom(b, 13));
        EXPECT_NE(0, std::memcmp(a, b, 13));
    }
    uint64_t t1 = 0, t2 = 0;
    ASSERT_TRUE(platform::PerformanceCounter(&t1));
    ASSERT_TRUE(platform::PerformanceCounter(&t2));
    EXPECT_GE(t2, t1);
    uint8_t mem[platform::kMemoryStatusSize];
    ASSERT_TRUE(platform::MemoryStatus(mem));
    EXPECT_EQ(mem[0], 32);   // the record's own length comes first
    EXPECT_LE(mem[4], 100);  // load in percent
    EXPECT_EQ(platform::ProcessId(), uint32_t(getpid()));
    EXPECT_GT(platform::TimeSeconds(), 1600000000);
    const platform::EntropySources& s = platform::DefaultEntropySources();
    EXPECT_EQ(s.systemRandom, &platform::SystemRandom);
    EXPECT_GT(s.fileTime(), 130000000000000000);
}

}  // namespace
}  // namespace corvane::crypto
