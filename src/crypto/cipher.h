// The cipher service: one symmetric cipher over a caller's buffer in one
// call, ECB or CBC, no padding. DES, triple DES and SM4 are our own; AES,
// RC2 and RC4 are OpenSSL's low-level primitives.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"

namespace corvane::crypto {

enum CipherAlgorithmId : uint32_t {
    kCipherDes = 0x0001,
    kCipherDes3TwoKey = 0x0002,    // K1 K2 K1
    kCipherDes3ThreeKey = 0x0004,  // K1 K2 K3
    kCipherAes128 = 0x0008,
    kCipherAes192 = 0x0010,
    kCipherAes256 = 0x0020,
    kCipherExternal1 = 0x0100,  // served only through an external slot
    kCipherExternal2 = 0x0200,
    kCipherSm4 = 0x0400,
    kCipherRc4 = 0x0800,
    kCipherStream5 = 0x1000,  // sizes only; CipherRun refuses it
    kCipherRc2_128 = 0x2000,
    kCipherRc2_64 = 0x4000,
    kCipherRc2_40 = 0x8000,
};

inline constexpr uint32_t kCipherModeEcb = 0;
inline constexpr uint32_t kCipherModeCbc = 1;
inline constexpr uint32_t kCipherEncrypt = 0;
inline constexpr uint32_t kCipherDecrypt = 1;

// Runs cipher id over length bytes. key holds at least the id's key length;
// iv (null: zeros) is the block size long and never changed. *outLength: in,
// the room in output; out, length. output null: only the size is reported.
// input may equal output. InvalidArgument (unknown id, null key/input/
// outLength, length 0), BadLength (not whole blocks), BufferTooSmall (with
// *outLength = length), NotSupported (external slot without handler), Failed
// (RC4 with an IV).
Status CipherRun(uint32_t id, uint32_t mode, uint32_t direction, const uint8_t* key,
                 const uint8_t* iv, const uint8_t* input, uint32_t length, uint8_t* output,
                 uint32_t* outLength);
// CipherRun in ECB, encrypting, without IV.
Status CipherEncryptEcb(uint32_t id, const uint8_t* key, const uint8_t* input, uint32_t length,
                        uint8_t* output, uint32_t* outLength);
// Key length and block size of id (each out optional); InvalidArgument and
// zeros for an unknown id.
Status CipherGetSizes(uint32_t id, uint32_t* keyLength, uint32_t* blockSize);
// output = input XOR the RC4 keystream of key. Key 1..256 bytes, all
// pointers present and length > 0, else InvalidArgument.
Status Rc4Crypt(const uint8_t* key, uint32_t keyLength, const uint8_t* input, uint32_t length,
                uint8_t* output);
// target[i] ^= source[i]; nothing when either is null.
void XorBytes(const uint8_t* source, uint8_t* target, size_t length);

// Handler of an external block cipher: (id, cbc 0/1, encrypt 1/0, key, iv,
// input, length, output, outLength) -> result passed back unchanged.
using ExternalCipherHandler = uint32_t (*)(uint32_t id, uint32_t cbc, uint32_t encrypt,
                                           const uint8_t* key, const uint8_t* iv,
                                           const uint8_t* input, uint32_t length, uint8_t* output,
                                           uint32_t* outLength);
inline constexpr uint32_t kExternalSlotCbc = 1;
struct ExternalCipherSlot {
    uint32_t id;
    uint32_t flags;  // kExternalSlotCbc: the handler does CBC
    ExternalCipherHandler handler;
};

}  // namespace corvane::crypto
