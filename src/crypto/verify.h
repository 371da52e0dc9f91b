// Signature verification over a PublicKeyRecord: RSA PKCS#1 v1.5, SM2 over
// SM3 (with or without the user-identity value Z) and ECDSA on the other
// named curves. Status::Ok means the signature is valid; BadSignature is an
// ordinary "does not match".
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "corvane/middleware.h"

namespace corvane::crypto {

// Verifies signature over message with hash (a HashAlgorithmId). zFlag != 0:
// an SM2 signature is checked over SM3(Z || message) with the default user
// ID, else over SM3(message). RSA signatures are as long as the modulus;
// curve signatures are r || s, each half the curve's order length.
Status SignatureVerify(const PublicKeyRecord* key, uint32_t zFlag, uint32_t hash,
                       const uint8_t* message, size_t length, const uint8_t* signature,
                       size_t signatureLength);
// The same check over a digest already formed (its length follows from hash;
// 36 bytes for MD5 || SHA-1, 32 for SM2).
Status SignatureVerifyDigest(const PublicKeyRecord* key, uint32_t hash, const uint8_t* digest,
                             const uint8_t* signature, size_t signatureLength);
// Raw RSA public operation. out null: *outLength = modulus length, Ok; room
// below it: *outLength set, BufferTooSmall. On success *outLength = modulus
// length.
Status RsaPublicOperation(const PublicKeyRecord* key, const uint8_t* signature,
                          size_t signatureLength, uint8_t* out, uint32_t* outLength);
// Checks a PKCS#1 v1.5 block of type 1 (00 01 FF.. 00 payload) of keyLength
// bytes; *payload points into block.
Status RemovePkcs1Padding(const uint8_t* block, size_t length, size_t keyLength,
                          const uint8_t** payload, size_t* payloadLength);
// e for an SM2 signature: zFlag != 0 with an SM2 key of length 32:
// SM3(Z || message), Z with the default ID; zFlag 0: SM3(message). out (32
// bytes) is not written when Z cannot be formed (point not on the curve).
Status Sm2MessageDigest(const PublicKeyRecord* key, uint32_t zFlag, const uint8_t* message,
                        size_t length, uint8_t* out);

}  // namespace corvane::crypto
