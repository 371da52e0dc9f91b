// OBJECT IDENTIFIERs: dotted text <-> DER, the algorithm table (OID ->
// key type, hash identifier) and the named-curve OIDs by key type.
#pragma once

#include <cstdint>

#include "asn1/der.h"
#include "base/status.h"
#include "corvane/middleware.h"

namespace corvane::asn1 {

// Room for the largest OID TLV OidTextToDer writes (06, length < 128, content).
inline constexpr uint32_t kOidTlvMax = 129;
// Longest dotted text OidTextToDer takes.
inline constexpr uint32_t kOidTextMax = 63;

// Dotted decimal text of OID contents into text (capacity bytes, always
// terminated, truncated to fit). Empty contents, an unfinished last arc or
// an arc above 64 bits: BadData.
Status OidToText(const uint8_t* content, uint32_t n, char* text, uint32_t capacity);
// OidToText of an OID node (tag 0x06, else BadData).
Status OidToText(const DerNode* node, char* text, uint32_t capacity);
// OidToText of an OID TLV within available bytes (tag 0x06, short-form
// length, content inside available; else BadData).
Status OidTlvToText(const uint8_t* tlv, uint32_t available, char* text, uint32_t capacity);

// The OID TLV of dotted text into out (capacity bytes, kOidTlvMax is
// enough); *total gets its size. BadData: fewer than two arcs, an arc that
// is not a decimal number or above 64 bits, a first arc above 2 (or a
// second arc above 39 under 0 and 1), text over kOidTextMax characters, 128
// or more content bytes. BufferTooSmall when out cannot hold it.
Status OidTextToDer(const char* text, uint8_t* out, uint32_t capacity, uint32_t* total);

// Key type (TZ_KEY_TYPE_*, the curve codes) and hash identifier (0 = none)
// of an algorithm OID node. An OID outside the table or a node that is not
// an OID: BadData.
Status AlgorithmOidInfo(const DerNode* oid, uint32_t* keyType, uint32_t* hashId);
// AlgorithmOidInfo of OID contents.
Status AlgorithmOidInfo(const uint8_t* content, uint32_t n, uint32_t* keyType, uint32_t* hashId);

// The signature algorithm a request names for a key type (RSA, SM2, or
// TZ_KEY_TYPE_EC_UNNAMED for every curve) and hash identifier; null when the
// table has none.
const char* SignatureAlgorithmText(uint32_t keyType, uint32_t hashId);

// Named-curve OID text of a curve key-type code (0x101..0x105,
// 0x111..0x113); other codes: InvalidArgument.
Status CurveOidText(uint32_t keyType, const char** text);

// AlgorithmIdentifier of a subject key by key type: RSA -> {rsaEncryption,
// NULL}; SM2 -> {id-ecPublicKey, 1.2.156.10197.1.301}; curves ->
// {id-ecPublicKey, CurveOidText}. Unknown codes: InvalidArgument.
Status KeyAlgorithmIdentifier(uint32_t keyType, DerNode** out);

}  // namespace corvane::asn1
