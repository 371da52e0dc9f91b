// SM3 (GB/T 32905-2016): block core and a plain streaming state.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::crypto {

inline constexpr size_t kSm3BlockSize = 64;
inline constexpr size_t kSm3DigestSize = 32;

struct Sm3State {
    uint32_t v[8];
    uint64_t blocks;  // compressed blocks; 64 bits so any length pads right
    uint8_t buffer[kSm3BlockSize];
    uint32_t fill;
};

void Sm3Init(Sm3State* s);
void Sm3Update(Sm3State* s, const uint8_t* data, size_t length);
// Writes 32 bytes and wipes the block buffer.
void Sm3Final(Sm3State* s, uint8_t* digest);
void Sm3Digest(const uint8_t* data, size_t length, uint8_t* digest);

// Compression cores: rounds unrolled in plain C anywhere; the message
// expansion in vector registers and rotations by RORX where the CPU has
// AVX2 and BMI2.
enum class Sm3Core { Unrolled, Avx2 };
// Whether this CPU runs the core.
bool Sm3CoreAvailable(Sm3Core core);

// Compresses nblocks whole 64-byte blocks into v, on the fastest core this
// CPU runs.
void Sm3Compress(uint32_t v[8], const uint8_t* data, size_t nblocks);
// The same on a chosen core, which must be available.
void Sm3CompressOn(Sm3Core core, uint32_t v[8], const uint8_t* data, size_t nblocks);
// The same, written as plainly as the standard; kept to check the fast one.
void Sm3CompressReference(uint32_t v[8], const uint8_t* data, size_t nblocks);

}  // namespace corvane::crypto
