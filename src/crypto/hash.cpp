// The hash service's dispatch. MD5, SHA-1, SHA-2 and RIPEMD-160 use
// OpenSSL's low-level digests: their public context structures give the
// initial-value feature write access to the chaining words.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/hash.h"

#include <cstring>
#include <new>

#include <openssl/crypto.h>
#include <openssl/md5.h>
#include <openssl/ripemd.h>
#include <openssl/sha.h>

#include "crypto/endian.h"
#include "crypto/keccak.h"
#include "crypto/sm3.h"

namespace corvane::crypto {

struct HashContext {
    uint32_t algorithm;
    uint32_t reserved;
    union State {
        MD5_CTX md5;
        SHA_CTX sha1;
        SHA256_CTX sha256;
        SHA512_CTX sha512;
        RIPEMD160_CTX ripemd;
        Sm3State sm3;
        KeccakState keccak;
        uint32_t first;  // the placeholder's sizes read this word (0)
    } state;
};

namespace {

enum class Family { Md5, Sha1, Sha256, Sha384, Sha512, Sm3, Pair, Ripemd, Keccak, None };

struct HashInfo {
    uint32_t id;
    Family family;
    uint32_t digest;
    uint32_t block;
    uint32_t state;
    uint8_t pad;  // Keccak family only
};

constexpr HashInfo kHashes[] = {
    {kHashMd5, Family::Md5, 16, 64, 16, 0},
    {kHashSha1, Family::Sha1, 20, 64, 20, 0},
    {kHashSha256, Family::Sha256, 32, 64, 32, 0},
    {kHashSha384, Family::Sha384, 48, 128, 64, 0},
    {kHashSha512, Family::Sha512, 64, 128, 64, 0},
    {kHashSm3, Family::Sm3, 32, 64, 32, 0},
    {kHashMd5Sha1, Family::Pair, 36, 64, 36, 0},
    {kHashRipemd160, Family::Ripemd, 20, 64, 20, 0},
    {kHashSha3_224, Family::Keccak, 28, 144, 200, 0x06},
    {kHashSha3_256, Family::Keccak, 32, 136, 200, 0x06},
    {kHashSha3_384, Family::Keccak, 48, 104, 200, 0x06},
    {kHashSha3_512, Family::Keccak, 64, 72, 200, 0x06},
    {kHashKeccak224, Family::Keccak, 28, 144, 200, 0x01},
    {kHashKeccak256, Family::Keccak, 32, 136, 200, 0x01},
    {kHashKeccak384, Family::Keccak, 48, 104, 200, 0x01},
    {kHashKeccak512, Family::Keccak, 64, 72, 200, 0x01},
    {kHashNone, Family::None, 0, 64, 0, 0},
};

const HashInfo* FindHash(uint32_t id) {
    for (const HashInfo& h : kHashes)
        if (h.id == id) return &h;
    return nullptr;
}

struct Prefix {
    uint32_t id;
    uint8_t length;
    uint8_t bytes[kHashMaxDigestInfoPrefix];
};

constexpr Prefix kPrefixes[] = {
    {kHashMd5,
     18,
     {0x30, 0x20, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05, 0x05,
      0x00, 0x04, 0x10}},
    {kHashSha1,
     15,
     {0x30, 0x21, 0x30, 0x09, 0x06, 0x05, 0x2b, 0x0e, 0x03, 0x02, 0x1a, 0x05, 0x00, 0x04, 0x14}},
    {kHashSha256,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01,
      0x05, 0x00, 0x04, 0x20}},
    {kHashSha384,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02,
      0x05, 0x00, 0x04, 0x30}},
    {kHashSha512,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03,
      0x05, 0x00, 0x04, 0x40}},
    {kHashSm3,
     18,
     {0x30, 0x30, 0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x11, 0x05,
      0x00, 0x04, 0x20}},
    {kHashSha3_224,
     19,
     {0x30, 0x2d, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x07,
      0x05, 0x00, 0x04, 0x1c}},
    {kHashSha3_256,
     19,
     {0x30, 0x31, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x08,
      0x05, 0x00, 0x04, 0x20}},
    {kHashSha3_384,
     19,
     {0x30, 0x41, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x09,
      0x05, 0x00, 0x04, 0x30}},
    {kHashSha3_512,
     19,
     {0x30, 0x51, 0x30, 0x0d, 0x06, 0x09, 0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x0a,
      0x05, 0x00, 0x04, 0x40}},
};

void StandardInit(HashContext* c, const HashInfo& h) {
    switch (h.family) {
        case Family::Md5:
            MD5_Init(&c->state.md5);
            break;
        case Family::Sha1:
            SHA1_Init(&c->state.sha1);
            break;
        case Family::Sha256:
            SHA256_Init(&c->state.sha256);
            break;
        case Family::Sha384:
            SHA384_Init(&c->state.sha512);
            break;
        case Family::Sha512:
            SHA512_Init(&c->state.sha512);
            break;
        case Family::Sm3:
            Sm3Init(&c->state.sm3);
            break;
        case Family::Ripemd:
            RIPEMD160_Init(&c->state.ripemd);
            break;
        case Family::Keccak:
            KeccakInit(&c->state.keccak, h.digest, h.pad);
            break;
        case Family::Pair:
        case Family::None:
            break;
    }
}

// Replaces the chaining value; length, fill and block buffer start at zero
// (they are, straight after the standard initialisation).
void LoadInitialValue(HashContext* c, const HashInfo& h, const uint8_t* iv) {
    switch (h.family) {
        case Family::Md5: {
            MD5_CTX& s = c->state.md5;
            s.A = Load32Le(iv);
            s.B = Load32Le(iv + 4);
            s.C = Load32Le(iv + 8);
            s.D = Load32Le(iv + 12);
            break;
        }
        case Family::Sha1: {
            SHA_CTX& s = c->state.sha1;
            s.h0 = Load32(iv);
            s.h1 = Load32(iv + 4);
            s.h2 = Load32(iv + 8);
            s.h3 = Load32(iv + 12);
            s.h4 = Load32(iv + 16);
            break;
        }
        case Family::Ripemd: {
            RIPEMD160_CTX& s = c->state.ripemd;
            s.A = Load32Le(iv);
            s.B = Load32Le(iv + 4);
            s.C = Load32Le(iv + 8);
            s.D = Load32Le(iv + 12);
            s.E = Load32Le(iv + 16);
            break;
        }
        case Family::Sha256:
            for (int i = 0; i < 8; ++i) c->state.sha256.h[i] = Load32(iv + 4 * i);
            break;
        case Family::Sha384:
        case Family::Sha512:
            for (int i = 0; i < 8; ++i) c->state.sha512.h[i] = Load64(iv + 8 * i);
            break;
        case Family::Sm3:
            for (int i = 0; i < 8; ++i) c->state.sm3.v[i] = Load32(iv + 4 * i);
            break;
        case Family::Keccak:
            // The sponge state as it stands: 25 lanes, little-endian.
            for (int i = 0; i < 25; ++i) {
                uint64_t v = 0;
                for (int b = 7; b >= 0; --b) v = (v << 8) | iv[8 * i + b];
                c->state.keccak.lanes[i] = v;
            }
            break;
        case Family::Pair:
        case Family::None:
            break;
    }
}

bool Streaming(Family f) { return f != Family::Pair && f != Family::None; }

}  // namespace

Status HashInit(HashContext** out, const uint8_t* initialValue, size_t initialLength,
                uint32_t algorithm) {
    if (!out) return Status::InvalidArgument;
    const HashInfo* h = FindHash(algorithm);
    if (!h) return Status::InvalidArgument;
    if (initialValue) {
        if (h->family == Family::Pair) return Status::InvalidArgument;
        if (h->family != Family::None && initialLength != h->state) return Status::InvalidArgument;
    }
    auto* c = new (std::nothrow) HashContext;
    if (!c) return Status::NoMemory;
    std::memset(c, 0, sizeof *c);
    StandardInit(c, *h);
    if (initialValue) LoadInitialValue(c, *h, initialValue);
    c->algorithm = algorithm;
    *out = c;
    return Status::Ok;
}

Status HashUpdate(HashContext* c, const uint8_t* data, size_t length) {
    if (!c || !data) return Status::InvalidArgument;
    if (length == 0) return Status::Ok;
    const HashInfo* h = FindHash(c->algorithm);
    if (!h || !Streaming(h->family)) return Status::InvalidArgument;
    switch (h->family) {
        case Family::Md5:
            MD5_Update(&c->state.md5, data, length);
            break;
        case Family::Sha1:
            SHA1_Update(&c->state.sha1, data, length);
            break;
        case Family::Sha256:
            SHA256_Update(&c->state.sha256, data, length);
            break;
        case Family::Sha384:
            SHA384_Update(&c->state.sha512, data, length);
            break;
        case Family::Sha512:
            SHA512_Update(&c->state.sha512, data, length);
            break;
        case Family::Sm3:
            Sm3Update(&c->state.sm3, data, length);
            break;
        case Family::Ripemd:
            RIPEMD160_Update(&c->state.ripemd, data, length);
            break;
        case Family::Keccak:
            KeccakUpdate(&c->state.keccak, data, length);
            break;
        case Family::Pair:
        case Family::None:
            break;
    }
    return Status::Ok;
}

Status HashFinal(HashContext* c, uint8_t* digest) {
    if (!c || !digest) return Status::InvalidArgument;
    const HashInfo* h = FindHash(c->algorithm);
    if (!h || !Streaming(h->family)) return Status::InvalidArgument;
    switch (h->family) {
        case Family::Md5:
            MD5_Final(digest, &c->state.md5);
            break;
        case Family::Sha1:
            SHA1_Final(digest, &c->state.sha1);
            break;
        case Family::Sha256:
            SHA256_Final(digest, &c->state.sha256);
            break;
        case Family::Sha384:
            SHA384_Final(digest, &c->state.sha512);
            break;
        case Family::Sha512:
            SHA512_Final(digest, &c->state.sha512);
            break;
        case Family::Sm3:
            Sm3Final(&c->state.sm3, digest);
            break;
        case Family::Ripemd:
            RIPEMD160_Final(digest, &c->state.ripemd);
            break;
        case Family::Keccak:
            KeccakFinal(&c->state.keccak, digest);
            break;
        case Family::Pair:
        case Family::None:
            break;
    }
    return Status::Ok;
}

Status HashFree(HashContext* c) {
    if (!c) return Status::InvalidArgument;
    OPENSSL_cleanse(c, sizeof *c);  // the state may hold message bytes
    delete c;
    return Status::Ok;
}

Status HashGetSizes(const HashContext* c, uint32_t* blockSize, uint32_t* stateSize,
                    uint32_t* digestSize) {
    if (!c) return Status::InvalidArgument;
    const HashInfo* h = FindHash(c->algorithm);
    if (!h) return Status::InvalidArgument;
    uint32_t block = h->block, state = h->state, digest = h->digest;
    if (h->family == Family::Keccak) {
        const uint32_t d = c->state.keccak.digestLength;
        block = 2 * d < kKeccakStateBytes ? uint32_t(kKeccakStateBytes - 2 * d) : 0;
    } else if (h->family == Family::None) {
        state = digest = c->state.first;
    }
    if (blockSize) *blockSize = block;
    if (stateSize) *stateSize = state;
    if (digestSize) *digestSize = digest;
    return Status::Ok;
}

Status HashGetSizesById(uint32_t algorithm, uint32_t* blockSize, uint32_t* stateSize,
                        uint32_t* digestSize) {
    HashContext* c = nullptr;
    CORVANE_TRY(HashInit(&c, algorithm));
    Status s = HashGetSizes(c, blockSize, stateSize, digestSize);
    Status f = HashFree(c);
    return s != Status::Ok ? s : f;
}

uint8_t HashDigest(uint32_t algorithm, const uint8_t* data, size_t length, uint8_t* digest) {
    if (!data || length == 0 || !digest) return 0;
    const HashInfo* h = FindHash(algorithm);
    if (!h || !Streaming(h->family)) return 0;
    // The own digests in one shot: their states are small and wiped inline.
    if (h->family == Family::Sm3) {
        Sm3Digest(data, length, digest);
        return uint8_t(h->digest);
    }
    if (h->family == Family::Keccak) {
        KeccakDigest(h->digest, h->pad, data, length, digest);
        return uint8_t(h->digest);
    }
    HashContext c;
    std::memset(&c, 0, sizeof c);
    c.algorithm = algorithm;
    StandardInit(&c, *h);
    uint8_t result = 0;
    if (Ok(HashUpdate(&c, data, length)) && Ok(HashFinal(&c, digest))) result = uint8_t(h->digest);
    OPENSSL_cleanse(&c, sizeof c);
    return result;
}

uint32_t HashGetDigestInfoPrefix(uint32_t algorithm, uint8_t* buffer) {
    for (const Prefix& p : kPrefixes) {
        if (p.id != algorithm) continue;
        if (buffer) std::memcpy(buffer, p.bytes, p.length);
        return p.length;
    }
    return 0;
}

}  // namespace corvane::crypto
