// The library's one certificate model: spans into the caller's DER plus the
// subject key, and the public-key and signature readers around it.
#pragma once

#include <cstdint>

#include "asn1/der.h"
#include "base/bytes.h"
#include "base/status.h"
#include "corvane/middleware.h"

namespace corvane::asn1 {

// Filled by ParseCertificate. Each span is a whole TLV (header included)
// inside the parsed buffer, valid only while that buffer is.
struct ParsedCertificate {
    ByteSpan issuer;
    ByteSpan subject;
    ByteSpan serial;  // the serialNumber INTEGER
    ByteSpan validity;
    PublicKeyRecord subjectKey;
};

// The check that refused a certificate. ParseCertificate's codes are shared
// by many checks (most are BadData); this names the one that failed.
enum class CertCheck : uint8_t {
    None,
    Arguments,           // absent DER or record, length 0
    Encoding,            // not one well-formed DER object (DerParse)
    Outline,             // Certificate, tbsCertificate, signatureAlgorithm not SEQUENCEs
    SignatureAlgorithm,  // signatureAlgorithm of the wrong shape or not in the table
    SignatureValue,      // signatureValue absent, not a BIT STRING, too long, not r || s
    Version,             // [0] empty or without an INTEGER
    Serial,              // serialNumber absent, not an INTEGER or empty
    TbsSignature,        // tbsCertificate's signature absent or not a SEQUENCE
    Issuer,
    Validity,
    Subject,
    KeyInfo,       // subjectPublicKeyInfo absent, not a SEQUENCE, not two elements
    KeyAlgorithm,  // its AlgorithmIdentifier of the wrong shape or not in the table
    KeyType,       // an algorithm that names no usable key (unnamed curve, a hash)
    KeyBits,       // subjectPublicKey not a BIT STRING, or bits of the wrong form or size
    Verify,        // the issuer key's check of the signature
};

// Largest signature ParseCertificate decodes (RSA-4096).
inline constexpr uint32_t kMaxSignature = 512;

// Parses a DER certificate of n bytes into *out. With issuerKey the
// signature over tbsCertificate is verified too (sm2IdFlag as for
// SignatureVerify) and its result returned. Absent der/out or n = 0:
// InvalidArgument; structure, unknown algorithms, unusable keys: BadData; a
// signature over kMaxSignature bytes: BufferTooSmall.
Status ParseCertificate(const uint8_t* der, uint32_t n, const PublicKeyRecord* issuerKey,
                        uint32_t sm2IdFlag, ParsedCertificate* out);
// The same, naming in *failed the check that refused the certificate
// (CertCheck::None on success).
Status ParseCertificate(const uint8_t* der, uint32_t n, const PublicKeyRecord* issuerKey,
                        uint32_t sm2IdFlag, ParsedCertificate* out, CertCheck* failed);

// Key type and hash identifier of an AlgorithmIdentifier node; for
// id-ecPublicKey a named-curve parameter gives the curve's key type.
Status AlgorithmIdentifierInfo(const DerNode* algorithm, uint32_t* keyType, uint32_t* hashId);
// Subject key of a SubjectPublicKeyInfo node into *key.
Status ReadSubjectPublicKeyInfo(const DerNode* spki, PublicKeyRecord* key);
// Subject key of SubjectPublicKeyInfo DER (n bytes available) into *key.
Status ReadSubjectPublicKeyInfoDer(const uint8_t* der, uint32_t n, PublicKeyRecord* key);
// Fills *key (zeroed first) from subjectPublicKey bits of key type keyType:
// an RSAPublicKey, or an uncompressed point 04 || X || Y of the curve. Parts
// longer than their areas, wrong forms, unknown types: BadData.
Status PublicKeyFromDer(const uint8_t* bits, uint32_t n, uint32_t keyType, PublicKeyRecord* key);

// Contents of a BIT STRING node (without the unused-bits byte, unused bits
// cleared) by the copy-out rule.
Status ReadBitString(const DerNode* bitString, uint8_t* out, uint32_t* length);
// The same for a BIT STRING TLV within available bytes.
Status ReadBitString(const uint8_t* tlv, uint32_t available, uint8_t* out, uint32_t* length);
// A signatureValue node as the verifier takes it: RSA bytes as they are,
// curve signatures as r || s with halves of the curve's order length (as
// long as the longer of r and s when keyType names no curve).
Status DecodeSignatureValue(const DerNode* signature, uint32_t keyType, uint8_t* out,
                            uint32_t* length);
// r || s (halves as long as the longer) of a DER ECDSA/SM2 signature.
Status EcSignatureFromDer(const uint8_t* der, uint32_t n, uint8_t* out, uint32_t* length);
// r || s of n bytes widened to halves of half bytes each (2 x half out).
Status EcSignatureWiden(uint32_t half, const uint8_t* rs, uint32_t n, uint8_t* out,
                        uint32_t* length);

// The serial INTEGER's content bytes as they stand (a leading 00 kept).
Status CertSerialBytes(const uint8_t* serial, uint32_t n, uint8_t* out, uint32_t* length);
// NameToText of an issuer or subject span; *length counts the zero.
Status CertNameText(const uint8_t* name, uint32_t n, char* out, uint32_t* length);
// Both validity times as 14-digit local-time texts (text copy-out rule); a
// time whose length reference is absent is skipped.
Status CertValidityText(const uint8_t* validity, uint32_t n, char* notBefore,
                        uint32_t* notBeforeLength, char* notAfter, uint32_t* notAfterLength);

// The accessors over a span of ParsedCertificate.
inline Status CertSerialBytes(ByteSpan serial, uint8_t* out, uint32_t* length) {
    if (serial.size() > UINT32_MAX) return Status::InvalidArgument;
    return CertSerialBytes(serial.data(), static_cast<uint32_t>(serial.size()), out, length);
}
inline Status CertNameText(ByteSpan name, char* out, uint32_t* length) {
    if (name.size() > UINT32_MAX) return Status::InvalidArgument;
    return CertNameText(name.data(), static_cast<uint32_t>(name.size()), out, length);
}
inline Status CertValidityText(ByteSpan validity, char* notBefore, uint32_t* notBeforeLength,
                               char* notAfter, uint32_t* notAfterLength) {
    if (validity.size() > UINT32_MAX) return Status::InvalidArgument;
    return CertValidityText(validity.data(), static_cast<uint32_t>(validity.size()), notBefore,
                            notBeforeLength, notAfter, notAfterLength);
}

}  // namespace corvane::asn1
