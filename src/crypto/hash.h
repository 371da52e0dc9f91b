// The hash service: every digest of the library, named by a 32-bit
// identifier. SM3 and the Keccak sponge are our own; MD5, SHA-1, SHA-2 and
// RIPEMD-160 are OpenSSL's low-level digests.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

#include "base/status.h"

namespace corvane::crypto {

// Hash algorithm identifiers. Functions take a plain uint32_t so that any
// value a caller holds can be handed in (unknown ones are refused).
enum HashAlgorithmId : uint32_t {
    kHashMd5 = 0x80000001u,
    kHashSha1 = 0x80000002u,
    kHashSha256 = 0x80000003u,
    kHashSha384 = 0x80000004u,
    kHashSha512 = 0x80000005u,
    kHashSm3 = 0x80000006u,
    kHashMd5Sha1 = 0x80000007u,  // sizes only: callers build MD5 || SHA-1 themselves
    kHashRipemd160 = 0x80000008u,
    kHashSha3_224 = 0x80000009u,
    kHashSha3_256 = 0x8000000Au,
    kHashSha3_384 = 0x8000000Bu,
    kHashSha3_512 = 0x8000000Cu,
    kHashKeccak224 = 0x8000000Du,
    kHashKeccak256 = 0x8000000Eu,
    kHashKeccak384 = 0x8000000Fu,
    kHashKeccak512 = 0x80000010u,
    kHashNone = 0x800000FFu,  // placeholder: sizes only, nothing can be hashed
};

inline constexpr size_t kHashMaxDigest = 64;  // SHA-512
inline constexpr size_t kHashMaxDigestInfoPrefix = 19;
inline constexpr size_t kHashMaxState = 200;  // the Keccak sponge

// Opaque heap record, owned by the caller from HashInit until HashFree.
struct HashContext;

// Creates a context. initialValue (may be null) replaces the standard
// chaining value: its length is the "state" size of the algorithm (16 for
// MD5, 20 SHA-1/RIPEMD-160, 32 SHA-256/SM3, 64 SHA-384/512, 200 Keccak);
// another length is refused. The placeholder ignores it; MD5+SHA-1 refuses
// it. InvalidArgument for a null out, unknown id or refused value (out left
// as it was); NoMemory when allocation fails.
Status HashInit(HashContext** out, const uint8_t* initialValue, size_t initialLength,
                uint32_t algorithm);
inline Status HashInit(HashContext** out, uint32_t algorithm) {
    return HashInit(out, nullptr, 0, algorithm);
}
// Absorbs length bytes. Length 0 succeeds at once; the two non-streaming
// identifiers refuse data (InvalidArgument), as do null context or data.
Status HashUpdate(HashContext* ctx, const uint8_t* data, size_t length);
// Pads and writes the digest (its size per HashGetSizes) to digest. The
// context may then only be freed.
Status HashFinal(HashContext* ctx, uint8_t* digest);
// Releases a context. InvalidArgument for null.
Status HashFree(HashContext* ctx);
// Block, state and digest sizes; each out is optional.
Status HashGetSizes(const HashContext* ctx, uint32_t* blockSize, uint32_t* stateSize,
                    uint32_t* digestSize);
Status HashGetSizesById(uint32_t algorithm, uint32_t* blockSize, uint32_t* stateSize,
                        uint32_t* digestSize);
// One-shot digest: returns its length (16..64), or 0 when data or digest is
// null, length is 0 or the id is not a streaming one.
uint8_t HashDigest(uint32_t algorithm, const uint8_t* data, size_t length, uint8_t* digest);
// Length of the PKCS#1 DigestInfo prefix of the id (0: none); copies it to
// buffer (room for kHashMaxDigestInfoPrefix bytes) when one is given.
uint32_t HashGetDigestInfoPrefix(uint32_t algorithm, uint8_t* buffer);

struct HashContextDeleter {
    void operator()(HashContext* ctx) const { (void)HashFree(ctx); }
};
using HashContextPtr = std::unique_ptr<HashContext, HashContextDeleter>;

}  // namespace corvane::crypto
