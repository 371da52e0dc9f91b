#include "crypto/verify.h"

#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/bn.h>

#include "base/ossl.h"
#include "base/out_room.h"
#include "crypto/ec.h"
#include "crypto/hash.h"
#include "platform/thread_data.h"

namespace corvane::crypto {
namespace {

constexpr size_t kRsaBlock = 1024;
constexpr size_t kRsaMaxModulus = 512;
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

// Montgomery contexts of the last few moduli this thread used: setting one
// up (the word inverse and R^2 mod n) costs a third of a 65537 exponentiation,
// and a key is usually checked more than once. Only public values are kept.
struct MontCache {
    static constexpr unsigned kEntries = 4;
    struct Entry {
        uint32_t length = 0;
        uint8_t modulus[kRsaMaxModulus];
        BN_MONT_CTX* mont = nullptr;
    };
    BN_CTX* ctx = nullptr;
    Entry entries[kEntries];
    unsigned next = 0;

    MontCache() = default;
    MontCache(const MontCache&) = delete;
    MontCache& operator=(const MontCache&) = delete;
    ~MontCache() {
        for (Entry& entry : entries) BN_MONT_CTX_free(entry.mont);
        BN_CTX_free(ctx);
    }

    // The context for modulus (length bytes, odd); null when it cannot be made.
    BN_MONT_CTX* Find(const uint8_t* modulus, uint32_t length) {
        for (Entry& entry : entries)
            if (entry.mont && entry.length == length &&
                std::memcmp(entry.modulus, modulus, length) == 0)
                return entry.mont;
        BignumPtr n(BN_bin2bn(modulus, int(length), nullptr));
        OsslPtr<BN_MONT_CTX, BN_MONT_CTX_free> mont(BN_MONT_CTX_new());
        if (!n || !mont || BN_MONT_CTX_set(mont.get(), n.get(), ctx) != 1) return nullptr;
        Entry& entry = entries[next++ % kEntries];
        BN_MONT_CTX_free(entry.mont);
        entry.mont = mont.release();
        entry.length = length;
        std::memcpy(entry.modulus, modulus, length);
        return entry.mont;
    }
};

const platform::ThreadDataKind kMontCacheKind = {
    []() -> void* { return new (std::nothrow) MontCache(); },
    [](void* cache) { delete static_cast<MontCache*>(cache); },
};

// The calling thread's cache; null when it cannot be made.
MontCache* ThreadMontCache() {
    return static_cast<MontCache*>(platform::ThreadData(kMontCacheKind));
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
    // A modulus shorter than its record or even, and a signature not below
    // the modulus, are refused as the raw RSA operation refuses them.
    const uint8_t* modulus = key->u.rsa.modulus;
    if (modulus[0] == 0 || (modulus[n - 1] & 1) == 0) return Status::BadData;
    if (std::memcmp(signature, modulus, n) >= 0) return Status::BadData;

    MontCache* cache = ThreadMontCache();
    if (!cache) return Status::NoMemory;
    if (!cache->ctx) cache->ctx = BN_CTX_new();
    if (!cache->ctx) return Status::NoMemory;
    BN_MONT_CTX* mont = cache->Find(modulus, n);
    if (!mont) return Status::NoMemory;
    BN_CTX* ctx = cache->ctx;
    BN_CTX_start(ctx);
    BIGNUM* s = BN_CTX_get(ctx);
    BIGNUM* sMont = BN_CTX_get(ctx);
    BIGNUM* t = BN_CTX_get(ctx);
    bool ok = t && BN_bin2bn(signature, int(n), s) && BN_to_montgomery(sMont, s, mont, ctx) &&
              BN_copy(t, sMont);
    // Square and multiply from the top bit down, in Montgomery form; a last
    // multiplication by s itself leaves the result in ordinary form.
    bool ordinary = false;
    for (int bit = 30 - __builtin_clz(uint32_t(e)); ok && bit >= 0; --bit) {
        ok = BN_mod_mul_montgomery(t, t, t, mont, ctx) == 1;
        if (ok && (e >> bit & 1)) {
            ordinary = bit == 0;
            ok = BN_mod_mul_montgomery(t, t, ordinary ? s : sMont, mont, ctx) == 1;
        }
    }
    if (ok && !ordinary) ok = BN_from_montgomery(t, t, mont, ctx) == 1;
    ok = ok && BN_bn2binpad(t, out, int(n)) == int(n);
    BN_CTX_end(ctx);
    if (!ok) return Status::BadData;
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
        CORVANE_TRY(
            RemovePkcs1Padding(block, blockLength, key->keyLength, &payload, &payloadLength));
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
