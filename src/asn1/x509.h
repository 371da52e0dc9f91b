// The library's one certificate model: spans into the caller's DER plus the
// subject key, and the public-key and signature readers around it.
#pragma once

#include <cstdint>

#include "asn1/der.h"
#include "base/status.h"
#include "corvane/middleware.h"

namespace corvane::asn1 {

// Filled by ParseCertificate. Each span is a whole TLV (header included)
// inside the parsed buffer, valid only while that buffer is.
struct ParsedCertificate {
    const uint8_t* issuer;
    uint32_t issuerLength;
    const uint8_t* subject;
    uint32_t subjectLength;
    const uint8_t* serial;  // the serialNumber INTEGER
    uint32_t serialLength;
    const uint8_t* validity;
    uint32_t validityLength;
    PublicKeyRecord subjectKey;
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

}  // namespace corvane::asn1
