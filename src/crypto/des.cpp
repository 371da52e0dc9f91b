#include "crypto/des.h"

#include "crypto/endian.h"

#include <array>
#include <cstring>

namespace corvane::crypto {
namespace {

// Tables of FIPS 46-3, bit positions counted from 1 at the most significant bit.
constexpr uint8_t kIp[64] = {58, 50, 42, 34, 26, 18, 10, 2, 60, 52, 44, 36, 28, 20, 12, 4,
                             62, 54, 46, 38, 30, 22, 14, 6, 64, 56, 48, 40, 32, 24, 16, 8,
                             57, 49, 41, 33, 25, 17, 9,  1, 59, 51, 43, 35, 27, 19, 11, 3,
                             61, 53, 45, 37, 29, 21, 13, 5, 63, 55, 47, 39, 31, 23, 15, 7};
constexpr uint8_t kFp[64] = {40, 8, 48, 16, 56, 24, 64, 32, 39, 7, 47, 15, 55, 23, 63, 31,
                             38, 6, 46, 14, 54, 22, 62, 30, 37, 5, 45, 13, 53, 21, 61, 29,
                             36, 4, 44, 12, 52, 20, 60, 28, 35, 3, 43, 11, 51, 19, 59, 27,
                             34, 2, 42, 10, 50, 18, 58, 26, 33, 1, 41, 9,  49, 17, 57, 25};
constexpr uint8_t kE[48] = {32, 1,  2,  3,  4,  5,  4,  5,  6,  7,  8,  9,  8,  9,  10, 11,
                            12, 13, 12, 13, 14, 15, 16, 17, 16, 17, 18, 19, 20, 21, 20, 21,
                            22, 23, 24, 25, 24, 25, 26, 27, 28, 29, 28, 29, 30, 31, 32, 1};
constexpr uint8_t kP[32] = {16, 7, 20, 21, 29, 12, 28, 17, 1,  15, 23, 26, 5,  18, 31, 10,
                            2,  8, 24, 14, 32, 27, 3,  9,  19, 13, 30, 6,  22, 11, 4,  25};
constexpr uint8_t kPc1[56] = {57, 49, 41, 33, 25, 17, 9,  1,  58, 50, 42, 34, 26, 18,
                              10, 2,  59, 51, 43, 35, 27, 19, 11, 3,  60, 52, 44, 36,
                              63, 55, 47, 39, 31, 23, 15, 7,  62, 54, 46, 38, 30, 22,
                              14, 6,  61, 53, 45, 37, 29, 21, 13, 5,  28, 20, 12, 4};
constexpr uint8_t kPc2[48] = {14, 17, 11, 24, 1,  5,  3,  28, 15, 6,  21, 10, 23, 19, 12, 4,
                              26, 8,  16, 7,  27, 20, 13, 2,  41, 52, 31, 37, 47, 55, 30, 40,
                              51, 45, 33, 48, 44, 49, 39, 56, 34, 53, 46, 42, 50, 36, 29, 32};
constexpr uint8_t kShifts[16] = {1, 1, 2, 2, 2, 2, 2, 2, 1, 2, 2, 2, 2, 2, 2, 1};
constexpr uint8_t kS[8][64] = {
    {14, 4,  13, 1, 2,  15, 11, 8, 3, 10, 6, 12, 5,  9,  0,  7,  0,  15, 7,  4,  14, 2,
     13, 1,  10, 6, 12, 11, 9,  5, 3, 8,  4, 1,  14, 8,  13, 6,  2,  11, 15, 12, 9,  7,
     3,  10, 5,  0, 15, 12, 8,  2, 4, 9,  1, 7,  5,  11, 3,  14, 10, 0,  6,  13},
    {15, 1,  8,  14, 6,  11, 3,  4, 9,  7,  2, 13, 12, 0,  5,  10, 3,  13, 4,  7, 15, 2,
     8,  14, 12, 0,  1,  10, 6,  9, 11, 5,  0, 14, 7,  11, 10, 4,  13, 1,  5,  8, 12, 6,
     9,  3,  2,  15, 13, 8,  10, 1, 3,  15, 4, 2,  11, 6,  7,  12, 0,  5,  14, 9},
    {10, 0,  9,  14, 6, 3,  15, 5,  1,  13, 12, 7, 11, 4,  2,  8,  13, 7, 0,  9, 3, 4,
     6,  10, 2,  8,  5, 14, 12, 11, 15, 1,  13, 6, 4,  9,  8,  15, 3,  0, 11, 1, 2, 12,
     5,  10, 14, 7,  1, 10, 13, 0,  6,  9,  8,  7, 4,  15, 14, 3,  11, 5, 2,  12},
    {7, 13, 14, 3, 0, 6,  9, 10, 1,  2, 8,  5, 11, 12, 4,  15, 13, 8,  11, 5, 6, 15,
     0, 3,  4,  7, 2, 12, 1, 10, 14, 9, 10, 6, 9,  0,  12, 11, 7,  13, 15, 1, 3, 14,
     5, 2,  8,  4, 3, 15, 0, 6,  10, 1, 13, 8, 9,  4,  5,  11, 12, 7,  2,  14},
    {2,  12, 4, 1,  7,  10, 11, 6, 8, 5,  3, 15, 13, 0,  14, 9,  14, 11, 2,  12, 4,  7,
     13, 1,  5, 0,  15, 10, 3,  9, 8, 6,  4, 2,  1,  11, 10, 13, 7,  8,  15, 9,  12, 5,
     6,  3,  0, 14, 11, 8,  12, 7, 1, 14, 2, 13, 6,  15, 0,  9,  10, 4,  5,  3},
    {12, 1,  10, 15, 9,  2,  6, 8,  0, 13, 3,  4,  14, 7,  5, 11, 10, 15, 4, 2, 7, 12,
     9,  5,  6,  1,  13, 14, 0, 11, 3, 8,  9,  14, 15, 5,  2, 8,  12, 3,  7, 0, 4, 10,
     1,  13, 11, 6,  4,  3,  2, 12, 9, 5,  15, 10, 11, 14, 1, 7,  6,  0,  8, 13},
    {4, 11, 2,  14, 15, 0,  8,  13, 3, 12, 9,  7, 5,  10, 6,  1,  13, 0,  11, 7,  4, 9,
     1, 10, 14, 3,  5,  12, 2,  15, 8, 6,  1,  4, 11, 13, 12, 3,  7,  14, 10, 15, 6, 8,
     0, 5,  9,  2,  6,  11, 13, 8,  1, 4,  10, 7, 9,  5,  0,  15, 14, 2,  3,  12},
    {13, 2, 8,  4, 6, 15, 11, 1,  10, 9,  3, 14, 5,  0,  12, 7,  1,  15, 13, 8, 10, 3,
     7,  4, 12, 5, 6, 11, 0,  14, 9,  2,  7, 11, 4,  1,  9,  12, 14, 2,  0,  6, 10, 13,
     15, 3, 5,  8, 2, 1,  14, 7,  4,  10, 8, 13, 15, 12, 9,  0,  3,  5,  6,  11}};

// S-box lookup of a 6-bit group b1..b6: row b1b6, column b2..b5.
constexpr uint32_t SBox(int i, uint32_t v) {
    return kS[i][(((v >> 4) & 2) | (v & 1)) * 16 + ((v >> 1) & 15)];
}

// Applies a permutation table (positions from 1 at the top of an inBits-wide
// value) to produce an outBits-wide value.
constexpr uint64_t Permute(uint64_t in, int inBits, const uint8_t* table, int outBits) {
    uint64_t out = 0;
    for (int i = 0; i < outBits; ++i) out = (out << 1) | ((in >> (inBits - table[i])) & 1);
    return out;
}

// SP[i][v]: S-box i of group v, placed and permuted by P.
struct SpTables {
    uint32_t t[8][64];
    constexpr SpTables() : t() {
        for (int i = 0; i < 8; ++i)
            for (uint32_t v = 0; v < 64; ++v) {
                uint64_t s = uint64_t(SBox(i, v)) << (28 - 4 * i);
                t[i][v] = uint32_t(Permute(s, 32, kP, 32));
            }
    }
};
constexpr SpTables kSp;

inline void PermOp(uint32_t& a, uint32_t& b, unsigned n, uint32_t m) {
    uint32_t t = ((a >> n) ^ b) & m;
    b ^= t;
    a ^= t << n;
}

// The initial permutation as a network of bit-group swaps.
inline void InitialPermutation(uint32_t& l, uint32_t& r) {
    PermOp(l, r, 4, 0x0f0f0f0f);
    PermOp(l, r, 16, 0x0000ffff);
    PermOp(r, l, 2, 0x33333333);
    PermOp(r, l, 8, 0x00ff00ff);
    PermOp(l, r, 1, 0x55555555);
}
inline void FinalPermutation(uint32_t& l, uint32_t& r) {
    PermOp(l, r, 1, 0x55555555);
    PermOp(r, l, 8, 0x00ff00ff);
    PermOp(r, l, 2, 0x33333333);
    PermOp(l, r, 16, 0x0000ffff);
    PermOp(l, r, 4, 0x0f0f0f0f);
}

// f(R, K): group i of E(R) is R rotated left by 4i + 5, low six bits. R
// rotated right by 1 holds groups 0, 2, 4, 6 at bits 2-7 of bytes 3, 2, 1, 0;
// rotated right by 5 it holds groups 7, 1, 3, 5 there. Each group is then a
// byte offset into its 64-entry table, shifted but not scaled.
inline uint32_t Rotr(uint32_t x, unsigned n) { return (x >> n) | (x << (32 - n)); }
inline uint32_t Sp(int i, uint32_t offset) {
    uint32_t v;
    std::memcpy(&v, reinterpret_cast<const uint8_t*>(kSp.t[i]) + offset, sizeof v);
    return v;
}
inline uint32_t F(uint32_t r, const uint32_t* k) {
    uint32_t u = Rotr(r, 1) ^ k[0];
    uint32_t t = Rotr(r, 5) ^ k[1];
    return Sp(0, (u >> 24) & 0xfc) ^ Sp(2, (u >> 16) & 0xfc) ^ Sp(4, (u >> 8) & 0xfc) ^
           Sp(6, u & 0xfc) ^ Sp(7, (t >> 24) & 0xfc) ^ Sp(1, (t >> 16) & 0xfc) ^
           Sp(3, (t >> 8) & 0xfc) ^ Sp(5, t & 0xfc);
}

// Sixteen rounds on IP'd halves of N blocks at once (independent chains that
// overlap in the CPU); the halves come back unswapped for FP.
template <int N>
inline void Rounds(const DesKey& key, uint32_t* l, uint32_t* r, bool decrypt) {
    if (!decrypt) {
        for (int i = 0; i < 16; i += 2) {
            for (int b = 0; b < N; ++b) l[b] ^= F(r[b], key.packed[i]);
            for (int b = 0; b < N; ++b) r[b] ^= F(l[b], key.packed[i + 1]);
        }
    } else {
        for (int i = 15; i > 0; i -= 2) {
            for (int b = 0; b < N; ++b) l[b] ^= F(r[b], key.packed[i]);
            for (int b = 0; b < N; ++b) r[b] ^= F(l[b], key.packed[i - 1]);
        }
    }
    for (int b = 0; b < N; ++b) {
        uint32_t t = l[b];
        l[b] = r[b];
        r[b] = t;
    }
}

// Pairs of blocks, then the odd one; body(l, r, n) runs the rounds.
template <typename Body>
inline void EachBlock(const uint8_t* in, uint8_t* out, size_t nblocks, Body body) {
    for (; nblocks >= 2; nblocks -= 2, in += 16, out += 16) {
        uint32_t l[2] = {Load32(in), Load32(in + 8)}, r[2] = {Load32(in + 4), Load32(in + 12)};
        InitialPermutation(l[0], r[0]);
        InitialPermutation(l[1], r[1]);
        body.template operator()<2>(l, r);
        FinalPermutation(l[0], r[0]);
        FinalPermutation(l[1], r[1]);
        Store32(out, l[0]);
        Store32(out + 4, r[0]);
        Store32(out + 8, l[1]);
        Store32(out + 12, r[1]);
    }
    if (nblocks) {
        uint32_t l[1] = {Load32(in)}, r[1] = {Load32(in + 4)};
        InitialPermutation(l[0], r[0]);
        body.template operator()<1>(l, r);
        FinalPermutation(l[0], r[0]);
        Store32(out, l[0]);
        Store32(out + 4, r[0]);
    }
}

}  // namespace

void DesSetKey(DesKey* key, const uint8_t bytes[8]) {
    uint64_t k = 0;
    for (int i = 0; i < 8; ++i) k = (k << 8) | bytes[i];
    uint64_t cd = Permute(k, 64, kPc1, 56);
    uint32_t c = uint32_t(cd >> 28) & 0x0fffffff, d = uint32_t(cd) & 0x0fffffff;
    for (int round = 0; round < 16; ++round) {
        for (int s = 0; s < kShifts[round]; ++s) {
            c = ((c << 1) | (c >> 27)) & 0x0fffffff;
            d = ((d << 1) | (d >> 27)) & 0x0fffffff;
        }
        uint64_t sub = Permute((uint64_t(c) << 28) | d, 56, kPc2, 48);
        for (int g = 0; g < 8; ++g) key->k[round][g] = uint8_t((sub >> (42 - 6 * g)) & 63);
        const uint8_t* k = key->k[round];
        key->packed[round][0] = uint32_t(k[0]) << 26 | uint32_t(k[2]) << 18 | uint32_t(k[4]) << 10 |
                                uint32_t(k[6]) << 2;
        key->packed[round][1] = uint32_t(k[7]) << 26 | uint32_t(k[1]) << 18 | uint32_t(k[3]) << 10 |
                                uint32_t(k[5]) << 2;
    }
}

void DesEncryptBlocks(const DesKey& key, const uint8_t* in, uint8_t* out, size_t nblocks) {
    EachBlock(in, out, nblocks,
              [&]<int N>(uint32_t* l, uint32_t* r) { Rounds<N>(key, l, r, false); });
}
void DesDecryptBlocks(const DesKey& key, const uint8_t* in, uint8_t* out, size_t nblocks) {
    EachBlock(in, out, nblocks,
              [&]<int N>(uint32_t* l, uint32_t* r) { Rounds<N>(key, l, r, true); });
}
// The inner FP/IP pairs cancel, so one IP and one FP frame all 48 rounds.
void Des3EncryptBlocks(const DesKey& k1, const DesKey& k2, const DesKey& k3, const uint8_t* in,
                       uint8_t* out, size_t nblocks) {
    EachBlock(in, out, nblocks, [&]<int N>(uint32_t* l, uint32_t* r) {
        Rounds<N>(k1, l, r, false);
        Rounds<N>(k2, l, r, true);
        Rounds<N>(k3, l, r, false);
    });
}
void Des3DecryptBlocks(const DesKey& k1, const DesKey& k2, const DesKey& k3, const uint8_t* in,
                       uint8_t* out, size_t nblocks) {
    EachBlock(in, out, nblocks, [&]<int N>(uint32_t* l, uint32_t* r) {
        Rounds<N>(k3, l, r, true);
        Rounds<N>(k2, l, r, false);
        Rounds<N>(k1, l, r, true);
    });
}

void DesCryptBlockReference(const DesKey& key, const uint8_t in[8], uint8_t out[8], bool decrypt) {
    uint64_t block = 0;
    for (int i = 0; i < 8; ++i) block = (block << 8) | in[i];
    uint64_t ip = Permute(block, 64, kIp, 64);
    uint32_t l = uint32_t(ip >> 32), r = uint32_t(ip);
    for (int round = 0; round < 16; ++round) {
        const uint8_t* k = key.k[decrypt ? 15 - round : round];
        uint64_t e = Permute(r, 32, kE, 48);
        uint64_t s = 0;
        for (int g = 0; g < 8; ++g)
            s = (s << 4) | SBox(g, uint32_t((e >> (42 - 6 * g)) & 63) ^ k[g]);
        uint32_t f = uint32_t(Permute(s, 32, kP, 32));
        uint32_t t = r;
        r = l ^ f;
        l = t;
    }
    uint64_t pre = (uint64_t(r) << 32) | l;
    uint64_t result = Permute(pre, 64, kFp, 64);
    for (int i = 7; i >= 0; --i, result >>= 8) out[i] = uint8_t(result);
}

}  // namespace corvane::crypto
