// SM4 (GB/T 32907-2016): key schedule and block function; the modes live in
// the cipher service.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::crypto {

inline constexpr size_t kSm4BlockSize = 16;

struct Sm4Key {
    uint32_t rk[32];
};

// Block cores: byte tables anywhere; the S-box through the AES instruction,
// four and eight blocks at a time, where the CPU has AES-NI and SSSE3; and
// sixteen at a time in 256-bit registers where it also has AVX2.
enum class Sm4Core { Tables, AesNi, Avx2 };
// Whether this CPU runs the core.
bool Sm4CoreAvailable(Sm4Core core);

// Round keys for encryption; decrypt = the same keys in reverse order.
void Sm4SetKey(Sm4Key* key, const uint8_t bytes[16], bool decrypt);
// nblocks whole blocks with the given round keys, on the fastest core this
// CPU runs. in may equal out.
void Sm4CryptBlocks(const Sm4Key& key, const uint8_t* in, uint8_t* out, size_t nblocks);
// The same on a chosen core, which must be available.
void Sm4CryptBlocksOn(Sm4Core core, const Sm4Key& key, const uint8_t* in, uint8_t* out,
                      size_t nblocks);
// CBC decryption of nblocks with decryption keys; iv is read and left as the
// last ciphertext block. The blocks are deciphered several at a time. in may
// equal out.
void Sm4CbcDecrypt(const Sm4Key& key, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                   size_t nblocks);
// CBC encryption of nblocks with encryption keys; iv is read and left as the
// last ciphertext block. in may equal out.
void Sm4CbcEncrypt(const Sm4Key& key, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                   size_t nblocks);
// One block computed straight from the S-box and L, for checking.
void Sm4CryptBlockReference(const Sm4Key& key, const uint8_t in[16], uint8_t out[16]);

}  // namespace corvane::crypto
