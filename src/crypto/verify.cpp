// RSA_new, RSA_set0_key and the raw RSA_public_decrypt are deprecated in
// OpenSSL 3; the raw public operation is what this check is built on.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/verify.h"

#include <cstring>

#include <openssl/crypto.h>
#include <openssl/rsa.h>

#include "base/ossl.h"
#include "base/out_room.h"
#include "crypto/ec.h"
#include "crypto/hash.h"

namespace corvane::crypto {
namespace {

using RsaPtr = OsslPtr<RSA, RSA_free>;

constexpr size_t kRsaBlock = 1024;
constexpr size_t kMaxCurveKey = 256;  // room for X and Y in the record

bool IsCurveType(uint32_t type) { return (type & TZ_KEY_TYPE_EC_FLAG) != 0; }

// The public point of a curve record; coordinates of keyLength bytes.
Status LoadPoint(CurveKey* ck, const PublicKeyRecord& key) {
    if (key.keyType == TZ_KEY_TYPE_SM2)
        return CurveKeySetPublic(ck, key.u.sm2.x, key.u.sm2.y, sizeof key.u.sm2.x);
    if (key.keyLength > kMaxCurveKey) return Status::BadData;
    return CurveKeySetPublic(ck, key.u.ec.x, key.u.ec.y, key.keyLength);
}

uint32_t DigestSize(uint32_t hash) {
    uint32_t size = 0;
    if (!Ok(HashGetSizesById(hash, nullptr, nullptr, &size))) return 0;
    return size;
}

Status VerifyEcdsa(const CurveKey& ck, const uint8_t* digest, size_t digestLength,
                   const uint8_t* signature, size_t signatureLength) {
    if (!signature) return Status::InvalidArgument;
    return EcdsaVerifyDigest(ck, digest, digestLength, signature, signatureLength) == 1
               ? Status::Ok
               : Status::BadSignature;
}

}  // namespace

Status RsaPublicOperation(const PublicKeyRecord* key, const uint8_t* signature,
                          size_t signatureLength, uint8_t* out, uint32_t* outLength) {
    if (!key || !signature || !outLength) return Status::InvalidArgument;
    if (key->keyType != TZ_KEY_TYPE_RSA || signatureLength != key->keyLength)
        return Status::InvalidArgument;
    const uint32_t n = key->keyLength;
    CORVANE_TRY(CheckOutRoom(out, n, outLength));
    if (!out) return Status::Ok;
    if (n != 128 && n != 256 && n != 512) return Status::InvalidArgument;
    const uint32_t eLength = key->u.rsa.exponentLength;
    if (eLength == 0 || eLength > sizeof key->u.rsa.exponent) return Status::InvalidArgument;
    uint64_t e = 0;
    for (uint32_t i = 0; i < eLength; ++i) {
        e = (e << 8) | key->u.rsa.exponent[i];
        if (e > 0xffffffffu) return Status::InvalidArgument;
    }
    if (e == 0) return Status::InvalidArgument;

    RsaPtr rsa(RSA_new());
    BignumPtr modulus(BN_bin2bn(key->u.rsa.modulus, int(n), nullptr)), exponent(BN_new());
    if (!rsa || !modulus || !exponent || BN_set_word(exponent.get(), static_cast<BN_ULONG>(e)) != 1)
        return Status::InvalidArgument;
    if (RSA_set0_key(rsa.get(), modulus.get(), exponent.get(), nullptr) != 1)
        return Status::InvalidArgument;
    (void)modulus.release();
    (void)exponent.release();
    int got = RSA_public_decrypt(int(n), signature, out, rsa.get(), RSA_NO_PADDING);
    if (got != int(n)) return Status::BadData;
    *outLength = n;
    return Status::Ok;
}

Status RemovePkcs1Padding(const uint8_t* block, size_t length, size_t keyLength,
                          const uint8_t** payload, size_t* payloadLength) {
    if (!block || length == 0 || !payload || !payloadLength) return Status::InvalidArgument;
    if (length != keyLength || length < 4) return Status::InvalidArgument;
    if (block[0] != 0x00 || block[1] != 0x01) return Status::BadData;
    size_t pos = 2;
    while (pos < length - 2 && block[pos] == 0xff) ++pos;
    if (block[pos] != 0x00) return Status::BadData;
    *payload = block + pos + 1;
    *payloadLength = length - pos - 1;
    return Status::Ok;
}

Status Sm2MessageDigest(const PublicKeyRecord* key, uint32_t zFlag, const uint8_t* message,
                        size_t length, uint8_t* out) {
    if (!key || !out || (!message && length)) return Status::InvalidArgument;
    uint8_t z[32];
    if (zFlag) {
        if (key->keyType != TZ_KEY_TYPE_SM2 || key->keyLength != 32) return Status::InvalidArgument;
        CurveKey* raw = nullptr;
        CORVANE_TRY(CurveKeyCreate(TZ_KEY_TYPE_SM2, &raw));
        CurveKeyPtr ck(raw);
        CORVANE_TRY(LoadPoint(ck.get(), *key));
        CORVANE_TRY(Sm2ComputeZ(*ck, nullptr, 0, z));
    }
    HashContext* c = nullptr;
    CORVANE_TRY(HashInit(&c, kHashSm3));
    HashContextPtr hold(c);
    if (zFlag) CORVANE_TRY(HashUpdate(c, z, sizeof z));
    if (length) CORVANE_TRY(HashUpdate(c, message, length));
    return HashFinal(c, out);
}

Status SignatureVerifyDigest(const PublicKeyRecord* key, uint32_t hash, const uint8_t* digest,
                             const uint8_t* signature, size_t signatureLength) {
    if (!key || !digest || !signature || signatureLength == 0) return Status::InvalidArgument;

    if (key->keyType == TZ_KEY_TYPE_RSA) {
        uint8_t block[kRsaBlock];
        uint32_t blockLength = sizeof block;
        CORVANE_TRY(RsaPublicOperation(key, signature, signatureLength, block, &blockLength));
        const uint8_t* payload = nullptr;
        size_t payloadLength = 0;
        CORVANE_TRY(RemovePkcs1Padding(block, blockLength, key->keyLength, &payload, &payloadLength));
        uint8_t expected[kHashMaxDigestInfoPrefix + kHashMaxDigest];
        size_t expectedLength;
        const uint32_t prefix = HashGetDigestInfoPrefix(hash, expected);
        if (prefix) {
            const size_t digestLength = expected[prefix - 1];
            std::memcpy(expected + prefix, digest, digestLength);
            expectedLength = prefix + digestLength;
        } else if (hash == kHashMd5Sha1) {
            std::memcpy(expected, digest, 36);
            expectedLength = 36;
        } else {
            return Status::InvalidArgument;
        }
        const bool same = payloadLength == expectedLength &&
                          CRYPTO_memcmp(payload, expected, expectedLength) == 0;
        OPENSSL_cleanse(block, sizeof block);
        return same ? Status::Ok : Status::BadSignature;
    }

    if (key->keyType == TZ_KEY_TYPE_SM2) {
        if (signatureLength != 64 || hash != kHashSm3) return Status::InvalidArgument;
        CurveKey* raw = nullptr;
        if (!Ok(CurveKeyCreate(TZ_KEY_TYPE_SM2, &raw))) return Status::NoMemory;
        CurveKeyPtr ck(raw);
        CORVANE_TRY(LoadPoint(ck.get(), *key));
        return Sm2VerifyDigest(*ck, digest, signature, signatureLength) == 1 ? Status::Ok
                                                                           : Status::BadSignature;
    }

    if (IsCurveType(key->keyType)) {
        CurveKey* raw = nullptr;
        if (!Ok(CurveKeyCreate(key->keyType, &raw))) return Status::NoMemory;
        CurveKeyPtr ck(raw);
        if (ck->orderBytes != key->keyLength || signatureLength != 2 * size_t(key->keyLength))
            return Status::InvalidArgument;
        const uint32_t digestLength = DigestSize(hash);
        if (digestLength == 0) return Status::InvalidArgument;
        CORVANE_TRY(LoadPoint(ck.get(), *key));
        return VerifyEcdsa(*ck, digest, digestLength, signature, signatureLength);
    }
    return Status::NotSupported;
}

Status SignatureVerify(const PublicKeyRecord* key, uint32_t zFlag, uint32_t hash,
                       const uint8_t* message, size_t length, const uint8_t* signature,
                       size_t signatureLength) {
    if (!key || !message || length == 0) return Status::InvalidArgument;
    uint8_t digest[kHashMaxDigest] = {0};

    if (IsCurveType(key->keyType)) {
        CurveKey* raw = nullptr;
        if (!Ok(CurveKeyCreate(key->keyType, &raw))) return Status::InvalidArgument;
        CurveKeyPtr ck(raw);
        if (signatureLength != 2 * size_t(key->keyLength) || ck->orderBytes != key->keyLength)
            return Status::InvalidArgument;
        CORVANE_TRY(LoadPoint(ck.get(), *key));
        const uint32_t size = DigestSize(hash);
        if (size == 0 || HashDigest(hash, message, length, digest) != size)
            return Status::InvalidArgument;
        return VerifyEcdsa(*ck, digest, size, signature, signatureLength);
    }

    // A digest that cannot be formed is a failure here, never a zero digest
    // handed on to the check.
    if (hash == kHashSm3 && key->keyType == TZ_KEY_TYPE_SM2) {
        if (!Ok(Sm2MessageDigest(key, zFlag, message, length, digest))) return Status::BadData;
    } else if (hash == kHashMd5Sha1) {
        if (HashDigest(kHashMd5, message, length, digest) != 16 ||
            HashDigest(kHashSha1, message, length, digest + 16) != 20)
            return Status::BadData;
    } else if (HashDigest(hash, message, length, digest) == 0) {
        return Status::BadData;
    }
    return SignatureVerifyDigest(key, hash, digest, signature, signatureLength);
}

}  // namespace corvane::crypto
