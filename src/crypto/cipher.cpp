// The cipher service's dispatch and modes. AES, RC2 and RC4 use OpenSSL's
// low-level functions.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/cipher.h"

#include <cstring>

#include <openssl/aes.h>
#include <openssl/crypto.h>
#include <openssl/rc2.h>
#include <openssl/rc4.h>

#include "base/out_room.h"
#include "crypto/des.h"
#include "crypto/sm4.h"

namespace corvane::crypto {
namespace {

struct CipherInfo {
    uint32_t id;
    uint32_t keyLength;
    uint32_t blockSize;
};

constexpr CipherInfo kCiphers[] = {
    {kCipherDes, 8, 8},         {kCipherDes3TwoKey, 16, 8}, {kCipherDes3ThreeKey, 24, 8},
    {kCipherAes128, 16, 16},    {kCipherAes192, 24, 16},    {kCipherAes256, 32, 16},
    {kCipherExternal1, 16, 16}, {kCipherExternal2, 16, 16}, {kCipherSm4, 16, 16},
    {kCipherRc4, 16, 1},        {kCipherStream5, 5, 1},     {kCipherRc2_128, 16, 8},
    {kCipherRc2_64, 8, 8},      {kCipherRc2_40, 5, 8},
};

const CipherInfo* FindCipher(uint32_t id) {
    for (const CipherInfo& c : kCiphers)
        if (c.id == id) return &c;
    return nullptr;
}

// Nothing in the library installs a handler.
constexpr ExternalCipherSlot kExternalSlots[] = {
    {kCipherExternal1, 0, nullptr},
    {kCipherExternal2, 0, nullptr},
};

constexpr size_t kMaxBlock = 16;

// ECB and CBC over a block function fn(in, out, nblocks). CBC decryption
// keeps the previous ciphertext block so that in-place work is safe.
template <typename Fn>
void RunMode(Fn fn, size_t block, bool cbc, bool decrypt, const uint8_t* iv, const uint8_t* in,
             uint8_t* out, size_t length) {
    if (!cbc) {
        fn(in, out, length / block);
        return;
    }
    uint8_t chain[kMaxBlock] = {0};
    if (iv) std::memcpy(chain, iv, block);
    uint8_t tmp[kMaxBlock];
    for (size_t off = 0; off < length; off += block) {
        if (!decrypt) {
            for (size_t i = 0; i < block; ++i) tmp[i] = in[off + i] ^ chain[i];
            fn(tmp, out + off, 1);
            std::memcpy(chain, out + off, block);
        } else {
            uint8_t saved[kMaxBlock];
            std::memcpy(saved, in + off, block);
            fn(saved, tmp, 1);
            for (size_t i = 0; i < block; ++i) out[off + i] = tmp[i] ^ chain[i];
            std::memcpy(chain, saved, block);
        }
    }
    OPENSSL_cleanse(tmp, sizeof tmp);
}

void RunDes(uint32_t id, bool cbc, bool decrypt, const uint8_t* key, const uint8_t* iv,
            const uint8_t* in, uint8_t* out, size_t length) {
    DesKey k[3];
    DesSetKey(&k[0], key);
    if (id != kCipherDes) {
        DesSetKey(&k[1], key + 8);
        if (id == kCipherDes3ThreeKey)
            DesSetKey(&k[2], key + 16);
        else
            k[2] = k[0];
    }
    if (id == kCipherDes) {
        if (decrypt)
            RunMode(
                [&](const uint8_t* i, uint8_t* o, size_t n) { DesDecryptBlocks(k[0], i, o, n); }, 8,
                cbc, true, iv, in, out, length);
        else
            RunMode(
                [&](const uint8_t* i, uint8_t* o, size_t n) { DesEncryptBlocks(k[0], i, o, n); }, 8,
                cbc, false, iv, in, out, length);
    } else if (decrypt) {
        RunMode([&](const uint8_t* i, uint8_t* o,
                    size_t n) { Des3DecryptBlocks(k[0], k[1], k[2], i, o, n); },
                8, cbc, true, iv, in, out, length);
    } else {
        RunMode([&](const uint8_t* i, uint8_t* o,
                    size_t n) { Des3EncryptBlocks(k[0], k[1], k[2], i, o, n); },
                8, cbc, false, iv, in, out, length);
    }
    OPENSSL_cleanse(k, sizeof k);
}

void RunSm4(bool cbc, bool decrypt, const uint8_t* key, const uint8_t* iv, const uint8_t* in,
            uint8_t* out, size_t length) {
    Sm4Key k;
    Sm4SetKey(&k, key, decrypt);
    if (cbc) {
        // Decryption runs several blocks at once; encryption is chained.
        uint8_t chain[kSm4BlockSize] = {0};
        if (iv) std::memcpy(chain, iv, sizeof chain);
        (decrypt ? Sm4CbcDecrypt : Sm4CbcEncrypt)(k, chain, in, out, length / kSm4BlockSize);
        OPENSSL_cleanse(&k, sizeof k);
        OPENSSL_cleanse(chain, sizeof chain);
        return;
    }
    RunMode([&](const uint8_t* i, uint8_t* o, size_t n) { Sm4CryptBlocks(k, i, o, n); }, 16, cbc,
            decrypt, iv, in, out, length);
    OPENSSL_cleanse(&k, sizeof k);
}

Status RunAes(uint32_t id, bool cbc, bool decrypt, const uint8_t* key, const uint8_t* iv,
              const uint8_t* in, uint8_t* out, size_t length) {
    const int bits = id == kCipherAes128 ? 128 : id == kCipherAes192 ? 192 : 256;
    AES_KEY k;
    int rc = decrypt ? AES_set_decrypt_key(key, bits, &k) : AES_set_encrypt_key(key, bits, &k);
    if (rc != 0) return Status::BadData;
    if (decrypt)
        RunMode(
            [&](const uint8_t* i, uint8_t* o, size_t n) {
                for (; n; --n, i += 16, o += 16) AES_decrypt(i, o, &k);
            },
            16, cbc, true, iv, in, out, length);
    else
        RunMode(
            [&](const uint8_t* i, uint8_t* o, size_t n) {
                for (; n; --n, i += 16, o += 16) AES_encrypt(i, o, &k);
            },
            16, cbc, false, iv, in, out, length);
    OPENSSL_cleanse(&k, sizeof k);
    return Status::Ok;
}

void RunRc2(uint32_t keyLength, bool cbc, bool decrypt, const uint8_t* key, const uint8_t* iv,
            const uint8_t* in, uint8_t* out, size_t length) {
    RC2_KEY k;
    RC2_set_key(&k, int(keyLength), key, int(keyLength * 8));
    const int enc = decrypt ? RC2_DECRYPT : RC2_ENCRYPT;
    if (cbc) {
        unsigned char chain[8] = {0};
        if (iv) std::memcpy(chain, iv, 8);
        RC2_cbc_encrypt(in, out, long(length), &k, chain, enc);
    } else {
        for (size_t off = 0; off < length; off += 8) RC2_ecb_encrypt(in + off, out + off, &k, enc);
    }
    OPENSSL_cleanse(&k, sizeof k);
}

}  // namespace

Status CipherGetSizes(uint32_t id, uint32_t* keyLength, uint32_t* blockSize) {
    const CipherInfo* c = FindCipher(id);
    if (keyLength) *keyLength = c ? c->keyLength : 0;
    if (blockSize) *blockSize = c ? c->blockSize : 0;
    return c ? Status::Ok : Status::InvalidArgument;
}

Status CipherRun(uint32_t id, uint32_t mode, uint32_t direction, const uint8_t* key,
                 const uint8_t* iv, const uint8_t* input, uint32_t length, uint8_t* output,
                 uint32_t* outLength) {
    const CipherInfo* c = FindCipher(id);
    if (!c) return Status::InvalidArgument;
    if (!key || !input || length == 0 || !outLength) return Status::InvalidArgument;
    if (length % c->blockSize != 0) return Status::BadLength;
    CORVANE_TRY(CheckOutRoom(output, length, outLength));
    if (!output) return Status::Ok;
    const bool cbc = mode != kCipherModeEcb;
    const bool decrypt = direction != kCipherEncrypt;
    switch (id) {
        case kCipherDes:
        case kCipherDes3TwoKey:
        case kCipherDes3ThreeKey:
            RunDes(id, cbc, decrypt, key, iv, input, output, length);
            break;
        case kCipherAes128:
        case kCipherAes192:
        case kCipherAes256:
            CORVANE_TRY(RunAes(id, cbc, decrypt, key, iv, input, output, length));
            break;
        case kCipherSm4:
            RunSm4(cbc, decrypt, key, iv, input, output, length);
            break;
        case kCipherRc4:
            if (iv) return Status::Failed;
            CORVANE_TRY(Rc4Crypt(key, 16, input, length, output));
            break;
        case kCipherRc2_128:
        case kCipherRc2_64:
        case kCipherRc2_40:
            RunRc2(c->keyLength, cbc, decrypt, key, iv, input, output, length);
            break;
        case kCipherExternal1:
        case kCipherExternal2: {
            const ExternalCipherSlot& slot = kExternalSlots[id == kCipherExternal1 ? 0 : 1];
            if (!slot.handler || (cbc && !(slot.flags & kExternalSlotCbc)))
                return Status::NotSupported;
            return FromCode(slot.handler(id, cbc ? 1 : 0, decrypt ? 0 : 1, key, iv, input, length,
                                         output, outLength));
        }
        default:
            // The 5-byte stream cipher has sizes but no implementation.
            return Status::InvalidArgument;
    }
    *outLength = length;
    return Status::Ok;
}

Status CipherEncryptEcb(uint32_t id, const uint8_t* key, const uint8_t* input, uint32_t length,
                        uint8_t* output, uint32_t* outLength) {
    return CipherRun(id, kCipherModeEcb, kCipherEncrypt, key, nullptr, input, length, output,
                     outLength);
}

Status Rc4Crypt(const uint8_t* key, uint32_t keyLength, const uint8_t* input, uint32_t length,
                uint8_t* output) {
    if (!key || keyLength < 1 || keyLength > 256 || !input || !output || length == 0)
        return Status::InvalidArgument;
    RC4_KEY k;
    RC4_set_key(&k, int(keyLength), key);
    RC4(&k, length, input, output);
    OPENSSL_cleanse(&k, sizeof k);
    return Status::Ok;
}

void XorBytes(const uint8_t* source, uint8_t* target, size_t length) {
    if (!source || !target) return;
    for (size_t i = 0; i < length; ++i) target[i] ^= source[i];
}

}  // namespace corvane::crypto
