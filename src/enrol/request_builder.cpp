#include "enrol/request_builder.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "asn1/buffer.h"
#include "asn1/der.h"
#include "asn1/names.h"
#include "asn1/oid.h"
#include "asn1/x509.h"
#include "crypto/curves.h"
#include "enrol/mapping.h"

namespace corvane::enrol {
namespace {

using asn1::DerBuilder;
using asn1::DerNode;
using asn1::DerNodePtr;

// Room the RSAPublicKey DER is built in; bounds it.
constexpr uint32_t kRsaPublicKeyArea = 768;
// Largest coordinate of a curve key.
constexpr uint32_t kMaxCoordinate = 256;

// The DER of a tree in a new byte vector.
Status EncodeToBytes(const DerNode* node, std::vector<uint8_t>* out) {
    uint32_t n = 0;
    CORVANE_TRY(asn1::DerEncode(node, nullptr, &n));
    try {
        out->assign(n, 0);
    } catch (const std::bad_alloc&) {
        return Status::NoMemory;
    }
    return asn1::DerEncode(node, out->data(), &n);
}

// Key length a curve key of this type must have: its order length.
const crypto::CurveInfo* CurveOf(uint32_t keyType) {
    if (!(keyType & TZ_KEY_TYPE_EC_FLAG)) return nullptr;
    return crypto::FindCurve(keyType);
}

// SEQUENCE { INTEGER modulus, INTEGER publicExponent } into a fixed area.
Status RsaPublicKeyDer(const PublicKeyRecord& key, uint8_t* area, uint32_t* length) {
    if (key.keyLength == 0 || key.keyLength > sizeof key.u.rsa.modulus ||
        key.u.rsa.exponentLength > sizeof key.u.rsa.exponent)
        return Status::InvalidArgument;
    DerBuilder rsaKey(asn1::kTagSequence);
    rsaKey.Integer(key.u.rsa.modulus, key.keyLength)
        .Integer(key.u.rsa.exponent, key.u.rsa.exponentLength);
    DerNodePtr seq;
    CORVANE_TRY(rsaKey.Finish(&seq));
    *length = kRsaPublicKeyArea;
    return asn1::DerEncode(seq.get(), area, length);
}

}  // namespace

Status RequestBuilderCreate(RequestBuilder** out) {
    if (!out) return Status::InvalidArgument;
    auto* b = static_cast<RequestBuilder*>(std::calloc(1, sizeof(RequestBuilder)));
    if (!b) return Status::NoMemory;
    *out = b;
    return Status::Ok;
}

Status RequestBuilderSetSubject(RequestBuilder* builder, const char* text) {
    if (!builder || !text) return Status::InvalidArgument;
    size_t n = std::strlen(text) + 1;
    auto* copy = static_cast<char*>(std::malloc(n));
    if (!copy) return Status::NoMemory;
    std::memcpy(copy, text, n);
    std::free(builder->subject);
    builder->subject = copy;
    return Status::Ok;
}

Status RequestBuilderSetPublicKey(RequestBuilder* builder, const PublicKeyRecord* key) {
    if (!builder || !key) return Status::InvalidArgument;
    bool fits;
    if (key->keyType == TZ_KEY_TYPE_RSA) {
        fits = key->keyLength == 128 || key->keyLength == 256 || key->keyLength == 512;
    } else if (key->keyType == TZ_KEY_TYPE_SM2) {
        fits = key->keyLength == 32;
    } else {
        const crypto::CurveInfo* curve = CurveOf(key->keyType);
        fits = curve && key->keyLength == curve->orderBytes;
    }
    if (!fits) return Status::InvalidArgument;
    std::memcpy(&builder->key, key, sizeof(PublicKeyRecord));
    builder->keyPresent = true;
    return Status::Ok;
}

Status RequestBuilderEncode(const RequestBuilder* builder, uint8_t* out, uint32_t* length) {
    if (!builder || !length) return Status::InvalidArgument;
    if (!builder->keyPresent || !builder->subject) return Status::RequestIncomplete;
    size_t subjectLength = std::strlen(builder->subject);
    if (subjectLength >= UINT32_MAX) return Status::InvalidArgument;
    // CertificationRequestInfo ::= SEQUENCE { version INTEGER 0, subject Name,
    //   subjectPKInfo, attributes [0] IMPLICIT SET OF Attribute (empty) }
    DerBuilder requestInfo(asn1::kTagSequence);
    requestInfo.SmallInteger(0)
        .Add([&](DerNode** n) {
            return asn1::NameFromText(builder->subject, static_cast<uint32_t>(subjectLength), n);
        })
        .Add([&](DerNode** n) { return EncodeSubjectPublicKeyInfo(&builder->key, n); })
        .Empty(asn1::kTagContext0);
    DerNodePtr info;
    CORVANE_TRY(requestInfo.Finish(&info));

    std::vector<uint8_t> der;
    CORVANE_TRY(EncodeToBytes(info.get(), &der));
    return asn1::CopyOut(der.data(), static_cast<uint32_t>(der.size()), out, length);
}

void RequestBuilderFree(RequestBuilder* builder) {
    if (!builder) return;
    std::free(builder->subject);
    OPENSSL_cleanse(builder, sizeof *builder);
    std::free(builder);
}

Status EncodeSubjectPublicKeyInfo(const PublicKeyRecord* key, asn1::DerNode** out) {
    if (!key || !out) return Status::InvalidArgument;
    // subjectPublicKey bits
    DerNode* n = nullptr;
    if (key->keyType == TZ_KEY_TYPE_RSA) {
        uint8_t area[kRsaPublicKeyArea];
        uint32_t length = 0;
        CORVANE_TRY(RsaPublicKeyDer(*key, area, &length));
        CORVANE_TRY(asn1::DerNewBitString(area, length, &n));
    } else if (key->keyType == TZ_KEY_TYPE_SM2 || (key->keyType & TZ_KEY_TYPE_EC_FLAG)) {
        uint32_t w = key->keyType == TZ_KEY_TYPE_SM2 ? 32 : key->keyLength;
        if (w == 0 || w > kMaxCoordinate) return Status::InvalidArgument;
        const uint8_t* x = key->keyType == TZ_KEY_TYPE_SM2 ? key->u.sm2.x : key->u.ec.x;
        const uint8_t* y = key->keyType == TZ_KEY_TYPE_SM2 ? key->u.sm2.y : key->u.ec.y;
        uint8_t point[1 + 2 * kMaxCoordinate];
        point[0] = 0x04;  // uncompressed
        std::memcpy(point + 1, x, w);
        std::memcpy(point + 1 + w, y, w);
        CORVANE_TRY(asn1::DerNewBitString(point, 1 + 2 * w, &n));
    } else {
        return Status::InvalidArgument;
    }
    DerNodePtr bits(n);
    // SubjectPublicKeyInfo ::= SEQUENCE { algorithm, subjectPublicKey BIT STRING }
    DerBuilder spki(asn1::kTagSequence);
    spki.Add([&](DerNode** alg) { return asn1::KeyAlgorithmIdentifier(key->keyType, alg); })
        .Add(std::move(bits));
    return spki.Finish(out);
}

Status BuildRequestInfo(const PublicKeyRecord* key, const char* subject, uint8_t* out,
                        uint32_t* length) {
    if (!key || !subject || !length) return Status::InvalidArgument;
    RequestBuilder* raw = nullptr;
    CORVANE_TRY(RequestBuilderCreate(&raw));
    struct Free {
        void operator()(RequestBuilder* b) const { RequestBuilderFree(b); }
    };
    std::unique_ptr<RequestBuilder, Free> builder(raw);
    CORVANE_TRY(RequestBuilderSetSubject(builder.get(), subject));
    CORVANE_TRY(RequestBuilderSetPublicKey(builder.get(), key));
    uint32_t needed = 0;
    CORVANE_TRY(RequestBuilderEncode(builder.get(), nullptr, &needed));
    std::vector<uint8_t> der;
    try {
        der.assign(needed, 0);
    } catch (const std::bad_alloc&) {
        return Status::NoMemory;
    }
    CORVANE_TRY(RequestBuilderEncode(builder.get(), der.data(), &needed));
    return asn1::CopyOut(der.data(), needed, out, length);
}

Status AssembleSignedRequest(const uint8_t* info, uint32_t infoLength, const uint8_t* signature,
                             uint32_t signatureLength, uint32_t hash, uint8_t* out,
                             uint32_t* length) {
    if (!info || infoLength == 0 || !signature || !length) return Status::InvalidArgument;

    // CertificationRequestInfo ::= SEQUENCE { version, subject, subjectPKInfo, [0] }
    asn1::DerHeader header{};
    ByteSpan whole;
    asn1::DerReader fields;
    if (!Ok(asn1::DerReader(ByteSpan(info, infoLength)).Read(&header, &whole, &fields)) ||
        header.tag != asn1::kTagSequence || whole.size() != infoLength)
        return Status::BadData;
    CORVANE_TRY(fields.Skip(asn1::kTagInteger));
    CORVANE_TRY(fields.Skip(asn1::kTagSequence));
    ByteSpan keyInfo = fields.rest();
    PublicKeyRecord key;
    std::memset(&key, 0, sizeof key);
    CORVANE_TRY(asn1::ReadSubjectPublicKeyInfoDer(keyInfo.data(),
                                                  static_cast<uint32_t>(keyInfo.size()), &key));

    char oid[kSignatureOidTextMax];
    CORVANE_TRY(SignatureAlgorithmOid(hash, key.keyType, oid));

    // signatureAlgorithm: SEQUENCE { OID, NULL }, NULL for every algorithm
    DerBuilder algorithmIdentifier(asn1::kTagSequence);
    algorithmIdentifier.Oid(oid).Null();
    DerNodePtr algorithm;
    CORVANE_TRY(algorithmIdentifier.Finish(&algorithm));

    // signature bits: r || s as DER for curve keys, the raw value for RSA
    uint8_t ecDer[2 * (3 + 1 + kMaxCoordinate + 1) + 4];
    const uint8_t* bits = signature;
    uint32_t bitsLength = signatureLength;
    const crypto::CurveInfo* curve =
        key.keyType == TZ_KEY_TYPE_SM2 ? crypto::FindCurve(TZ_KEY_TYPE_SM2) : CurveOf(key.keyType);
    if (curve) {
        if (signatureLength != 2 * curve->orderBytes) return Status::BadData;
        uint32_t ecLength = sizeof ecDer;
        CORVANE_TRY(EcSignatureToDer(signature, signatureLength, ecDer, &ecLength));
        bits = ecDer;
        bitsLength = ecLength;
    } else if (signatureLength != key.keyLength) {
        return Status::BadData;
    }
    DerNode* n = nullptr;
    CORVANE_TRY(asn1::DerNewBitString(bits, bitsLength, &n));
    DerNodePtr bitString(n);

    // CertificationRequest body in its working area: info bytes unchanged,
    // then the two nodes.
    uint8_t body[kRequestBodyArea];
    uint64_t bodyLength = uint64_t{infoLength} + asn1::DerEncodedSize(algorithm.get()) +
                          asn1::DerEncodedSize(bitString.get());
    if (bodyLength > sizeof body) return Status::BadLength;
    std::memcpy(body, info, infoLength);
    uint32_t at = infoLength;
    uint32_t room = static_cast<uint32_t>(sizeof body) - at;
    CORVANE_TRY(asn1::DerEncode(algorithm.get(), body + at, &room));
    at += room;
    room = static_cast<uint32_t>(sizeof body) - at;
    CORVANE_TRY(asn1::DerEncode(bitString.get(), body + at, &room));
    at += room;

    uint8_t request[1 + 16 + kRequestBodyArea];
    request[0] = static_cast<uint8_t>(asn1::kTagSequence);
    uint32_t width = asn1::DerEncodeLength(at, 0, request + 1);
    std::memcpy(request + 1 + width, body, at);
    return asn1::CopyOut(request, 1 + width + at, out, length);
}

Status EcSignatureToDer(const uint8_t* raw, size_t length, uint8_t* out, uint32_t* outLength) {
    if (!raw || length == 0 || length % 2 != 0 || length >= UINT32_MAX) return Status::BadData;
    uint32_t half = static_cast<uint32_t>(length / 2);
    // ECDSA-Sig-Value ::= SEQUENCE { r INTEGER, s INTEGER }
    DerBuilder signature(asn1::kTagSequence);
    signature.Integer(raw, half).Integer(raw + half, half);
    DerNodePtr seq;
    CORVANE_TRY(signature.Finish(&seq));
    std::vector<uint8_t> der;
    CORVANE_TRY(EncodeToBytes(seq.get(), &der));
    return asn1::CopyOut(der.data(), static_cast<uint32_t>(der.size()), out, outLength);
}

}  // namespace corvane::enrol
