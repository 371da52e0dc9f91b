// The Keccak sponge over Keccak-f[1600] (FIPS 202): SHA3-* with padding byte
// 0x06, the original Keccak-* with 0x01.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::crypto {

inline constexpr size_t kKeccakStateBytes = 200;
inline constexpr size_t kKeccakMaxRate = 144;

struct KeccakState {
    uint64_t lanes[25];
    uint32_t rate;  // 200 - 2 * digest length
    uint32_t digestLength;
    uint32_t fill;     // bytes waiting in buffer
    uint8_t pad;       // 0x06 SHA3, 0x01 Keccak
    uint64_t bits[2];  // processed length, 128 bits (low, high)
    uint8_t buffer[kKeccakMaxRate];
};

// digestLength 28, 32, 48 or 64.
void KeccakInit(KeccakState* s, uint32_t digestLength, uint8_t pad);
void KeccakUpdate(KeccakState* s, const uint8_t* data, size_t length);
void KeccakFinal(KeccakState* s, uint8_t* digest);
// One-shot digest; the state is wiped.
void KeccakDigest(uint32_t digestLength, uint8_t pad, const uint8_t* data, size_t length,
                  uint8_t* digest);

// Permutation cores, both unrolled two rounds at a time: six lanes kept
// complemented (chi without and-not) anywhere; chi through ANDN where the CPU
// has BMI1 and BMI2.
enum class KeccakCore { Complemented, Bmi };
// Whether this CPU runs the core.
bool KeccakCoreAvailable(KeccakCore core);

// The permutation on the fastest core this CPU runs; on a chosen available
// core; and as plainly as FIPS 202 writes it.
void KeccakF1600(uint64_t lanes[25]);
void KeccakF1600On(KeccakCore core, uint64_t lanes[25]);
void KeccakF1600Reference(uint64_t lanes[25]);

}  // namespace corvane::crypto
