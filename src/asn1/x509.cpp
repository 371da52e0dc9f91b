#include "asn1/x509.h"

#include <cstring>

#include "asn1/buffer.h"
#include "asn1/names.h"
#include "asn1/oid.h"
#include "asn1/time.h"
#include "crypto/curves.h"
#include "crypto/verify.h"

namespace corvane::asn1 {
namespace {

constexpr uint32_t kMaxKeyBits = 4096;
constexpr uint32_t kMaxKeyBitsDer = 1024;
constexpr uint32_t kMaxSignatureBits = 1024;
constexpr uint32_t kMaxEcHalf = 256;
constexpr uint32_t kRsaArea = 512;

// Signature half length of a key type: the curve's order length, 0 when
// the type names no curve.
uint32_t OrderLength(uint32_t keyType) {
    if (keyType != kKeyTypeSm2 && !(keyType & TZ_KEY_TYPE_EC_FLAG)) return 0;
    const crypto::CurveInfo* c = crypto::FindCurve(keyType);
    return c ? c->orderBytes : 0;
}

// The INTEGER TLV at *p within *left: its contents with one leading 00
// dropped; moves past it. The TLV must lie within *left and have contents.
Status TakeInteger(const uint8_t** p, uint32_t* left, const uint8_t** value, uint32_t* n) {
    DerHeader h;
    if (DerReadHeader(*p, *left, &h) != Status::Ok || h.tag != kTagInteger || h.length == 0)
        return Status::BadData;
    const uint8_t* v = *p + h.headerLength;
    uint32_t len = h.length;
    if (v[0] == 0) {
        ++v;
        --len;
    }
    *value = v;
    *n = len;
    uint32_t size = uint32_t{h.headerLength} + h.length;
    *p += size;
    *left -= size;
    return Status::Ok;
}

Status BitStringContents(const uint8_t* c, uint32_t n, uint8_t* out, uint32_t* length) {
    if (!c || n == 0) return Status::BadData;
    uint8_t unused = c[0];
    if (unused > 7) return Status::BadData;
    if (n == 1) {
        if (unused != 0) return Status::BadData;
        return CopyOut(c + 1, 0, out, length);
    }
    CORVANE_TRY(CopyOut(c + 1, n - 1, out, length));
    if (out) out[n - 2] &= static_cast<uint8_t>(0xFF << unused);
    return Status::Ok;
}

}  // namespace

Status AlgorithmIdentifierInfo(const DerNode* algorithm, uint32_t* keyType, uint32_t* hashId) {
    if (!algorithm || !keyType || !hashId) return Status::InvalidArgument;
    if (algorithm->tag != kTagSequence || !algorithm->child) return Status::BadData;
    uint32_t k = 0;
    uint32_t h = 0;
    CORVANE_TRY(AlgorithmOidInfo(algorithm->child, &k, &h));
    *keyType = k;
    *hashId = h;
    const DerNode* parameter = algorithm->child->next;
    if (k == kKeyTypeEcUnnamed && parameter && parameter->tag == kTagOid) {
        uint32_t curve = 0;
        uint32_t unused = 0;
        CORVANE_TRY(AlgorithmOidInfo(parameter, &curve, &unused));
        *keyType = curve;
    }
    return Status::Ok;
}

Status PublicKeyFromDer(const uint8_t* bits, uint32_t n, uint32_t keyType, PublicKeyRecord* key) {
    if (!bits || n == 0 || !key) return Status::InvalidArgument;
    std::memset(key, 0, sizeof *key);
    if (keyType == kKeyTypeRsa) {
        // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
        DerHeader seq;
        if (DerReadHeader(bits, n, &seq) != Status::Ok || bits[0] != kTagSequence)
            return Status::BadData;
        const uint8_t* p = bits + seq.headerLength;
        uint32_t left = seq.length;
        const uint8_t* modulus = nullptr;
        const uint8_t* exponent = nullptr;
        uint32_t modulusLength = 0;
        uint32_t exponentLength = 0;
        CORVANE_TRY(TakeInteger(&p, &left, &modulus, &modulusLength));
        CORVANE_TRY(TakeInteger(&p, &left, &exponent, &exponentLength));
        if (modulusLength > kRsaArea || exponentLength > kRsaArea) return Status::BadData;
        std::memcpy(key->u.rsa.modulus, modulus, modulusLength);
        std::memcpy(key->u.rsa.exponent, exponent, exponentLength);
        key->keyType = kKeyTypeRsa;
        key->keyLength = modulusLength;
        key->u.rsa.exponentLength = exponentLength;
        return Status::Ok;
    }
    if (keyType == kKeyTypeSm2) {
        if (n != 65 || bits[0] != 0x04) return Status::BadData;
        key->keyType = kKeyTypeSm2;
        key->keyLength = 32;
        std::memcpy(key->u.sm2.x, bits + 1, 32);
        std::memcpy(key->u.sm2.y, bits + 33, 32);
        return Status::Ok;
    }
    if (keyType & TZ_KEY_TYPE_EC_FLAG) {
        const crypto::CurveInfo* c = crypto::FindCurve(keyType);
        if (!c) return Status::BadData;
        uint32_t w = c->fieldBytes;
        if (n != 2 * w + 1 || bits[0] != 0x04) return Status::BadData;
        // The record holds coordinates of the order's length (secp224k1: 29
        // bytes for a 28-byte field), right-aligned.
        uint32_t k = c->orderBytes;
        if (k > kMaxEcHalf || k < w) return Status::BadData;
        key->keyType = keyType;
        key->keyLength = k;
        std::memcpy(key->u.ec.x + (k - w), bits + 1, w);
        std::memcpy(key->u.ec.y + (k - w), bits + 1 + w, w);
        return Status::Ok;
    }
    return Status::BadData;
}

Status ReadBitString(const DerNode* bitString, uint8_t* out, uint32_t* length) {
    if (!bitString || !length) return Status::InvalidArgument;
    if (bitString->tag != kTagBitString || bitString->constructed) return Status::BadData;
    return BitStringContents(bitString->content, bitString->length, out, length);
}

Status ReadBitString(const uint8_t* tlv, uint32_t available, uint8_t* out, uint32_t* length) {
    if (!tlv || !length) return Status::InvalidArgument;
    DerHeader h;
    if (DerReadHeader(tlv, available, &h) != Status::Ok || h.tag != kTagBitString)
        return Status::BadData;
    return BitStringContents(tlv + h.headerLength, h.length, out, length);
}

Status ReadSubjectPublicKeyInfo(const DerNode* spki, PublicKeyRecord* key) {
    if (!spki || !key) return Status::InvalidArgument;
    if (spki->tag != kTagSequence) return Status::BadData;
    DerNode* parts[2];
    uint32_t count = 2;
    CORVANE_TRY(DerListChildren(spki, parts, &count));
    if (count < 2) return Status::BadData;
    uint32_t k = 0;
    uint32_t h = 0;
    CORVANE_TRY(AlgorithmIdentifierInfo(parts[0], &k, &h));
    uint8_t bits[kMaxKeyBits];
    uint32_t n = sizeof bits;
    CORVANE_TRY(ReadBitString(parts[1], bits, &n));
    return PublicKeyFromDer(bits, n, k, key);
}

Status ReadSubjectPublicKeyInfoDer(const uint8_t* der, uint32_t n, PublicKeyRecord* key) {
    if (!der || n == 0 || !key) return Status::InvalidArgument;
    // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
    //                                     subjectPublicKey BIT STRING }
    DerHeader seq;
    if (DerReadHeader(der, n, &seq) != Status::Ok || seq.tag != kTagSequence) return Status::BadData;
    const uint8_t* p = der + seq.headerLength;
    uint32_t left = seq.length;
    DerHeader alg;
    if (left == 0 || DerReadHeader(p, left, &alg) != Status::Ok || alg.tag != kTagSequence)
        return Status::BadData;
    DerNode* tree = nullptr;
    CORVANE_TRY(DerParse(p, uint32_t{alg.headerLength} + alg.length, &tree));
    DerNodePtr algorithm(tree);
    const DerNode* oid = algorithm->child;
    if (!oid || oid->tag != kTagOid) return Status::BadData;
    uint32_t k = 0;
    uint32_t h = 0;
    CORVANE_TRY(AlgorithmOidInfo(oid, &k, &h));
    if (k == kKeyTypeEcUnnamed) {
        if (!oid->next) return Status::BadData;
        CORVANE_TRY(AlgorithmOidInfo(oid->next, &k, &h));
    }
    CORVANE_TRY(DerSkip(&p, &left, kTagSequence));
    if (left == 0) return Status::BadData;
    uint8_t bits[kMaxKeyBitsDer];
    uint32_t bitsLength = sizeof bits;
    CORVANE_TRY(ReadBitString(p, left, bits, &bitsLength));
    return PublicKeyFromDer(bits, bitsLength, k, key);
}

Status EcSignatureFromDer(const uint8_t* der, uint32_t n, uint8_t* out, uint32_t* length) {
    if (!length) return Status::InvalidArgument;
    if (!der || n == 0) return Status::BadData;
    // ECDSA-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER }
    DerHeader seq;
    if (DerReadHeader(der, n, &seq) != Status::Ok || seq.tag != kTagSequence) return Status::BadData;
    const uint8_t* p = der + seq.headerLength;
    uint32_t left = seq.length;
    const uint8_t* r = nullptr;
    const uint8_t* s = nullptr;
    uint32_t rn = 0;
    uint32_t sn = 0;
    for (int i = 0; i < 2; ++i) {
        DerHeader h;
        if (left == 0 || DerReadHeader(p, left, &h) != Status::Ok || h.tag != kTagInteger ||
            h.length < 1 || h.length > kMaxEcHalf + 1)
            return Status::BadData;
        const uint8_t* v = p + h.headerLength;
        uint32_t len = h.length;
        if (v[0] == 0) {
            ++v;
            --len;
        }
        // 257 bytes fit the 256-byte half only with their 00 in front.
        if (len > kMaxEcHalf) return Status::BadData;
        (i == 0 ? r : s) = v;
        (i == 0 ? rn : sn) = len;
        uint32_t size = uint32_t{h.headerLength} + h.length;
        p += size;
        left -= size;
    }
    uint32_t m = rn > sn ? rn : sn;
    uint8_t rs[2 * kMaxEcHalf];
    std::memset(rs, 0, 2 * m);
    if (rn) std::memcpy(rs + (m - rn), r, rn);
    if (sn) std::memcpy(rs + m + (m - sn), s, sn);
    return CopyOut(rs, 2 * m, out, length);
}

Status EcSignatureWiden(uint32_t half, const uint8_t* rs, uint32_t n, uint8_t* out,
                        uint32_t* length) {
    if (!rs || !length || half == 0) return Status::InvalidArgument;
    if (n == 0 || n % 2 || n / 2 > half) return Status::BadData;
    if (half > UINT32_MAX / 2) return Status::BadData;
    uint32_t needed = 2 * half;
    if (!out) return CopyOut(nullptr, needed, nullptr, length);
    if (*length < needed) {
        *length = needed;
        return Status::BufferTooSmall;
    }
    uint32_t h = n / 2;
    // rs may be out itself: move the halves before clearing around them.
    std::memmove(out + needed - h, rs + h, h);
    std::memmove(out + half - h, rs, h);
    std::memset(out, 0, half - h);
    std::memset(out + half, 0, half - h);
    *length = needed;
    return Status::Ok;
}

Status DecodeSignatureValue(const DerNode* signature, uint32_t keyType, uint8_t* out,
                            uint32_t* length) {
    if (!signature || !length) return Status::InvalidArgument;
    uint32_t w = OrderLength(keyType);
    uint8_t bits[kMaxSignatureBits];
    uint32_t n = sizeof bits;
    CORVANE_TRY(ReadBitString(signature, bits, &n));
    if (keyType == kKeyTypeRsa) return CopyOut(bits, n, out, length);
    if (w == 0) return EcSignatureFromDer(bits, n, out, length);
    uint8_t rs[2 * kMaxEcHalf];
    uint32_t rsLength = sizeof rs;
    CORVANE_TRY(EcSignatureFromDer(bits, n, rs, &rsLength));
    return EcSignatureWiden(w, rs, rsLength, out, length);
}

Status ParseCertificate(const uint8_t* der, uint32_t n, const PublicKeyRecord* issuerKey,
                        uint32_t sm2IdFlag, ParsedCertificate* out) {
    if (!der || n == 0 || !out) return Status::InvalidArgument;
    DerNode* tree = nullptr;
    CORVANE_TRY(DerParse(der, n, &tree));
    DerNodePtr root(tree);
    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
    const DerNode* tbs = root->child;
    if (root->tag != kTagSequence || !tbs || tbs->tag != kTagSequence || !tbs->next ||
        tbs->next->tag != kTagSequence)
        return Status::BadData;
    const DerNode* signatureAlgorithm = tbs->next;
    uint32_t k = 0;
    uint32_t h = 0;
    CORVANE_TRY(AlgorithmIdentifierInfo(signatureAlgorithm, &k, &h));
    if (k == 0 || k == kKeyTypeEcUnnamed) k = kKeyTypeEcUnnamed;
    // A signature of an unnamed-curve algorithm gets the issuer key's
    // halves when that key is to check it.
    uint32_t sigType = k;
    if (k == kKeyTypeEcUnnamed && issuerKey && OrderLength(issuerKey->keyType))
        sigType = issuerKey->keyType;
    uint8_t signature[kMaxSignature];
    uint32_t signatureLength = sizeof signature;
    CORVANE_TRY(DecodeSignatureValue(signatureAlgorithm->next, sigType, signature, &signatureLength));

    // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber,
    //   signature, issuer, validity, subject, subjectPublicKeyInfo, ... }
    uint32_t offset = uint32_t{root->headerLength} + tbs->headerLength;
    const DerNode* c = tbs->child;
    auto size = [](const DerNode* node) { return static_cast<uint32_t>(DerEncodedSize(node)); };
    if (c && c->tag == kTagContext0) {
        if (!c->child || c->child->tag != kTagInteger) return Status::BadData;
        offset += size(c);
        c = c->next;
    }
    if (!c || c->tag != kTagInteger || c->length == 0) return Status::BadData;
    out->serial = der + offset;
    out->serialLength = size(c);
    offset += size(c);
    c = c->next;
    if (!c || c->tag != kTagSequence) return Status::BadData;
    offset += size(c);
    c = c->next;
    if (!c || c->tag != kTagSequence) return Status::BadData;
    out->issuer = der + offset;
    out->issuerLength = size(c);
    offset += size(c);
    c = c->next;
    if (!c || c->tag != kTagSequence) return Status::BadData;
    out->validity = der + offset;
    out->validityLength = size(c);
    offset += size(c);
    c = c->next;
    if (!c || c->tag != kTagSequence) return Status::BadData;
    out->subject = der + offset;
    out->subjectLength = size(c);
    c = c->next;
    if (!c || c->tag != kTagSequence) return Status::BadData;
    CORVANE_TRY(ReadSubjectPublicKeyInfo(c, &out->subjectKey));

    if (!issuerKey) return Status::Ok;
    return crypto::SignatureVerify(issuerKey, sm2IdFlag, h, der + root->headerLength, size(tbs),
                                   signature, signatureLength);
}

Status CertSerialBytes(const uint8_t* serial, uint32_t n, uint8_t* out, uint32_t* length) {
    if (!serial || n == 0 || !length) return Status::InvalidArgument;
    DerHeader h;
    if (DerReadHeader(serial, n, &h) != Status::Ok || h.tag != kTagInteger || h.length == 0)
        return Status::BadData;
    return CopyOut(serial + h.headerLength, h.length, out, length);
}

Status CertNameText(const uint8_t* name, uint32_t n, char* out, uint32_t* length) {
    if (!name || n == 0 || !length) return Status::InvalidArgument;
    DerNode* tree = nullptr;
    CORVANE_TRY(DerParse(name, n, &tree));
    DerNodePtr root(tree);
    return NameToText(root.get(), out, length);
}

Status CertValidityText(const uint8_t* validity, uint32_t n, char* notBefore,
                        uint32_t* notBeforeLength, char* notAfter, uint32_t* notAfterLength) {
    if (!validity || n == 0) return Status::InvalidArgument;
    DerNode* tree = nullptr;
    CORVANE_TRY(DerParse(validity, n, &tree));
    DerNodePtr root(tree);
    // Validity ::= SEQUENCE { notBefore Time, notAfter Time }
    const DerNode* first = root->child;
    if (root->tag != kTagSequence || !first || !first->next) return Status::BadData;
    if (notBeforeLength) CORVANE_TRY(DecodeAsnTime(first, 1, notBefore, notBeforeLength));
    if (notAfterLength) CORVANE_TRY(DecodeAsnTime(first->next, 1, notAfter, notAfterLength));
    return Status::Ok;
}

}  // namespace corvane::asn1
