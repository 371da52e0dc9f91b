// EC_KEY and ECDSA_do_verify are deprecated in OpenSSL 3; the curve key is
// one of them, so this file keeps the low-level interface.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/ec.h"

#include <cstring>
#include <new>
#include <vector>

#include <openssl/crypto.h>
#include <openssl/ecdsa.h>

#include "base/ossl.h"
#include "base/out_room.h"
#include "crypto/curve_groups.h"
#include "crypto/curves.h"
#include "crypto/hash.h"
#include "crypto/random.h"

namespace corvane::crypto {
namespace {

EC_KEY* Key(const CurveKey& k) { return reinterpret_cast<EC_KEY*>(k.key); }

bool SplitSignature(const CurveKey& k, const uint8_t* sig, size_t len, BIGNUM** r, BIGNUM** s) {
    if (!sig || len == 0 || len % 2) return false;
    const size_t half = len / 2;
    *r = BN_bin2bn(sig, int(half), nullptr);
    *s = BN_bin2bn(sig + half, int(half), nullptr);
    (void)k;
    if (!*r || !*s) {
        BN_free(*r);
        BN_free(*s);
        return false;
    }
    return true;
}

bool PointCoordinates(const EC_GROUP* group, const EC_POINT* p, BN_CTX* ctx, uint32_t fieldBytes,
                      uint8_t* x, uint8_t* y) {
    BignumPtr bx(BN_new()), by(BN_new());
    if (!bx || !by) return false;
    if (EC_POINT_get_affine_coordinates(group, p, bx.get(), by.get(), ctx) != 1) return false;
    return BN_bn2binpad(bx.get(), x, int(fieldBytes)) == int(fieldBytes) &&
           BN_bn2binpad(by.get(), y, int(fieldBytes)) == int(fieldBytes);
}

// KDF of GB/T 32918.4 with SM3: SM3(Z || counter), counter from 1.
bool Sm3Kdf(const uint8_t* z, size_t zLength, uint8_t* out, size_t length) {
    for (uint32_t counter = 1; length > 0; ++counter) {
        HashContext* c = nullptr;
        if (!Ok(HashInit(&c, kHashSm3))) return false;
        HashContextPtr hold(c);
        const uint8_t ct[4] = {uint8_t(counter >> 24), uint8_t(counter >> 16),
                               uint8_t(counter >> 8), uint8_t(counter)};
        uint8_t block[32];
        if (!Ok(HashUpdate(c, z, zLength)) || !Ok(HashUpdate(c, ct, 4)) || !Ok(HashFinal(c, block)))
            return false;
        size_t take = length < 32 ? length : 32;
        std::memcpy(out, block, take);
        OPENSSL_cleanse(block, sizeof block);
        out += take;
        length -= take;
    }
    return true;
}

}  // namespace

Status CurveKeyCreate(uint32_t keyType, CurveKey** out) {
    if (!out) return Status::InvalidArgument;
    const CurveInfo* info = FindCurve(keyType);
    if (!info) return Status::NotFound;
    const EC_GROUP* group = nullptr;
    CORVANE_TRY(CurveGroupFind(keyType, &group));
    auto* k = new (std::nothrow) CurveKey();
    if (!k) return Status::NoMemory;
    CurveKeyPtr hold(k);
    k->keyType = keyType;
    k->orderBits = EC_GROUP_order_bits(group);
    k->orderBytes = uint32_t((k->orderBits + 7) / 8);
    k->fieldBytes = uint32_t((EC_GROUP_get_degree(group) + 7) / 8);
    std::strncpy(k->comment, info->comment, sizeof k->comment - 1);
    k->ctx = BN_CTX_new();
    EC_KEY* key = EC_KEY_new();
    k->key = key;
    if (!k->ctx || !key || EC_KEY_set_group(key, group) != 1) return Status::NoMemory;
    *out = hold.release();
    return Status::Ok;
}

void CurveKeyFree(CurveKey* k) {
    if (!k) return;
    EC_KEY_free(Key(*k));
    BN_CTX_free(k->ctx);
    OPENSSL_cleanse(k, sizeof *k);
    delete k;
}

Status CurveKeySetPublic(CurveKey* k, const uint8_t* x, const uint8_t* y, size_t coordLength) {
    if (!k || !x || !y || coordLength < k->fieldBytes) return Status::BadData;
    const size_t skip = coordLength - k->fieldBytes;
    for (size_t i = 0; i < skip; ++i)
        if (x[i] || y[i]) return Status::BadData;
    std::vector<uint8_t> oct(1 + 2 * size_t(k->fieldBytes));
    oct[0] = 0x04;
    std::memcpy(oct.data() + 1, x + skip, k->fieldBytes);
    std::memcpy(oct.data() + 1 + k->fieldBytes, y + skip, k->fieldBytes);
    if (EC_KEY_oct2key(Key(*k), oct.data(), oct.size(), k->ctx) != 1) return Status::BadData;
    return Status::Ok;
}

int EcdsaVerifyDigest(const CurveKey& k, const uint8_t* digest, size_t digestLength,
                      const uint8_t* signature, size_t signatureLength) {
    BIGNUM *r = nullptr, *s = nullptr;
    if (!digest || digestLength == 0 || !SplitSignature(k, signature, signatureLength, &r, &s))
        return -1;
    EcdsaSigPtr sig(ECDSA_SIG_new());
    if (!sig || ECDSA_SIG_set0(sig.get(), r, s) != 1) {
        BN_free(r);
        BN_free(s);
        return -1;
    }
    return ECDSA_do_verify(digest, int(digestLength), sig.get(), Key(k));
}

void EcdsaPrepareDigest(const CurveKey& k, const uint8_t* digest, size_t digestLength,
                        uint8_t* out) {
    const size_t bytes = k.orderBytes;
    std::memset(out, 0, bytes);
    if (digestLength * 8 <= size_t(k.orderBits)) {
        std::memcpy(out + bytes - digestLength, digest, digestLength);
        return;
    }
    std::memcpy(out, digest, bytes);
    const unsigned shift = unsigned(8 - k.orderBits % 8) % 8;
    if (!shift) return;
    for (size_t i = bytes; i-- > 0;)
        out[i] = uint8_t((out[i] >> shift) | (i ? out[i - 1] << (8 - shift) : 0));
}

int Sm2VerifyDigest(const CurveKey& k, const uint8_t e[32], const uint8_t* signature,
                    size_t signatureLength) {
    if (!e) return -1;
    BIGNUM *rRaw = nullptr, *sRaw = nullptr;
    if (!SplitSignature(k, signature, signatureLength, &rRaw, &sRaw)) return -1;
    BignumPtr r(rRaw), s(sRaw);
    const EC_KEY* key = Key(k);
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_POINT* pub = EC_KEY_get0_public_key(key);
    const BIGNUM* n = EC_GROUP_get0_order(group);
    if (!pub || !n) return -1;
    // r, s in [1, n-1]
    if (BN_is_zero(r.get()) || BN_is_zero(s.get()) || BN_cmp(r.get(), n) >= 0 ||
        BN_cmp(s.get(), n) >= 0)
        return 0;
    BN_CTX* ctx = k.ctx;
    BignumPtr t(BN_new()), x1(BN_new()), big(BN_new()), ev(BN_bin2bn(e, 32, nullptr));
    EcPointPtr pt(EC_POINT_new(group));
    if (!t || !x1 || !big || !ev || !pt) return -1;
    if (BN_mod_add(t.get(), r.get(), s.get(), n, ctx) != 1) return -1;
    if (BN_is_zero(t.get())) return 0;
    // (x1, y1) = [s]G + [t]P
    if (EC_POINT_mul(group, pt.get(), s.get(), pub, t.get(), ctx) != 1) return -1;
    if (EC_POINT_is_at_infinity(group, pt.get())) return 0;
    if (EC_POINT_get_affine_coordinates(group, pt.get(), x1.get(), nullptr, ctx) != 1) return -1;
    if (BN_mod_add(big.get(), ev.get(), x1.get(), n, ctx) != 1) return -1;
    return BN_cmp(big.get(), r.get()) == 0 ? 1 : 0;
}

Status Sm2ComputeZ(const CurveKey& k, const uint8_t* id, size_t idLength, uint8_t z[32]) {
    if (!id || idLength == 0) {
        id = reinterpret_cast<const uint8_t*>(kSm2DefaultId);
        idLength = kSm2DefaultIdLength;
    }
    if (idLength >= 8191) return Status::InvalidArgument;
    const EC_KEY* key = Key(k);
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_POINT* pub = EC_KEY_get0_public_key(key);
    if (!pub) return Status::BadData;
    const uint32_t f = k.fieldBytes;
    std::vector<uint8_t> buf(6 * size_t(f));
    BignumPtr p(BN_new()), a(BN_new()), b(BN_new());
    if (!p || !a || !b) return Status::NoMemory;
    if (EC_GROUP_get_curve(group, p.get(), a.get(), b.get(), k.ctx) != 1 ||
        BN_bn2binpad(a.get(), buf.data(), int(f)) != int(f) ||
        BN_bn2binpad(b.get(), buf.data() + f, int(f)) != int(f) ||
        !PointCoordinates(group, EC_GROUP_get0_generator(group), k.ctx, f, buf.data() + 2 * f,
                          buf.data() + 3 * f) ||
        !PointCoordinates(group, pub, k.ctx, f, buf.data() + 4 * f, buf.data() + 5 * f))
        return Status::BadData;
    const uint16_t entl = uint16_t(idLength * 8);
    const uint8_t entlBytes[2] = {uint8_t(entl >> 8), uint8_t(entl)};
    HashContext* c = nullptr;
    CORVANE_TRY(HashInit(&c, kHashSm3));
    HashContextPtr hold(c);
    CORVANE_TRY(HashUpdate(c, entlBytes, 2));
    CORVANE_TRY(HashUpdate(c, id, idLength));
    CORVANE_TRY(HashUpdate(c, buf.data(), buf.size()));
    return HashFinal(c, z);
}

Status Sm2Encrypt(const CurveKey& k, const uint8_t* message, size_t length, uint8_t* out,
                  size_t* outLength) {
    if (!message || length == 0 || !outLength) return Status::InvalidArgument;
    if (k.keyType != 2 || k.fieldBytes != 32) return Status::NotSupported;
    const size_t need = length + kSm2CiphertextOverhead;
    CORVANE_TRY(CheckOutRoom(out, need, outLength));
    if (!out) return Status::Ok;
    const EC_KEY* key = Key(k);
    const EC_GROUP* group = EC_KEY_get0_group(key);
    const EC_POINT* pub = EC_KEY_get0_public_key(key);
    const BIGNUM* n = EC_GROUP_get0_order(group);
    if (!pub || !n) return Status::BadData;
    BignumPtr kv(BN_new()), nMinus1(BN_dup(n));
    EcPointPtr c1(EC_POINT_new(group)), shared(EC_POINT_new(group));
    if (!kv || !nMinus1 || !c1 || !shared || BN_sub_word(nMinus1.get(), 1) != 1)
        return Status::NoMemory;
    std::vector<uint8_t> t(length);
    uint8_t xy[64];
    for (int attempt = 0;; ++attempt) {
        if (attempt == 16) return Status::Failed;
        // k in [1, n-1]: 64 random bits more than the order, reduced.
        uint8_t raw[32 + 8];
        if (RandomBytes(raw, sizeof raw) != 1) {
            OPENSSL_cleanse(raw, sizeof raw);
            return Status::Failed;
        }
        bool ok = BN_bin2bn(raw, sizeof raw, kv.get()) &&
                  BN_mod(kv.get(), kv.get(), nMinus1.get(), k.ctx) == 1 &&
                  BN_add_word(kv.get(), 1) == 1;
        OPENSSL_cleanse(raw, sizeof raw);
        if (!ok) return Status::Failed;
        if (EC_POINT_mul(group, c1.get(), kv.get(), nullptr, nullptr, k.ctx) != 1 ||
            EC_POINT_mul(group, shared.get(), nullptr, pub, kv.get(), k.ctx) != 1 ||
            EC_POINT_is_at_infinity(group, shared.get()))
            return Status::BadData;
        if (!PointCoordinates(group, c1.get(), k.ctx, 32, out, out + 32) ||
            !PointCoordinates(group, shared.get(), k.ctx, 32, xy, xy + 32))
            return Status::BadData;
        if (!Sm3Kdf(xy, sizeof xy, t.data(), length)) return Status::Failed;
        bool allZero = true;
        for (uint8_t b : t) allZero = allZero && b == 0;
        if (!allZero) break;
    }
    BN_clear(kv.get());
    // C3 = SM3(x2 || M || y2)
    HashContext* c = nullptr;
    CORVANE_TRY(HashInit(&c, kHashSm3));
    HashContextPtr hold(c);
    CORVANE_TRY(HashUpdate(c, xy, 32));
    CORVANE_TRY(HashUpdate(c, message, length));
    CORVANE_TRY(HashUpdate(c, xy + 32, 32));
    CORVANE_TRY(HashFinal(c, out + 64));
    for (size_t i = 0; i < length; ++i) out[96 + i] = message[i] ^ t[i];
    OPENSSL_cleanse(t.data(), t.size());
    OPENSSL_cleanse(xy, sizeof xy);
    *outLength = need;
    return Status::Ok;
}

}  // namespace corvane::crypto
