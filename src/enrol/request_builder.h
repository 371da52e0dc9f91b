// PKCS#10: the CertificationRequestInfo of a public key and a subject text,
// and the CertificationRequest once the key has signed it. The builder
// never signs and never hashes.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/status.h"
#include "corvane/middleware.h"

namespace corvane::asn1 {
struct DerNode;
}

namespace corvane::enrol {

// Room of the working area the request body is assembled in.
inline constexpr size_t kRequestBodyArea = 4091;

// One request in the making; owned by the caller from RequestBuilderCreate
// to RequestBuilderFree.
struct RequestBuilder {
    PublicKeyRecord key;
    bool keyPresent;
    char* subject;  // heap copy with its zero, owned by the record
};

// A zero-filled record. NoMemory when it cannot be allocated.
Status RequestBuilderCreate(RequestBuilder** out);
// Replaces the stored subject by a copy of text. Null arguments:
// InvalidArgument; NoMemory.
Status RequestBuilderSetSubject(RequestBuilder* builder, const char* text);
// Stores a copy of key if its type and length go together (RSA 128, 256 or
// 512 bytes; SM2 32; other curves their order length); else InvalidArgument
// and nothing stored.
Status RequestBuilderSetPublicKey(RequestBuilder* builder, const PublicKeyRecord* key);
// The CertificationRequestInfo DER by the copy-out rule (out null: size
// query). RequestIncomplete without key or subject.
Status RequestBuilderEncode(const RequestBuilder* builder, uint8_t* out, uint32_t* length);
// Releases the subject copy, zero-fills and releases the record. Null: nothing.
void RequestBuilderFree(RequestBuilder* builder);

// The SubjectPublicKeyInfo of key as a new node owned by the caller.
// Unknown key type or a curve key above 256 bytes: InvalidArgument.
Status EncodeSubjectPublicKeyInfo(const PublicKeyRecord* key, asn1::DerNode** out);

// Create, set subject and key, encode, copy out, free: the one-call form.
// Null key, subject or length: InvalidArgument.
Status BuildRequestInfo(const PublicKeyRecord* key, const char* subject, uint8_t* out,
                        uint32_t* length);

// The CertificationRequest of info (one SEQUENCE of exactly infoLength
// bytes, else BadData) and the key's raw signature: RSA exactly the
// modulus length, curve keys r || s of twice the order length (else
// BadData). The signature algorithm follows the info's key type and hash
// (InvalidArgument when they do not go together). Copy-out rule.
Status AssembleSignedRequest(const uint8_t* info, uint32_t infoLength, const uint8_t* signature,
                             uint32_t signatureLength, uint32_t hash, uint8_t* out,
                             uint32_t* length);

// r || s (first and second half of raw) as SEQUENCE { INTEGER r, INTEGER s }
// by the copy-out rule. Null raw, length 0 or odd: BadData.
Status EcSignatureToDer(const uint8_t* raw, size_t length, uint8_t* out, uint32_t* outLength);

}  // namespace corvane::enrol
