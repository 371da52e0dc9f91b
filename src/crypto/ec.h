// Elliptic-curve work on the named curves of CurveGroupTable: the per-call
// CurveKey, ECDSA and SM2 verification over a digest, the SM2 user-identity
// value Z and SM2 encryption (C1 || C3 || C2).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include <openssl/bn.h>
#include <openssl/ec.h>

#include "base/status.h"

namespace corvane::crypto {

inline constexpr char kSm2DefaultId[] = "1234567812345678";  // 16 bytes, no terminator used
inline constexpr size_t kSm2DefaultIdLength = 16;
inline constexpr size_t kSm2CiphertextOverhead = 96;  // C1 (64) + C3 (32)

// One elliptic-curve check's key, made from a key-type code. The EC key holds
// its own copy of the table's group.
struct CurveKey {
    uint32_t keyType;
    int orderBits;
    uint32_t orderBytes;  // the curve's byte length: key length, signature halves
    uint32_t fieldBytes;  // X and Y of the point
    BN_CTX* ctx;
    struct ec_key_st* key;  // EC_KEY
    char comment[65];
};

// NotFound when the code has no group in the table (runtime not started or
// not a curve code), NoMemory when the group or the key cannot be made.
Status CurveKeyCreate(uint32_t keyType, CurveKey** out);
// Zero-fills and frees.
void CurveKeyFree(CurveKey* key);
struct CurveKeyDeleter {
    void operator()(CurveKey* k) const { CurveKeyFree(k); }
};
using CurveKeyPtr = std::unique_ptr<CurveKey, CurveKeyDeleter>;

// Sets the public point from X and Y, each coordLength bytes; the point is
// built from the last fieldBytes of each (any bytes before them must be 0).
// BadData when the point is not on the curve.
Status CurveKeySetPublic(CurveKey* key, const uint8_t* x, const uint8_t* y, size_t coordLength);

// ECDSA over a digest as formed (OpenSSL's X9.62 truncation is the only
// one); signature r || s. 1 valid, 0 invalid, -1 error (odd or empty length).
int EcdsaVerifyDigest(const CurveKey& key, const uint8_t* digest, size_t digestLength,
                      const uint8_t* signature, size_t signatureLength);
// The ECDSA digest preparation: the leftmost order bits of the digest,
// written as orderBytes bytes (left-padded when shorter).
void EcdsaPrepareDigest(const CurveKey& key, const uint8_t* digest, size_t digestLength,
                        uint8_t* out);
// SM2 (GB/T 32918.2) over e; signature r || s of two equal halves.
// 1 valid, 0 invalid, -1 error.
int Sm2VerifyDigest(const CurveKey& key, const uint8_t e[32], const uint8_t* signature,
                    size_t signatureLength);
// Z = SM3(ENTL || ID || a || b || xG || yG || xA || yA); id null or empty: the
// default ID. InvalidArgument for an ID of 8191 bytes or more, BadData
// without a public point.
Status Sm2ComputeZ(const CurveKey& key, const uint8_t* id, size_t idLength, uint8_t z[32]);
// SM2 encryption to the key's point: out gets length + 96 bytes, C1 (x1 || y1)
// || C3 || C2. The ephemeral value comes from RandomBytes; its failure is
// Failed. outLength: in, room; out, bytes written (BufferTooSmall with the
// need when short).
Status Sm2Encrypt(const CurveKey& key, const uint8_t* message, size_t length, uint8_t* out,
                  size_t* outLength);

}  // namespace corvane::crypto
