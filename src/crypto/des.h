// DES (FIPS 46-3) and triple DES EDE (SP 800-67): key schedules and block
// functions; the modes live in the cipher service.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::crypto {

inline constexpr size_t kDesBlockSize = 8;

// Sixteen round keys, each as eight 6-bit groups (one per S-box), and the
// same groups packed two words a round where the table-driven rounds take
// them (bits 2-7 of each byte).
struct DesKey {
    uint8_t k[16][8];
    uint32_t packed[16][2];
};

// Parity bits of the key are ignored.
void DesSetKey(DesKey* key, const uint8_t bytes[8]);

// nblocks whole blocks, ECB, two blocks side by side. in may equal out.
void DesEncryptBlocks(const DesKey& key, const uint8_t* in, uint8_t* out, size_t nblocks);
void DesDecryptBlocks(const DesKey& key, const uint8_t* in, uint8_t* out, size_t nblocks);
// EDE: encrypt k1, decrypt k2, encrypt k3; decryption the reverse.
void Des3EncryptBlocks(const DesKey& k1, const DesKey& k2, const DesKey& k3, const uint8_t* in,
                       uint8_t* out, size_t nblocks);
void Des3DecryptBlocks(const DesKey& k1, const DesKey& k2, const DesKey& k3, const uint8_t* in,
                       uint8_t* out, size_t nblocks);

// One block the way the standard writes it, bit by bit; kept to check the
// table-driven path.
void DesCryptBlockReference(const DesKey& key, const uint8_t in[8], uint8_t out[8], bool decrypt);

}  // namespace corvane::crypto
