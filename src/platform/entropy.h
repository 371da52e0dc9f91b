// Seed material for the random pool: the system generator (getrandom),
// the CPU's generator (RDRAND) where it has one, timers, memory status and
// the process ID. The pool reads them through a table so that tests can
// stand in failing sources.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::platform {

inline constexpr size_t kMemoryStatusSize = 32;

// n bytes from getrandom(2); false when it cannot deliver them all.
bool SystemRandom(uint8_t* out, size_t n);
// n bytes from RDRAND; false on a CPU without it or when it keeps failing.
bool HardwareRandom(uint8_t* out, size_t n);
// A monotonic counter in nanoseconds; false when the clock is unavailable.
bool PerformanceCounter(uint64_t* value);
// Milliseconds since boot, wrapping at 32 bits.
uint32_t TickCount();
// Eight 32-bit words of memory figures (load, physical, swap, virtual),
// little-endian; false when sysinfo(2) fails.
bool MemoryStatus(uint8_t out[kMemoryStatusSize]);
uint32_t ProcessId();
// Seconds since 1970.
int64_t TimeSeconds();

struct EntropySources {
    bool (*systemRandom)(uint8_t* out, size_t n);
    bool (*hardwareRandom)(uint8_t* out, size_t n);
    bool (*performanceCounter)(uint64_t* value);
    uint32_t (*tickCount)();
    bool (*memoryStatus)(uint8_t out[kMemoryStatusSize]);
    uint32_t (*processId)();
    int64_t (*timeSeconds)();
    int64_t (*fileTime)();  // current UTC file time (100 ns since 1601)
};

// The sources above.
const EntropySources& DefaultEntropySources();

}  // namespace corvane::platform
