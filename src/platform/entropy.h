// Seed material for the random pool: the system generator (CryptGenRandom
// of the default provider on Windows, getrandom on Linux), the hardware
// generator (the Intel provider on Windows, the CPU's RDRAND on Linux) where
// there is one, timers, memory status and the process ID. The pool reads them
// through a table so that tests can stand in failing sources.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::platform {

inline constexpr size_t kMemoryStatusSize = 32;

// n bytes from the system generator; false when it cannot deliver them all.
bool SystemRandom(uint8_t* out, size_t n);
// n bytes from the hardware generator; false where there is none or when it
// keeps failing.
bool HardwareRandom(uint8_t* out, size_t n);
// A monotonic counter (QueryPerformanceCounter; nanoseconds on Linux);
// false when it is unavailable.
bool PerformanceCounter(uint64_t* value);
// Milliseconds since boot, wrapping at 32 bits.
uint32_t TickCount();
// Eight 32-bit words of memory figures (load, physical, swap, virtual),
// little-endian: GlobalMemoryStatus's record on Windows; false when the
// system cannot tell.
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
