// The library's own random generator: a 1023-byte pool stirred with MD5 and
// seeded from the platform's generators, timers, memory status and process
// ID. Every random number the library's own code needs comes from
// RandomBytes; OpenSSL's default generator is never replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <mutex>

#include "platform/entropy.h"

namespace corvane::crypto {

inline constexpr uint32_t kRandomPoolSize = 1023;
inline constexpr int32_t kRandomEntropyNeeded = 32;

struct RandomPool {
    uint8_t pool[kRandomPoolSize];
    uint32_t fill;       // bytes in use; grows to kRandomPoolSize
    uint32_t index;      // where the next addition starts
    uint8_t digest[16];  // running MD5 value
    uint32_t counter[2];
    int32_t entropy;
    bool stirred;
    bool seeded;
    bool performanceCounterOff;  // switched off at its first failure
    const platform::EntropySources* sources;
    std::mutex lock;
};

// A zeroed pool reading the given sources (the platform's when null); null
// when memory runs out. For the process-wide pool use RandomBytes.
RandomPool* RandomPoolCreate(const platform::EntropySources* sources);
// Zero-fills and frees the pool.
void RandomPoolDestroy(RandomPool* pool);

// Mixes length bytes into the pool; credit is the entropy they carry. 1.
int RandomPoolAdd(RandomPool* pool, const uint8_t* data, size_t length, int32_t credit);
// Fills buffer; 1 when the pool is seeded, else 0 (the buffer is filled in
// both cases). The caller holds the pool's lock.
int RandomPoolBytes(RandomPool* pool, uint8_t* buffer, size_t length);
// Adds system seed material. 1.
int RandomPoolPoll(RandomPool* pool);
// Whether the entropy estimate has reached kRandomEntropyNeeded.
int RandomPoolStatus(const RandomPool* pool);

// The process-wide entry: creates the pool on first use (released at exit),
// draws under its lock. 1, or 0 when the pool is not seeded (buffer filled
// anyway) or cannot be created or has been released (buffer untouched).
int RandomBytes(uint8_t* buffer, size_t length);
// What the exit handler runs: releases the process-wide pool; every later
// RandomBytes returns 0.
void RandomBytesRelease();

}  // namespace corvane::crypto
