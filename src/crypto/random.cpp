#include "crypto/random.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include <openssl/crypto.h>

#include "crypto/hash.h"

namespace corvane::crypto {
namespace {

constexpr size_t kMd = 16;
constexpr size_t kHalf = kMd / 2;
// The stirring input: the first 16 bytes of twenty full stops.
constexpr uint8_t kStir[16] = {'.', '.', '.', '.', '.', '.', '.', '.',
                               '.', '.', '.', '.', '.', '.', '.', '.'};

void CounterBytes(const uint32_t c[2], uint8_t out[8]) {
    for (int i = 0; i < 4; ++i) {
        out[i] = uint8_t(c[0] >> (8 * i));
        out[4 + i] = uint8_t(c[1] >> (8 * i));
    }
}

// MD5 over pieces gathered into one short buffer (at most 64 bytes here).
class Md5Input {
public:
    void Add(const uint8_t* p, size_t n) {
        std::memcpy(buf_ + len_, p, n);
        len_ += n;
    }
    void Finish(uint8_t out[kMd]) {
        (void)HashDigest(kHashMd5, buf_, len_, out);
        OPENSSL_cleanse(buf_, sizeof buf_);
    }

private:
    uint8_t buf_[96];
    size_t len_ = 0;
};

}  // namespace

RandomPool* RandomPoolCreate(const platform::EntropySources* sources) {
    auto* pool = new (std::nothrow) RandomPool();
    if (!pool) return nullptr;
    pool->sources = sources ? sources : &platform::DefaultEntropySources();
    return pool;
}

void RandomPoolDestroy(RandomPool* pool) {
    if (!pool) return;
    OPENSSL_cleanse(pool->pool, sizeof pool->pool);
    OPENSSL_cleanse(pool->digest, sizeof pool->digest);
    pool->fill = pool->index = 0;
    pool->counter[0] = pool->counter[1] = 0;
    pool->entropy = 0;
    delete pool;
}

int RandomPoolAdd(RandomPool* p, const uint8_t* data, size_t n, int32_t credit) {
    if (n == 0) return 1;
    uint32_t pos = p->index;
    uint8_t local[kMd];
    std::memcpy(local, p->digest, kMd);
    uint32_t counter[2] = {p->counter[0], p->counter[1]};

    uint64_t next = uint64_t(p->index) + n;
    if (next >= kRandomPoolSize) {
        p->fill = kRandomPoolSize;
        p->index = uint32_t(next % kRandomPoolSize);
    } else {
        p->index = uint32_t(next);
        if (p->fill < kRandomPoolSize && p->fill < p->index) p->fill = p->index;
    }
    p->counter[1] += uint32_t((n + kMd - 1) / kMd);

    for (size_t done = 0; done < n;) {
        size_t j = n - done < kMd ? n - done : kMd;
        Md5Input m;
        m.Add(local, kMd);
        for (size_t i = 0; i < j; ++i) m.Add(&p->pool[(pos + i) % kRandomPoolSize], 1);
        m.Add(data + done, j);
        uint8_t cb[8];
        CounterBytes(counter, cb);
        m.Add(cb, 8);
        m.Finish(local);
        ++counter[1];
        for (size_t i = 0; i < j; ++i) {
            if (pos >= kRandomPoolSize) pos = 0;
            p->pool[pos++] ^= local[i];
        }
        done += j;
    }
    for (size_t i = 0; i < kMd; ++i) p->digest[i] ^= local[i];
    if (p->entropy < kRandomEntropyNeeded) p->entropy += credit;
    OPENSSL_cleanse(local, sizeof local);
    return 1;
}

int RandomPoolStatus(const RandomPool* p) { return p->entropy >= kRandomEntropyNeeded ? 1 : 0; }

int RandomPoolPoll(RandomPool* p) {
    const platform::EntropySources& s = *p->sources;
    uint8_t buf[64];
    if (s.systemRandom(buf, sizeof buf)) RandomPoolAdd(p, buf, sizeof buf, 64);
    if (s.hardwareRandom(buf, sizeof buf)) RandomPoolAdd(p, buf, sizeof buf, 64);
    OPENSSL_cleanse(buf, sizeof buf);
    uint64_t counter = 0;
    if (!p->performanceCounterOff && s.performanceCounter(&counter)) {
        uint8_t b[8];
        for (int i = 0; i < 8; ++i) b[i] = uint8_t(counter >> (8 * i));
        RandomPoolAdd(p, b, 8, 0);
    } else {
        p->performanceCounterOff = true;
        uint32_t ticks = s.tickCount();
        uint8_t b[4];
        for (int i = 0; i < 4; ++i) b[i] = uint8_t(ticks >> (8 * i));
        RandomPoolAdd(p, b, 4, 0);
    }
    uint8_t mem[platform::kMemoryStatusSize];
    if (s.memoryStatus(mem)) RandomPoolAdd(p, mem, sizeof mem, 1);
    uint32_t pid = s.processId();
    uint8_t pb[4];
    for (int i = 0; i < 4; ++i) pb[i] = uint8_t(pid >> (8 * i));
    RandomPoolAdd(p, pb, 4, 1);
    return 1;
}

int RandomPoolBytes(RandomPool* p, uint8_t* buffer, size_t n) {
    const platform::EntropySources& s = *p->sources;
    uint8_t pid[4], now[8], fileTime[8];
    const uint32_t pidValue = s.processId();
    const int64_t seconds = s.timeSeconds(), ft = s.fileTime();
    for (int i = 0; i < 4; ++i) pid[i] = uint8_t(pidValue >> (8 * i));
    for (int i = 0; i < 8; ++i) {
        now[i] = uint8_t(uint64_t(seconds) >> (8 * i));
        fileTime[i] = uint8_t(uint64_t(ft) >> (8 * i));
    }
    if (n == 0) return 1;

    if (!p->seeded) {
        RandomPoolPoll(p);
        p->seeded = RandomPoolStatus(p) != 0;
    }
    if (!p->seeded) {
        int64_t e = int64_t(p->entropy) - int64_t(n > 0x7fffffff ? 0x7fffffff : n);
        p->entropy = e < 0 ? 0 : int32_t(e);
    }
    if (!p->stirred) {
        for (int i = 0; i < 64; ++i) RandomPoolAdd(p, kStir, sizeof kStir, 0);
        p->stirred = p->seeded;
    }

    uint32_t pos = p->index;
    const uint32_t fill = p->fill ? p->fill : 1;  // never 0 after stirring
    uint8_t local[kMd];
    std::memcpy(local, p->digest, kMd);
    const uint32_t counter[2] = {p->counter[0], p->counter[1]};
    // An index on the fill is one past the last pool byte: it wraps to 0.
    uint64_t advance = (uint64_t(n) + kHalf - 1) / kHalf * kHalf;
    uint64_t next = p->index + advance;
    p->index = uint32_t(next >= fill ? next % fill : next);
    ++p->counter[0];

    bool first = true;
    for (size_t left = n; left > 0;) {
        size_t j = left < kHalf ? left : kHalf;
        left -= j;
        Md5Input m;
        if (first) {
            m.Add(pid, 4);
            m.Add(now, 8);
            m.Add(fileTime, 8);
            first = false;
        }
        m.Add(local, kMd);
        uint8_t cb[8];
        CounterBytes(counter, cb);
        m.Add(cb, 8);
        for (size_t i = 0; i < kHalf; ++i) m.Add(&p->pool[(pos + i) % fill], 1);
        m.Finish(local);
        for (size_t i = 0; i < kHalf; ++i) {
            if (pos >= fill) pos = 0;
            p->pool[pos++] ^= local[i];
            if (i < j) *buffer++ = local[i + kHalf];
        }
    }
    Md5Input m;
    uint8_t cb[8];
    CounterBytes(counter, cb);
    m.Add(cb, 8);
    m.Add(local, kMd);
    m.Add(p->digest, kMd);
    m.Finish(p->digest);
    OPENSSL_cleanse(local, sizeof local);
    return p->seeded ? 1 : 0;
}

namespace {

// Run-once creation; released by an exit handler, after which requests fail.
enum class PoolState { NotStarted, Done, Released };
std::mutex g_poolGuard;
PoolState g_state = PoolState::NotStarted;
RandomPool* g_pool = nullptr;

void ReleasePool() { RandomBytesRelease(); }

}  // namespace

void RandomBytesRelease() {
    std::lock_guard<std::mutex> hold(g_poolGuard);
    RandomPool* pool = g_pool;
    g_pool = nullptr;
    g_state = PoolState::Released;
    if (pool) {
        pool->lock.lock();
        pool->lock.unlock();
        RandomPoolDestroy(pool);
    }
}

int RandomBytes(uint8_t* buffer, size_t length) {
    std::lock_guard<std::mutex> hold(g_poolGuard);
    if (g_state == PoolState::Released) return 0;
    if (g_state == PoolState::NotStarted) {
        g_pool = RandomPoolCreate(nullptr);
        if (!g_pool) return 0;
        if (std::atexit(ReleasePool) != 0) {
            RandomPoolDestroy(g_pool);
            g_pool = nullptr;
            return 0;
        }
        g_state = PoolState::Done;
    }
    std::lock_guard<std::mutex> draw(g_pool->lock);
    return RandomPoolBytes(g_pool, buffer, length);
}

}  // namespace corvane::crypto
