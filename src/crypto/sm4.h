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

// Round keys for encryption; decrypt = the same keys in reverse order.
void Sm4SetKey(Sm4Key* key, const uint8_t bytes[16], bool decrypt);
// nblocks whole blocks with the given round keys. in may equal out.
void Sm4CryptBlocks(const Sm4Key& key, const uint8_t* in, uint8_t* out, size_t nblocks);
// One block computed straight from the S-box and L, for checking.
void Sm4CryptBlockReference(const Sm4Key& key, const uint8_t in[16], uint8_t out[16]);

}  // namespace corvane::crypto
