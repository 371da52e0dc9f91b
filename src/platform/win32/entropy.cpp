// Seed material by the system's own names: CryptGenRandom of the default
// RSA provider and of the Intel hardware provider (absent on most systems:
// then it adds nothing), the performance counter, the tick count,
// GlobalMemoryStatus and the process ID.
#include "platform/entropy.h"

#include <windows.h>
#include <wincrypt.h>

#include <cstring>
#include <ctime>

#include "platform/time.h"

namespace corvane::platform {
namespace {

constexpr DWORD kProviderFlags = CRYPT_VERIFYCONTEXT | CRYPT_SILENT;
constexpr DWORD kProvIntelSec = 22;  // PROV_INTEL_SEC

// n bytes from CryptGenRandom of one provider.
bool ProviderRandom(const wchar_t* provider, DWORD type, uint8_t* out, size_t n) {
    if (n > MAXDWORD) return false;
    HCRYPTPROV handle = 0;
    if (!CryptAcquireContextW(&handle, nullptr, provider, type, kProviderFlags)) return false;
    const bool ok = CryptGenRandom(handle, static_cast<DWORD>(n), out) != FALSE;
    CryptReleaseContext(handle, 0);
    return ok;
}

int64_t FileTimeNow() { return GetSystemTimeAsFileTime(); }

}  // namespace

static_assert(sizeof(MEMORYSTATUS) == kMemoryStatusSize);

bool SystemRandom(uint8_t* out, size_t n) { return ProviderRandom(nullptr, PROV_RSA_FULL, out, n); }

bool HardwareRandom(uint8_t* out, size_t n) {
    return ProviderRandom(L"Intel Hardware Cryptographic Service Provider", kProvIntelSec, out, n);
}

bool PerformanceCounter(uint64_t* value) {
    LARGE_INTEGER v;
    if (!QueryPerformanceCounter(&v)) return false;
    *value = static_cast<uint64_t>(v.QuadPart);
    return true;
}

uint32_t TickCount() { return GetTickCount(); }

bool MemoryStatus(uint8_t out[kMemoryStatusSize]) {
    MEMORYSTATUS status;
    std::memset(&status, 0, sizeof status);
    status.dwLength = sizeof status;
    GlobalMemoryStatus(&status);
    std::memcpy(out, &status, sizeof status);
    return true;
}

uint32_t ProcessId() { return GetCurrentProcessId(); }

int64_t TimeSeconds() { return static_cast<int64_t>(std::time(nullptr)); }

const EntropySources& DefaultEntropySources() {
    static const EntropySources sources = {SystemRandom, HardwareRandom, PerformanceCounter,
                                           TickCount,    MemoryStatus,   ProcessId,
                                           TimeSeconds,  FileTimeNow};
    return sources;
}

}  // namespace corvane::platform
