#include "crypto/sm3.h"

#include "crypto/endian.h"

#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

#include "crypto/wipe.h"

namespace corvane::crypto {
namespace {

constexpr uint32_t kIv[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                             0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};

inline uint32_t Rotl(uint32_t x, unsigned n) { return (x << (n & 31)) | (x >> ((32 - n) & 31)); }
inline uint32_t P0(uint32_t x) { return x ^ Rotl(x, 9) ^ Rotl(x, 17); }
inline uint32_t P1(uint32_t x) { return x ^ Rotl(x, 15) ^ Rotl(x, 23); }
// T_j rotated left by j, for every round.
struct RoundConstants {
    uint32_t t[64];
    constexpr RoundConstants() : t() {
        for (unsigned j = 0; j < 64; ++j) {
            uint32_t base = j < 16 ? 0x79cc4519u : 0x7a879d8au;
            unsigned n = j % 32;
            t[j] = n ? (base << n) | (base >> (32 - n)) : base;
        }
    }
};
constexpr RoundConstants kT;

}  // namespace

void Sm3CompressReference(uint32_t v[8], const uint8_t* data, size_t nblocks) {
    for (; nblocks; --nblocks, data += kSm3BlockSize) {
        uint32_t w[68], w1[64];
        for (int j = 0; j < 16; ++j) w[j] = Load32(data + 4 * j);
        for (int j = 16; j < 68; ++j)
            w[j] = P1(w[j - 16] ^ w[j - 9] ^ Rotl(w[j - 3], 15)) ^ Rotl(w[j - 13], 7) ^ w[j - 6];
        for (int j = 0; j < 64; ++j) w1[j] = w[j] ^ w[j + 4];
        uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
        for (unsigned j = 0; j < 64; ++j) {
            uint32_t ss1 = Rotl(Rotl(a, 12) + e + kT.t[j], 7);
            uint32_t ss2 = ss1 ^ Rotl(a, 12);
            uint32_t ff = j < 16 ? (a ^ b ^ c) : ((a & b) | (a & c) | (b & c));
            uint32_t gg = j < 16 ? (e ^ f ^ g) : ((e & f) | (~e & g));
            uint32_t tt1 = ff + d + ss2 + w1[j];
            uint32_t tt2 = gg + h + ss1 + w[j];
            d = c;
            c = Rotl(b, 9);
            b = a;
            a = tt1;
            h = g;
            g = Rotl(f, 19);
            f = e;
            e = P0(tt2);
        }
        v[0] ^= a;
        v[1] ^= b;
        v[2] ^= c;
        v[3] ^= d;
        v[4] ^= e;
        v[5] ^= f;
        v[6] ^= g;
        v[7] ^= h;
    }
}

namespace {

// Plain fast path: a 16-word rolling message schedule and rounds unrolled in
// pairs of eight so the register roles rotate instead of moving.
#define SM3_EXPAND(j)                                                               \
    (w[(j)&15] = P1(w[(j)&15] ^ w[((j) + 7) & 15] ^ Rotl(w[((j) + 13) & 15], 15)) ^ \
                 Rotl(w[((j) + 3) & 15], 7) ^ w[((j) + 10) & 15])
#define SM3_ROUND(j, A, B, C, D, E, F, G, H, FF, GG, WJ, WJ4) \
    do {                                                      \
        uint32_t a12 = Rotl(A, 12);                           \
        uint32_t ss1 = Rotl(a12 + E + kT.t[j], 7);            \
        uint32_t ss2 = ss1 ^ a12;                             \
        uint32_t wj = (WJ);                                   \
        D += FF(A, B, C) + ss2 + (wj ^ (WJ4));                \
        H += GG(E, F, G) + ss1 + wj;                          \
        B = Rotl(B, 9);                                       \
        F = Rotl(F, 19);                                      \
        H = P0(H);                                            \
    } while (0)
#define FF0(x, y, z) ((x) ^ (y) ^ (z))
#define GG0(x, y, z) ((x) ^ (y) ^ (z))
#define FF1(x, y, z) (((x) & (y)) | (((x) | (y)) & (z)))
#define GG1(x, y, z) ((((y) ^ (z)) & (x)) ^ (z))

void Sm3CompressUnrolled(uint32_t v[8], const uint8_t* data, size_t nblocks) {
    for (; nblocks; --nblocks, data += kSm3BlockSize) {
        uint32_t w[16];
        for (int j = 0; j < 16; ++j) w[j] = Load32(data + 4 * j);
        uint32_t a = v[0], b = v[1], c = v[2], d = v[3], e = v[4], f = v[5], g = v[6], h = v[7];
        // Round j needs W[j] and W[j+4]; W[j+4] for j >= 12 is expanded on
        // the way, which overwrites W[j-12] (no longer needed).
#define R8(j0, FF, GG)                                                               \
    SM3_ROUND(j0 + 0, a, b, c, d, e, f, g, h, FF, GG, w[(j0 + 0) & 15], X(j0 + 4));  \
    SM3_ROUND(j0 + 1, d, a, b, c, h, e, f, g, FF, GG, w[(j0 + 1) & 15], X(j0 + 5));  \
    SM3_ROUND(j0 + 2, c, d, a, b, g, h, e, f, FF, GG, w[(j0 + 2) & 15], X(j0 + 6));  \
    SM3_ROUND(j0 + 3, b, c, d, a, f, g, h, e, FF, GG, w[(j0 + 3) & 15], X(j0 + 7));  \
    SM3_ROUND(j0 + 4, a, b, c, d, e, f, g, h, FF, GG, w[(j0 + 4) & 15], X(j0 + 8));  \
    SM3_ROUND(j0 + 5, d, a, b, c, h, e, f, g, FF, GG, w[(j0 + 5) & 15], X(j0 + 9));  \
    SM3_ROUND(j0 + 6, c, d, a, b, g, h, e, f, FF, GG, w[(j0 + 6) & 15], X(j0 + 10)); \
    SM3_ROUND(j0 + 7, b, c, d, a, f, g, h, e, FF, GG, w[(j0 + 7) & 15], X(j0 + 11));
        // X(k): W[k], expanding it when k >= 16 (each k expanded exactly once).
#define X(k) ((k) >= 16 ? SM3_EXPAND(k) : w[(k)])
        R8(0, FF0, GG0);
        R8(8, FF0, GG0);
        R8(16, FF1, GG1);
        R8(24, FF1, GG1);
        R8(32, FF1, GG1);
        R8(40, FF1, GG1);
        R8(48, FF1, GG1);
        R8(56, FF1, GG1);
#undef X
#undef R8
        v[0] ^= a;
        v[1] ^= b;
        v[2] ^= c;
        v[3] ^= d;
        v[4] ^= e;
        v[5] ^= f;
        v[6] ^= g;
        v[7] ^= h;
    }
}

#if defined(__x86_64__) || defined(__i386__)
#define CORVANE_SM3_AVX2 1
#define SM3_TARGET __attribute__((target("avx2,bmi,bmi2")))

// The compiler may not re-associate across this: the rounds below keep the
// order of their additions and xors as written, whatever the optimiser does.
#define SM3_OPAQUE(x) __asm__("" : "+r"(x))

SM3_TARGET inline __m128i Rotl4(__m128i x, int n) {
    return _mm_xor_si128(_mm_slli_epi32(x, n), _mm_srli_epi32(x, 32 - n));
}
SM3_TARGET inline __m128i P1x4(__m128i x) {
    return _mm_xor_si128(x, _mm_xor_si128(Rotl4(x, 15), Rotl4(x, 23)));
}
// Four words of the message expansion, W[j..j+3], from the four groups
// before it (g0 = W[j-16..j-13] ... g3 = W[j-4..j-1]). Each group waits on
// the one before, so what depends on g3 is kept short: P1 is linear, so
// W[j+i] = P1(U) ^ r7(W[j+i-13]) ^ W[j+i-6] ^ R(W[j+i-3]) with
// R = r6 ^ r15 ^ r30 (= P1 after r15), U = W[j+i-16] ^ W[j+i-9]. Lane 3
// needs W[j] of this group: R(W[j]) is R of its early part plus
// R(R(W[j-3])) = r12 ^ r28 ^ r30 of W[j-3].
SM3_TARGET inline __m128i Expand4(__m128i g0, __m128i g1, __m128i g2, __m128i g3) {
    // From groups k-4 to k-2 only.
    const __m128i u = _mm_xor_si128(g0, _mm_alignr_epi8(g2, g1, 12));
    __m128i base = _mm_xor_si128(P1x4(u), Rotl4(_mm_alignr_epi8(g1, g0, 12), 7));
    // Lane 0's early part (W[j-6] = lane 2 of g2 included) moved to lane 3.
    const __m128i early0 = _mm_slli_si128(_mm_xor_si128(base, _mm_srli_si128(g2, 8)), 12);
    base = _mm_xor_si128(
        base, _mm_xor_si128(Rotl4(early0, 6), _mm_xor_si128(Rotl4(early0, 15), Rotl4(early0, 30))));
    // From group k-1: W[j-6..j-3], and W[j-3..j-1] with W[j-3] again in lane 3.
    const __m128i w6 = _mm_alignr_epi8(g3, g2, 8);
    const __m128i z = _mm_shuffle_epi32(g3, _MM_SHUFFLE(1, 3, 2, 1));
    const __m128i n1 = _mm_setr_epi32(6, 6, 6, 12), m1 = _mm_setr_epi32(26, 26, 26, 20);
    const __m128i n2 = _mm_setr_epi32(15, 15, 15, 28), m2 = _mm_setr_epi32(17, 17, 17, 4);
    const __m128i r1 = _mm_xor_si128(_mm_sllv_epi32(z, n1), _mm_srlv_epi32(z, m1));
    const __m128i r2 = _mm_xor_si128(_mm_sllv_epi32(z, n2), _mm_srlv_epi32(z, m2));
    const __m128i r3 = Rotl4(z, 30);
    return _mm_xor_si128(_mm_xor_si128(_mm_xor_si128(base, w6), r1), _mm_xor_si128(r2, r3));
}

// One round: every path from one round's SS1 to the next is six operations
// (the add of E and the rotation after P0's two xors; the xor and add of A'
// and its rotation and two adds), so the additions go in the order that
// keeps them so. The boolean function of rounds 16-63 is taken from P0's
// two halves p and q (E = p ^ q) instead of E itself, a step earlier.
#define SM3_FAST_FF0(a, b, c) ((a) ^ (b) ^ (c))
#define SM3_FAST_FF1(a, b, c) (((a) & (b)) | (((a) | (b)) & (c)))
#define SM3_FAST_GG0(E, fg, G) ((E) ^ (fg))
#define SM3_FAST_GG1(E, fg, G)       \
    ({                               \
        uint32_t u = ((fg)&q) ^ (G); \
        SM3_OPAQUE(u);               \
        ((fg)&p) ^ u;                \
    })
#define SM3_FAST_ROUND(j, A, B, C, D, E, F, G, H, FF, GG) \
    do {                                                  \
        const uint32_t a12 = Rotl(A, 12);                 \
        uint32_t k = a12 + kT.t[j];                       \
        SM3_OPAQUE(k);                                    \
        const uint32_t ss1 = Rotl(k + E, 7);              \
        const uint32_t fg = F ^ G;                        \
        uint32_t hh = H + w[j] + GG(E, fg, G);            \
        SM3_OPAQUE(hh);                                   \
        uint32_t dd = D + w1[j] + FF(A, B, C);            \
        SM3_OPAQUE(dd);                                   \
        D = dd + (ss1 ^ a12);                             \
        const uint32_t x = hh + ss1;                      \
        q = Rotl(x, 17);                                  \
        p = x ^ Rotl(x, 9);                               \
        H = p ^ q;                                        \
        B = Rotl(B, 9);                                   \
        F = Rotl(F, 19);                                  \
    } while (0)

// The schedule in 128-bit registers, three groups ahead of the rounds that
// read it from the stack; the rounds in general registers with RORX; the
// chaining value in registers from block to block.
SM3_TARGET void Sm3CompressAvx2(uint32_t v[8], const uint8_t* data, size_t nblocks) {
    const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    alignas(16) uint32_t w[68];
    alignas(16) uint32_t w1[64];
    uint32_t v0 = v[0], v1 = v[1], v2 = v[2], v3 = v[3], v4 = v[4], v5 = v[5], v6 = v[6], v7 = v[7];
    for (; nblocks; --nblocks, data += kSm3BlockSize) {
        // Groups 0-16 used; the tail keeps the unrolled steps' dead branches in bounds.
        __m128i g[20];
        for (int k = 0; k < 4; ++k) {
            g[k] = _mm_shuffle_epi8(
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(data + 16 * k)), bswap);
            _mm_store_si128(reinterpret_cast<__m128i*>(w + 4 * k), g[k]);
        }
        for (int k = 0; k < 3; ++k)
            _mm_store_si128(reinterpret_cast<__m128i*>(w1 + 4 * k), _mm_xor_si128(g[k], g[k + 1]));
        uint32_t a = v0, b = v1, c = v2, d = v3, e = v4, f = v5, g4 = v6, h = v7;
        uint32_t p = e, q = 0;
// Group k of the schedule (and W' of group k-1), expanded three groups
// ahead of the rounds that read it; the barrier makes the rounds load the
// words instead of extracting lanes.
#define SM3_EXPAND4(k)                                                  \
    if ((k) >= 4 && (k) <= 16) {                                        \
        g[k] = Expand4(g[(k)-4], g[(k)-3], g[(k)-2], g[(k)-1]);         \
        _mm_store_si128(reinterpret_cast<__m128i*>(w + 4 * (k)), g[k]); \
        _mm_store_si128(reinterpret_cast<__m128i*>(w1 + 4 * ((k)-1)),   \
                        _mm_xor_si128(g[(k)-1], g[k]));                 \
        __asm__ volatile("" : : "r"(w), "r"(w1) : "memory");            \
    }
#define SM3_FAST_M4(j, FF, GG)                              \
    SM3_EXPAND4((j) / 4 + 4)                                \
    SM3_FAST_ROUND(j + 0, a, b, c, d, e, f, g4, h, FF, GG); \
    SM3_FAST_ROUND(j + 1, d, a, b, c, h, e, f, g4, FF, GG); \
    SM3_FAST_ROUND(j + 2, c, d, a, b, g4, h, e, f, FF, GG); \
    SM3_FAST_ROUND(j + 3, b, c, d, a, f, g4, h, e, FF, GG)
        SM3_FAST_M4(0, SM3_FAST_FF0, SM3_FAST_GG0);
        SM3_FAST_M4(4, SM3_FAST_FF0, SM3_FAST_GG0);
        SM3_FAST_M4(8, SM3_FAST_FF0, SM3_FAST_GG0);
        SM3_FAST_M4(12, SM3_FAST_FF0, SM3_FAST_GG0);
        SM3_FAST_M4(16, SM3_FAST_FF1, SM3_FAST_GG1);
        SM3_FAST_M4(20, SM3_FAST_FF1, SM3_FAST_GG1);
        SM3_FAST_M4(24, SM3_FAST_FF1, SM3_FAST_GG1);
        SM3_FAST_M4(28, SM3_FAST_FF1, SM3_FAST_GG1);
        SM3_FAST_M4(32, SM3_FAST_FF1, SM3_FAST_GG1);
        SM3_FAST_M4(36, SM3_FAST_FF1, SM3_FAST_GG1);
        SM3_FAST_M4(40, SM3_FAST_FF1, SM3_FAST_GG1);
        SM3_FAST_M4(44, SM3_FAST_FF1, SM3_FAST_GG1);
        SM3_FAST_M4(48, SM3_FAST_FF1, SM3_FAST_GG1);
        SM3_FAST_M4(52, SM3_FAST_FF1, SM3_FAST_GG1);
        SM3_FAST_M4(56, SM3_FAST_FF1, SM3_FAST_GG1);
        SM3_FAST_M4(60, SM3_FAST_FF1, SM3_FAST_GG1);
#undef SM3_FAST_M4
#undef SM3_EXPAND4
        v0 ^= a;
        v1 ^= b;
        v2 ^= c;
        v3 ^= d;
        v4 ^= e;
        v5 ^= f;
        v6 ^= g4;
        v7 ^= h;
    }
    v[0] = v0;
    v[1] = v1;
    v[2] = v2;
    v[3] = v3;
    v[4] = v4;
    v[5] = v5;
    v[6] = v6;
    v[7] = v7;
    // Inline: a call to a cleansing routine costs a quarter of a block here.
    Wipe(w, sizeof w);
    Wipe(w1, sizeof w1);
}
#undef SM3_FAST_ROUND
#undef SM3_FAST_GG1
#undef SM3_FAST_GG0
#undef SM3_FAST_FF1
#undef SM3_FAST_FF0

bool CpuHasAvx2Bmi2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("bmi") &&
               __builtin_cpu_supports("bmi2");
    }();
    return has;
}
#endif

}  // namespace

bool Sm3CoreAvailable(Sm3Core core) {
    switch (core) {
        case Sm3Core::Unrolled:
            return true;
        case Sm3Core::Avx2:
#ifdef CORVANE_SM3_AVX2
            return CpuHasAvx2Bmi2();
#else
            return false;
#endif
    }
    return false;
}

void Sm3CompressOn(Sm3Core core, uint32_t v[8], const uint8_t* data, size_t nblocks) {
#ifdef CORVANE_SM3_AVX2
    if (core == Sm3Core::Avx2) {
        Sm3CompressAvx2(v, data, nblocks);
        return;
    }
#endif
    (void)core;
    Sm3CompressUnrolled(v, data, nblocks);
}

void Sm3Compress(uint32_t v[8], const uint8_t* data, size_t nblocks) {
#ifdef CORVANE_SM3_AVX2
    if (CpuHasAvx2Bmi2()) {
        Sm3CompressAvx2(v, data, nblocks);
        return;
    }
#endif
    Sm3CompressUnrolled(v, data, nblocks);
}

void Sm3Init(Sm3State* s) {
    std::memcpy(s->v, kIv, sizeof kIv);
    s->blocks = 0;
    s->fill = 0;
    std::memset(s->buffer, 0, sizeof s->buffer);
}

void Sm3Update(Sm3State* s, const uint8_t* data, size_t length) {
    if (s->fill) {
        size_t take = kSm3BlockSize - s->fill;
        if (length < take) {
            std::memcpy(s->buffer + s->fill, data, length);
            s->fill += uint32_t(length);
            return;
        }
        std::memcpy(s->buffer + s->fill, data, take);
        Sm3Compress(s->v, s->buffer, 1);
        ++s->blocks;
        data += take;
        length -= take;
        s->fill = 0;
    }
    size_t n = length / kSm3BlockSize;
    if (n) {
        Sm3Compress(s->v, data, n);
        s->blocks += n;
        data += n * kSm3BlockSize;
        length -= n * kSm3BlockSize;
    }
    if (length) {
        std::memcpy(s->buffer, data, length);
        s->fill = uint32_t(length);
    }
}

void Sm3Final(Sm3State* s, uint8_t* digest) {
    uint64_t bits = (s->blocks * kSm3BlockSize + s->fill) * 8;
    size_t n = s->fill;
    s->buffer[n++] = 0x80;
    if (n > 56) {
        std::memset(s->buffer + n, 0, kSm3BlockSize - n);
        Sm3Compress(s->v, s->buffer, 1);
        n = 0;
    }
    std::memset(s->buffer + n, 0, 56 - n);
    Store32(s->buffer + 56, uint32_t(bits >> 32));
    Store32(s->buffer + 60, uint32_t(bits));
    Sm3Compress(s->v, s->buffer, 1);
    for (int i = 0; i < 8; ++i) Store32(digest + 4 * i, s->v[i]);
    Wipe(s->buffer, sizeof s->buffer);
}

void Sm3Digest(const uint8_t* data, size_t length, uint8_t* digest) {
    Sm3State s;
    Sm3Init(&s);
    Sm3Update(&s, data, length);
    Sm3Final(&s, digest);
    Wipe(&s, sizeof s);
}

}  // namespace corvane::crypto
