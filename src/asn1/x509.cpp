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
    if (keyType != TZ_KEY_TYPE_SM2 && !(keyType & TZ_KEY_TYPE_EC_FLAG)) return 0;
    const crypto::CurveInfo* c = crypto::FindCurve(keyType);
    return c ? c->orderBytes : 0;
}

// Unsigned contents of an INTEGER: one leading 00 left out.
ByteSpan Magnitude(ByteSpan contents) {
    return !contents.empty() && contents[0] == 0 ? contents.subspan(1) : contents;
}

// The next element of in, which must be an INTEGER with contents: its
// contents.
Status ReadInteger(DerReader* in, ByteSpan* contents) {
    DerReader integer;
    if (in->Read(kTagInteger, &integer) != Status::Ok || integer.empty()) return Status::BadData;
    *contents = integer.rest();
    return Status::Ok;
}

// A failed check: *failed names it.
Status Fail(CertCheck check, CertCheck* failed, Status status = Status::BadData) {
    *failed = check;
    return status;
}

// The status of a check; on failure *failed names the check.
Status Check(Status status, CertCheck check, CertCheck* failed) {
    if (!Ok(status)) *failed = check;
    return status;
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

// ReadBitString of the next element of in, which must be a BIT STRING.
Status TakeBitString(DerReader* in, uint8_t* out, uint32_t* length) {
    DerReader bitString;
    if (in->Read(kTagBitString, &bitString) != Status::Ok) return Status::BadData;
    ByteSpan contents = bitString.rest();
    return BitStringContents(contents.data(), static_cast<uint32_t>(contents.size()), out, length);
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
    if (k == TZ_KEY_TYPE_EC_UNNAMED && parameter && parameter->tag == kTagOid) {
        uint32_t curve = 0;
        uint32_t unused = 0;
        CORVANE_TRY(AlgorithmOidInfo(parameter, &curve, &unused));
        *keyType = curve;
    }
    return Status::Ok;
}

namespace {

// PublicKeyFromDer; *failed tells a key type without a usable key from bits
// of the wrong form.
Status KeyFromBits(const uint8_t* bits, uint32_t n, uint32_t keyType, PublicKeyRecord* key,
                   CertCheck* failed) {
    if (!bits || n == 0 || !key) return Fail(CertCheck::KeyBits, failed, Status::InvalidArgument);
    std::memset(key, 0, sizeof *key);
    if (keyType == TZ_KEY_TYPE_RSA) {
        // RSAPublicKey ::= SEQUENCE { modulus INTEGER, publicExponent INTEGER }
        DerReader rsaKey;
        ByteSpan modulus, exponent;
        if (DerReader(ByteSpan(bits, n)).Read(kTagSequence, &rsaKey) != Status::Ok ||
            ReadInteger(&rsaKey, &modulus) != Status::Ok ||
            ReadInteger(&rsaKey, &exponent) != Status::Ok)
            return Fail(CertCheck::KeyBits, failed);
        modulus = Magnitude(modulus);
        exponent = Magnitude(exponent);
        if (modulus.size() > kRsaArea || exponent.size() > kRsaArea)
            return Fail(CertCheck::KeyBits, failed);
        std::memcpy(key->u.rsa.modulus, modulus.data(), modulus.size());
        std::memcpy(key->u.rsa.exponent, exponent.data(), exponent.size());
        key->keyType = TZ_KEY_TYPE_RSA;
        key->keyLength = static_cast<uint32_t>(modulus.size());
        key->u.rsa.exponentLength = static_cast<uint32_t>(exponent.size());
        return Status::Ok;
    }
    if (keyType == TZ_KEY_TYPE_SM2) {
        if (n != 65 || bits[0] != 0x04) return Fail(CertCheck::KeyBits, failed);
        key->keyType = TZ_KEY_TYPE_SM2;
        key->keyLength = 32;
        std::memcpy(key->u.sm2.x, bits + 1, 32);
        std::memcpy(key->u.sm2.y, bits + 33, 32);
        return Status::Ok;
    }
    if (keyType & TZ_KEY_TYPE_EC_FLAG) {
        const crypto::CurveInfo* c = crypto::FindCurve(keyType);
        if (!c) return Fail(CertCheck::KeyType, failed);
        uint32_t w = c->fieldBytes;
        if (n != 2 * w + 1 || bits[0] != 0x04) return Fail(CertCheck::KeyBits, failed);
        // The record holds coordinates of the order's length (secp224k1: 29
        // bytes for a 28-byte field), right-aligned.
        uint32_t k = c->orderBytes;
        if (k > kMaxEcHalf || k < w) return Fail(CertCheck::KeyType, failed);
        key->keyType = keyType;
        key->keyLength = k;
        std::memcpy(key->u.ec.x + (k - w), bits + 1, w);
        std::memcpy(key->u.ec.y + (k - w), bits + 1 + w, w);
        return Status::Ok;
    }
    return Fail(CertCheck::KeyType, failed);
}

// ReadSubjectPublicKeyInfo of a present node; *failed names the check.
Status ReadKeyInfo(const DerNode* spki, PublicKeyRecord* key, CertCheck* failed) {
    if (spki->tag != kTagSequence) return Fail(CertCheck::KeyInfo, failed);
    DerNode* parts[2];
    uint32_t count = 2;
    CORVANE_TRY(Check(DerListChildren(spki, parts, &count), CertCheck::KeyInfo, failed));
    if (count < 2) return Fail(CertCheck::KeyInfo, failed);
    uint32_t k = 0;
    uint32_t h = 0;
    CORVANE_TRY(Check(AlgorithmIdentifierInfo(parts[0], &k, &h), CertCheck::KeyAlgorithm, failed));
    uint8_t bits[kMaxKeyBits];
    uint32_t n = sizeof bits;
    CORVANE_TRY(Check(ReadBitString(parts[1], bits, &n), CertCheck::KeyBits, failed));
    return KeyFromBits(bits, n, k, key, failed);
}

}  // namespace

Status PublicKeyFromDer(const uint8_t* bits, uint32_t n, uint32_t keyType, PublicKeyRecord* key) {
    CertCheck failed = CertCheck::None;
    return KeyFromBits(bits, n, keyType, key, &failed);
}

Status ReadBitString(const DerNode* bitString, uint8_t* out, uint32_t* length) {
    if (!bitString || !length) return Status::InvalidArgument;
    if (bitString->tag != kTagBitString || bitString->constructed) return Status::BadData;
    return BitStringContents(bitString->content, bitString->length, out, length);
}

Status ReadBitString(const uint8_t* tlv, uint32_t available, uint8_t* out, uint32_t* length) {
    if (!tlv || !length) return Status::InvalidArgument;
    DerReader in(ByteSpan(tlv, available));
    return TakeBitString(&in, out, length);
}

Status ReadSubjectPublicKeyInfo(const DerNode* spki, PublicKeyRecord* key) {
    if (!spki || !key) return Status::InvalidArgument;
    CertCheck failed = CertCheck::None;
    return ReadKeyInfo(spki, key, &failed);
}

Status ReadSubjectPublicKeyInfoDer(const uint8_t* der, uint32_t n, PublicKeyRecord* key) {
    if (!der || n == 0 || !key) return Status::InvalidArgument;
    // SubjectPublicKeyInfo ::= SEQUENCE { algorithm AlgorithmIdentifier,
    //                                     subjectPublicKey BIT STRING }
    DerReader spki;
    ByteSpan algorithmDer;
    if (DerReader(ByteSpan(der, n)).Read(kTagSequence, &spki) != Status::Ok ||
        spki.Read(kTagSequence, nullptr, &algorithmDer) != Status::Ok)
        return Status::BadData;
    DerNode* tree = nullptr;
    CORVANE_TRY(DerParse(algorithmDer.data(), static_cast<uint32_t>(algorithmDer.size()), &tree));
    DerNodePtr algorithm(tree);
    const DerNode* oid = algorithm->child;
    if (!oid || oid->tag != kTagOid) return Status::BadData;
    uint32_t k = 0;
    uint32_t h = 0;
    CORVANE_TRY(AlgorithmOidInfo(oid, &k, &h));
    if (k == TZ_KEY_TYPE_EC_UNNAMED) {
        if (!oid->next) return Status::BadData;
        CORVANE_TRY(AlgorithmOidInfo(oid->next, &k, &h));
    }
    uint8_t bits[kMaxKeyBitsDer];
    uint32_t bitsLength = sizeof bits;
    CORVANE_TRY(TakeBitString(&spki, bits, &bitsLength));
    return PublicKeyFromDer(bits, bitsLength, k, key);
}

Status EcSignatureFromDer(const uint8_t* der, uint32_t n, uint8_t* out, uint32_t* length) {
    if (!length) return Status::InvalidArgument;
    if (!der || n == 0) return Status::BadData;
    // ECDSA-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER }
    DerReader sequence;
    if (DerReader(ByteSpan(der, n)).Read(kTagSequence, &sequence) != Status::Ok)
        return Status::BadData;
    ByteSpan halves[2];
    for (ByteSpan& half : halves) {
        ByteSpan contents;
        // 257 bytes fit the 256-byte half only with their 00 in front.
        if (ReadInteger(&sequence, &contents) != Status::Ok || contents.size() > kMaxEcHalf + 1)
            return Status::BadData;
        half = Magnitude(contents);
        if (half.size() > kMaxEcHalf) return Status::BadData;
    }
    const ByteSpan& r = halves[0];
    const ByteSpan& s = halves[1];
    size_t m = r.size() > s.size() ? r.size() : s.size();
    uint8_t rs[2 * kMaxEcHalf];
    std::memset(rs, 0, 2 * m);
    if (!r.empty()) std::memcpy(rs + (m - r.size()), r.data(), r.size());
    if (!s.empty()) std::memcpy(rs + m + (m - s.size()), s.data(), s.size());
    return CopyOut(rs, static_cast<uint32_t>(2 * m), out, length);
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
    if (keyType == TZ_KEY_TYPE_RSA) return CopyOut(bits, n, out, length);
    if (w == 0) return EcSignatureFromDer(bits, n, out, length);
    uint8_t rs[2 * kMaxEcHalf];
    uint32_t rsLength = sizeof rs;
    CORVANE_TRY(EcSignatureFromDer(bits, n, rs, &rsLength));
    return EcSignatureWiden(w, rs, rsLength, out, length);
}

namespace {

// tbsCertificate's fields one by one, each as its node in the parsed tree
// and as its bytes (header included) in the caller's buffer. The tree was
// parsed from these bytes: each field takes its node's encoded size.
class TbsFields {
public:
    TbsFields(const DerNode* tbs, ByteSpan tbsBytes)
        : next_(tbs->child), bytes_(tbsBytes.subspan(tbs->headerLength)) {}

    // The next field if it carries tag, then taken; else false, nothing taken.
    bool Take(uint16_t tag, const DerNode** node, ByteSpan* bytes) {
        if (!next_ || next_->tag != tag || !bytes_.take(DerEncodedSize(next_), bytes)) return false;
        *node = next_;
        next_ = next_->next;
        return true;
    }

private:
    const DerNode* next_;
    ByteReader bytes_;
};

}  // namespace

Status ParseCertificate(const uint8_t* der, uint32_t n, const PublicKeyRecord* issuerKey,
                        uint32_t sm2IdFlag, ParsedCertificate* out) {
    CertCheck failed = CertCheck::None;
    return ParseCertificate(der, n, issuerKey, sm2IdFlag, out, &failed);
}

Status ParseCertificate(const uint8_t* der, uint32_t n, const PublicKeyRecord* issuerKey,
                        uint32_t sm2IdFlag, ParsedCertificate* out, CertCheck* failed) {
    CertCheck unused = CertCheck::None;
    if (!failed) failed = &unused;
    *failed = CertCheck::None;
    if (!der || n == 0 || !out) return Fail(CertCheck::Arguments, failed, Status::InvalidArgument);
    DerNode* tree = nullptr;
    CORVANE_TRY(Check(DerParse(der, n, &tree), CertCheck::Encoding, failed));
    DerNodePtr root(tree);
    // Certificate ::= SEQUENCE { tbsCertificate, signatureAlgorithm, signatureValue }
    const DerNode* tbs = root->child;
    if (root->tag != kTagSequence || !tbs || tbs->tag != kTagSequence || !tbs->next ||
        tbs->next->tag != kTagSequence)
        return Fail(CertCheck::Outline, failed);
    const DerNode* signatureAlgorithm = tbs->next;
    uint32_t k = 0;
    uint32_t h = 0;
    CORVANE_TRY(Check(AlgorithmIdentifierInfo(signatureAlgorithm, &k, &h),
                      CertCheck::SignatureAlgorithm, failed));
    if (k == 0 || k == TZ_KEY_TYPE_EC_UNNAMED) k = TZ_KEY_TYPE_EC_UNNAMED;
    // A signature of an unnamed-curve algorithm gets the issuer key's
    // halves when that key is to check it.
    uint32_t sigType = k;
    if (k == TZ_KEY_TYPE_EC_UNNAMED && issuerKey && OrderLength(issuerKey->keyType))
        sigType = issuerKey->keyType;
    uint8_t signature[kMaxSignature];
    uint32_t signatureLength = sizeof signature;
    CORVANE_TRY(
        Check(DecodeSignatureValue(signatureAlgorithm->next, sigType, signature, &signatureLength),
              CertCheck::SignatureValue, failed));

    // tbsCertificate's bytes, header included: what the signature covers,
    // and where the record's spans point.
    ByteReader certificate(der, n);
    ByteSpan tbsBytes;
    if (!certificate.skip(root->headerLength) || !certificate.take(DerEncodedSize(tbs), &tbsBytes))
        return Fail(CertCheck::Encoding, failed);

    // TBSCertificate ::= SEQUENCE { [0] version OPTIONAL, serialNumber,
    //   signature, issuer, validity, subject, subjectPublicKeyInfo, ... }
    // What follows the key, and the insides of version, signature, issuer,
    // validity and subject, are not looked at here.
    TbsFields fields(tbs, tbsBytes);
    const DerNode* field = nullptr;
    ByteSpan skipped;
    if (fields.Take(kTagContext0, &field, &skipped) &&
        (!field->child || field->child->tag != kTagInteger))
        return Fail(CertCheck::Version, failed);
    if (!fields.Take(kTagInteger, &field, &out->serial) || field->length == 0)
        return Fail(CertCheck::Serial, failed);
    if (!fields.Take(kTagSequence, &field, &skipped)) return Fail(CertCheck::TbsSignature, failed);
    if (!fields.Take(kTagSequence, &field, &out->issuer)) return Fail(CertCheck::Issuer, failed);
    if (!fields.Take(kTagSequence, &field, &out->validity))
        return Fail(CertCheck::Validity, failed);
    if (!fields.Take(kTagSequence, &field, &out->subject)) return Fail(CertCheck::Subject, failed);
    if (!fields.Take(kTagSequence, &field, &skipped)) return Fail(CertCheck::KeyInfo, failed);
    CORVANE_TRY(ReadKeyInfo(field, &out->subjectKey, failed));

    if (!issuerKey) return Status::Ok;
    return Check(
        crypto::SignatureVerify(issuerKey, sm2IdFlag, h, tbsBytes.data(),
                                static_cast<uint32_t>(tbsBytes.size()), signature, signatureLength),
        CertCheck::Verify, failed);
}

Status CertSerialBytes(const uint8_t* serial, uint32_t n, uint8_t* out, uint32_t* length) {
    if (!serial || n == 0 || !length) return Status::InvalidArgument;
    DerReader in(ByteSpan(serial, n));
    ByteSpan contents;
    CORVANE_TRY(ReadInteger(&in, &contents));
    return CopyOut(contents.data(), static_cast<uint32_t>(contents.size()), out, length);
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
