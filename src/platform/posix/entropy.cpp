#include "platform/entropy.h"

#include <cerrno>
#include <cstring>
#include <ctime>

#include <sys/random.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#if defined(__i386__) || defined(__x86_64__)
#include <cpuid.h>
#endif

#include "platform/time.h"

namespace corvane::platform {
namespace {

void PutLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = uint8_t(v >> (8 * i));
}

uint32_t Clamp32(unsigned long long v) { return v > 0xffffffffull ? 0xffffffffu : uint32_t(v); }

#if defined(__i386__) || defined(__x86_64__)
bool CpuHasRdrand() {
    unsigned a, b, c, d;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    return (c & bit_RDRND) != 0;
}

__attribute__((target("rdrnd"))) bool Rdrand32(uint32_t* v) {
    for (int tries = 0; tries < 10; ++tries) {
        unsigned char ok;
        uint32_t r;
        __asm__ volatile("rdrand %0; setc %1" : "=r"(r), "=qm"(ok) : : "cc");
        if (ok) {
            *v = r;
            return true;
        }
    }
    return false;
}
#endif

int64_t FileTimeNow() { return GetSystemTimeAsFileTime(); }

}  // namespace

bool SystemRandom(uint8_t* out, size_t n) {
    size_t done = 0;
    while (done < n) {
        ssize_t got = getrandom(out + done, n - done, 0);
        if (got < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        done += size_t(got);
    }
    return true;
}

bool HardwareRandom(uint8_t* out, size_t n) {
#if defined(__i386__) || defined(__x86_64__)
    static const bool present = CpuHasRdrand();
    if (!present) return false;
    for (size_t off = 0; off < n; off += 4) {
        uint32_t v;
        if (!Rdrand32(&v)) return false;
        size_t take = n - off < 4 ? n - off : 4;
        std::memcpy(out + off, &v, take);
    }
    return true;
#else
    (void)out;
    (void)n;
    return false;
#endif
}

bool PerformanceCounter(uint64_t* value) {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return false;
    *value = uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
    return true;
}

uint32_t TickCount() {
    timespec ts;
    if (clock_gettime(CLOCK_MONOTONIC, &ts) != 0) return 0;
    return uint32_t(uint64_t(ts.tv_sec) * 1000u + uint64_t(ts.tv_nsec) / 1000000u);
}

bool MemoryStatus(uint8_t out[kMemoryStatusSize]) {
    struct sysinfo si;
    if (sysinfo(&si) != 0) return false;
    const unsigned long long unit = si.mem_unit ? si.mem_unit : 1;
    const unsigned long long total = si.totalram * unit, free = si.freeram * unit;
    const uint32_t load = total ? uint32_t(100 - (free * 100) / total) : 0;
    const uint32_t words[8] = {uint32_t(kMemoryStatusSize),
                               load,
                               Clamp32(total),
                               Clamp32(free),
                               Clamp32((si.totalswap + si.totalram) * unit),
                               Clamp32((si.freeswap + si.freeram) * unit),
                               Clamp32(si.bufferram * unit),
                               Clamp32(si.sharedram * unit)};
    for (int i = 0; i < 8; ++i) PutLe32(out + 4 * i, words[i]);
    return true;
}

uint32_t ProcessId() { return uint32_t(getpid()); }

int64_t TimeSeconds() { return int64_t(std::time(nullptr)); }

const EntropySources& DefaultEntropySources() {
    static const EntropySources sources = {SystemRandom, HardwareRandom, PerformanceCounter,
                                           TickCount,    MemoryStatus,   ProcessId,
                                           TimeSeconds,  FileTimeNow};
    return sources;
}

}  // namespace corvane::platform
