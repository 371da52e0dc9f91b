#include "crypto/keccak.h"

#include <cstddef>
#include <cstring>

#include "crypto/wipe.h"

namespace corvane::crypto {
namespace {

constexpr uint64_t kRc[24] = {
    0x0000000000000001ull, 0x0000000000008082ull, 0x800000000000808aull, 0x8000000080008000ull,
    0x000000000000808bull, 0x0000000080000001ull, 0x8000000080008081ull, 0x8000000000008009ull,
    0x000000000000008aull, 0x0000000000000088ull, 0x0000000080008009ull, 0x000000008000000aull,
    0x000000008000808bull, 0x800000000000008bull, 0x8000000000008089ull, 0x8000000000008003ull,
    0x8000000000008002ull, 0x8000000000000080ull, 0x000000000000800aull, 0x800000008000000aull,
    0x8000000080008081ull, 0x8000000000008080ull, 0x0000000080000001ull, 0x8000000080008008ull};

// Rotation offsets r[x + 5y].
constexpr unsigned kRho[25] = {0,  1,  62, 28, 27, 36, 44, 6,  55, 20, 3,  10, 43,
                               25, 39, 41, 45, 15, 21, 8,  18, 2,  61, 56, 14};

inline uint64_t Rotl(uint64_t x, unsigned n) { return n ? (x << n) | (x >> (64 - n)) : x; }

inline uint64_t Load64(const uint8_t* p) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
#else
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | p[i];
    return v;
#endif
}

void Absorb(uint64_t lanes[25], const uint8_t* block, uint32_t rate) {
    for (uint32_t i = 0; i < rate / 8; ++i) lanes[i] ^= Load64(block + 8 * i);
    KeccakF1600(lanes);
}

}  // namespace

void KeccakF1600Reference(uint64_t a[25]) {
    for (int round = 0; round < 24; ++round) {
        uint64_t c[5], d[5], b[25];
        for (int x = 0; x < 5; ++x) c[x] = a[x] ^ a[x + 5] ^ a[x + 10] ^ a[x + 15] ^ a[x + 20];
        for (int x = 0; x < 5; ++x) d[x] = c[(x + 4) % 5] ^ Rotl(c[(x + 1) % 5], 1);
        for (int i = 0; i < 25; ++i) a[i] ^= d[i % 5];
        // rho and pi: B[y, 2x + 3y] = rot(A[x, y], r[x, y])
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y)
                b[y + 5 * ((2 * x + 3 * y) % 5)] = Rotl(a[x + 5 * y], kRho[x + 5 * y]);
        for (int x = 0; x < 5; ++x)
            for (int y = 0; y < 5; ++y)
                a[x + 5 * y] = b[x + 5 * y] ^ (~b[(x + 1) % 5 + 5 * y] & b[(x + 2) % 5 + 5 * y]);
        a[0] ^= kRc[round];
    }
}

namespace {

// Fast path: the same steps with every index constant and two rounds per
// iteration, the second writing back into the first's lanes. Six lanes are
// kept complemented inside the permutation (lane complementing), which turns
// most of chi's and-not operations into plain and/or.
#define KECCAK_ROUND(A, E, rc)                                                        \
    do {                                                                              \
        uint64_t c0 = A##_0 ^ A##_5 ^ A##_10 ^ A##_15 ^ A##_20;                       \
        uint64_t c1 = A##_1 ^ A##_6 ^ A##_11 ^ A##_16 ^ A##_21;                       \
        uint64_t c2 = A##_2 ^ A##_7 ^ A##_12 ^ A##_17 ^ A##_22;                       \
        uint64_t c3 = A##_3 ^ A##_8 ^ A##_13 ^ A##_18 ^ A##_23;                       \
        uint64_t c4 = A##_4 ^ A##_9 ^ A##_14 ^ A##_19 ^ A##_24;                       \
        uint64_t d0 = c4 ^ Rotl(c1, 1), d1 = c0 ^ Rotl(c2, 1), d2 = c1 ^ Rotl(c3, 1); \
        uint64_t d3 = c2 ^ Rotl(c4, 1), d4 = c3 ^ Rotl(c0, 1);                        \
        uint64_t b0, b1, b2, b3, b4;                                                  \
        b0 = A##_0 ^ d0;                                                              \
        b1 = Rotl(A##_6 ^ d1, 44);                                                    \
        b2 = Rotl(A##_12 ^ d2, 43);                                                   \
        b3 = Rotl(A##_18 ^ d3, 21);                                                   \
        b4 = Rotl(A##_24 ^ d4, 14);                                                   \
        E##_0 = b0 ^ (b1 | b2) ^ (rc);                                                \
        E##_1 = b1 ^ (~b2 | b3);                                                      \
        E##_2 = b2 ^ (b3 & b4);                                                       \
        E##_3 = b3 ^ (b4 | b0);                                                       \
        E##_4 = b4 ^ (b0 & b1);                                                       \
        b0 = Rotl(A##_3 ^ d3, 28);                                                    \
        b1 = Rotl(A##_9 ^ d4, 20);                                                    \
        b2 = Rotl(A##_10 ^ d0, 3);                                                    \
        b3 = Rotl(A##_16 ^ d1, 45);                                                   \
        b4 = Rotl(A##_22 ^ d2, 61);                                                   \
        E##_5 = b0 ^ (b1 | b2);                                                       \
        E##_6 = b1 ^ (b2 & b3);                                                       \
        E##_7 = b2 ^ (b3 | ~b4);                                                      \
        E##_8 = b3 ^ (b4 | b0);                                                       \
        E##_9 = b4 ^ (b0 & b1);                                                       \
        b0 = Rotl(A##_1 ^ d1, 1);                                                     \
        b1 = Rotl(A##_7 ^ d2, 6);                                                     \
        b2 = Rotl(A##_13 ^ d3, 25);                                                   \
        b3 = Rotl(A##_19 ^ d4, 8);                                                    \
        b4 = Rotl(A##_20 ^ d0, 18);                                                   \
        E##_10 = b0 ^ (b1 | b2);                                                      \
        E##_11 = b1 ^ (b2 & b3);                                                      \
        E##_12 = b2 ^ (~b3 & b4);                                                     \
        E##_13 = ~b3 ^ (b4 | b0);                                                     \
        E##_14 = b4 ^ (b0 & b1);                                                      \
        b0 = Rotl(A##_4 ^ d4, 27);                                                    \
        b1 = Rotl(A##_5 ^ d0, 36);                                                    \
        b2 = Rotl(A##_11 ^ d1, 10);                                                   \
        b3 = Rotl(A##_17 ^ d2, 15);                                                   \
        b4 = Rotl(A##_23 ^ d3, 56);                                                   \
        E##_15 = b0 ^ (b1 & b2);                                                      \
        E##_16 = b1 ^ (b2 | b3);                                                      \
        E##_17 = b2 ^ (~b3 | b4);                                                     \
        E##_18 = ~b3 ^ (b4 & b0);                                                     \
        E##_19 = b4 ^ (b0 | b1);                                                      \
        b0 = Rotl(A##_2 ^ d2, 62);                                                    \
        b1 = Rotl(A##_8 ^ d3, 55);                                                    \
        b2 = Rotl(A##_14 ^ d4, 39);                                                   \
        b3 = Rotl(A##_15 ^ d0, 41);                                                   \
        b4 = Rotl(A##_21 ^ d1, 2);                                                    \
        E##_20 = b0 ^ (~b1 & b2);                                                     \
        E##_21 = ~b1 ^ (b2 | b3);                                                     \
        E##_22 = b2 ^ (b3 & b4);                                                      \
        E##_23 = b3 ^ (b4 | b0);                                                      \
        E##_24 = b4 ^ (b0 & b1);                                                      \
    } while (0)

void KeccakF1600Complemented(uint64_t lanes[25]) {
// clang-format off
#define KECCAK_LANES(X) \
    X(0)  X(1)  X(2)  X(3)  X(4)  X(5)  X(6)  X(7)  X(8)  X(9)  X(10) X(11) X(12) \
    X(13) X(14) X(15) X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24)
// clang-format on
#define KECCAK_LOAD(i) uint64_t a_##i = lanes[i], e_##i;
    KECCAK_LANES(KECCAK_LOAD)
    a_1 = ~a_1, a_2 = ~a_2, a_8 = ~a_8, a_12 = ~a_12, a_17 = ~a_17, a_20 = ~a_20;
    for (int round = 0; round < 24; round += 2) {
        KECCAK_ROUND(a, e, kRc[round]);
        KECCAK_ROUND(e, a, kRc[round + 1]);
    }
    a_1 = ~a_1, a_2 = ~a_2, a_8 = ~a_8, a_12 = ~a_12, a_17 = ~a_17, a_20 = ~a_20;
#define KECCAK_STORE(i) lanes[i] = a_##i;
    KECCAK_LANES(KECCAK_STORE)
    (void)e_0;
#undef KECCAK_LOAD
#undef KECCAK_STORE
#undef KECCAK_LANES
}

#if defined(__x86_64__) || defined(__i386__)
#define CORVANE_KECCAK_BMI 1
// The same permutation for CPUs with BMI1/BMI2: chi straight from the
// standard through ANDN (no lanes complemented), rotations by RORX, and the
// next round's column parities gathered while chi writes its lanes, so theta
// does not read all 25 lanes again.
#define KECCAK_ROUND_ANDN(A, E, rc)                                                   \
    do {                                                                              \
        uint64_t d0 = c4 ^ Rotl(c1, 1), d1 = c0 ^ Rotl(c2, 1), d2 = c1 ^ Rotl(c3, 1); \
        uint64_t d3 = c2 ^ Rotl(c4, 1), d4 = c3 ^ Rotl(c0, 1);                        \
        uint64_t b0, b1, b2, b3, b4;                                                  \
        b0 = A##_0 ^ d0;                                                              \
        b1 = Rotl(A##_6 ^ d1, 44);                                                    \
        b2 = Rotl(A##_12 ^ d2, 43);                                                   \
        b3 = Rotl(A##_18 ^ d3, 21);                                                   \
        b4 = Rotl(A##_24 ^ d4, 14);                                                   \
        E##_0 = b0 ^ (~b1 & b2) ^ (rc);                                               \
        c0 = E##_0;                                                                   \
        E##_1 = b1 ^ (~b2 & b3);                                                      \
        c1 = E##_1;                                                                   \
        E##_2 = b2 ^ (~b3 & b4);                                                      \
        c2 = E##_2;                                                                   \
        E##_3 = b3 ^ (~b4 & b0);                                                      \
        c3 = E##_3;                                                                   \
        E##_4 = b4 ^ (~b0 & b1);                                                      \
        c4 = E##_4;                                                                   \
        b0 = Rotl(A##_3 ^ d3, 28);                                                    \
        b1 = Rotl(A##_9 ^ d4, 20);                                                    \
        b2 = Rotl(A##_10 ^ d0, 3);                                                    \
        b3 = Rotl(A##_16 ^ d1, 45);                                                   \
        b4 = Rotl(A##_22 ^ d2, 61);                                                   \
        E##_5 = b0 ^ (~b1 & b2);                                                      \
        c0 ^= E##_5;                                                                  \
        E##_6 = b1 ^ (~b2 & b3);                                                      \
        c1 ^= E##_6;                                                                  \
        E##_7 = b2 ^ (~b3 & b4);                                                      \
        c2 ^= E##_7;                                                                  \
        E##_8 = b3 ^ (~b4 & b0);                                                      \
        c3 ^= E##_8;                                                                  \
        E##_9 = b4 ^ (~b0 & b1);                                                      \
        c4 ^= E##_9;                                                                  \
        b0 = Rotl(A##_1 ^ d1, 1);                                                     \
        b1 = Rotl(A##_7 ^ d2, 6);                                                     \
        b2 = Rotl(A##_13 ^ d3, 25);                                                   \
        b3 = Rotl(A##_19 ^ d4, 8);                                                    \
        b4 = Rotl(A##_20 ^ d0, 18);                                                   \
        E##_10 = b0 ^ (~b1 & b2);                                                     \
        c0 ^= E##_10;                                                                 \
        E##_11 = b1 ^ (~b2 & b3);                                                     \
        c1 ^= E##_11;                                                                 \
        E##_12 = b2 ^ (~b3 & b4);                                                     \
        c2 ^= E##_12;                                                                 \
        E##_13 = b3 ^ (~b4 & b0);                                                     \
        c3 ^= E##_13;                                                                 \
        E##_14 = b4 ^ (~b0 & b1);                                                     \
        c4 ^= E##_14;                                                                 \
        b0 = Rotl(A##_4 ^ d4, 27);                                                    \
        b1 = Rotl(A##_5 ^ d0, 36);                                                    \
        b2 = Rotl(A##_11 ^ d1, 10);                                                   \
        b3 = Rotl(A##_17 ^ d2, 15);                                                   \
        b4 = Rotl(A##_23 ^ d3, 56);                                                   \
        E##_15 = b0 ^ (~b1 & b2);                                                     \
        c0 ^= E##_15;                                                                 \
        E##_16 = b1 ^ (~b2 & b3);                                                     \
        c1 ^= E##_16;                                                                 \
        E##_17 = b2 ^ (~b3 & b4);                                                     \
        c2 ^= E##_17;                                                                 \
        E##_18 = b3 ^ (~b4 & b0);                                                     \
        c3 ^= E##_18;                                                                 \
        E##_19 = b4 ^ (~b0 & b1);                                                     \
        c4 ^= E##_19;                                                                 \
        b0 = Rotl(A##_2 ^ d2, 62);                                                    \
        b1 = Rotl(A##_8 ^ d3, 55);                                                    \
        b2 = Rotl(A##_14 ^ d4, 39);                                                   \
        b3 = Rotl(A##_15 ^ d0, 41);                                                   \
        b4 = Rotl(A##_21 ^ d1, 2);                                                    \
        E##_20 = b0 ^ (~b1 & b2);                                                     \
        c0 ^= E##_20;                                                                 \
        E##_21 = b1 ^ (~b2 & b3);                                                     \
        c1 ^= E##_21;                                                                 \
        E##_22 = b2 ^ (~b3 & b4);                                                     \
        c2 ^= E##_22;                                                                 \
        E##_23 = b3 ^ (~b4 & b0);                                                     \
        c3 ^= E##_23;                                                                 \
        E##_24 = b4 ^ (~b0 & b1);                                                     \
        c4 ^= E##_24;                                                                 \
    } while (0)

__attribute__((target("bmi,bmi2"))) void KeccakF1600Bmi(uint64_t lanes[25]) {
// clang-format off
#define KECCAK_LANES(X) \
    X(0)  X(1)  X(2)  X(3)  X(4)  X(5)  X(6)  X(7)  X(8)  X(9)  X(10) X(11) X(12) \
    X(13) X(14) X(15) X(16) X(17) X(18) X(19) X(20) X(21) X(22) X(23) X(24)
// clang-format on
#define KECCAK_LOAD(i) uint64_t a_##i = lanes[i], e_##i;
    KECCAK_LANES(KECCAK_LOAD)
    uint64_t c0 = a_0 ^ a_5 ^ a_10 ^ a_15 ^ a_20, c1 = a_1 ^ a_6 ^ a_11 ^ a_16 ^ a_21;
    uint64_t c2 = a_2 ^ a_7 ^ a_12 ^ a_17 ^ a_22, c3 = a_3 ^ a_8 ^ a_13 ^ a_18 ^ a_23;
    uint64_t c4 = a_4 ^ a_9 ^ a_14 ^ a_19 ^ a_24;
    for (int round = 0; round < 24; round += 2) {
        KECCAK_ROUND_ANDN(a, e, kRc[round]);
        KECCAK_ROUND_ANDN(e, a, kRc[round + 1]);
    }
#define KECCAK_STORE(i) lanes[i] = a_##i;
    KECCAK_LANES(KECCAK_STORE)
    (void)e_0;
#undef KECCAK_LOAD
#undef KECCAK_STORE
#undef KECCAK_LANES
}

bool CpuHasBmi() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("bmi") && __builtin_cpu_supports("bmi2");
    }();
    return has;
}
#endif

}  // namespace

bool KeccakCoreAvailable(KeccakCore core) {
    switch (core) {
        case KeccakCore::Complemented:
            return true;
        case KeccakCore::Bmi:
#ifdef CORVANE_KECCAK_BMI
            return CpuHasBmi();
#else
            return false;
#endif
    }
    return false;
}

void KeccakF1600On(KeccakCore core, uint64_t lanes[25]) {
#ifdef CORVANE_KECCAK_BMI
    if (core == KeccakCore::Bmi) {
        KeccakF1600Bmi(lanes);
        return;
    }
#endif
    (void)core;
    KeccakF1600Complemented(lanes);
}

void KeccakF1600(uint64_t lanes[25]) {
#ifdef CORVANE_KECCAK_BMI
    if (CpuHasBmi()) {
        KeccakF1600Bmi(lanes);
        return;
    }
#endif
    KeccakF1600Complemented(lanes);
}

void KeccakInit(KeccakState* s, uint32_t digestLength, uint8_t pad) {
    // The block buffer is written before it is read; only the rest needs zeros.
    std::memset(s, 0, offsetof(KeccakState, buffer));
    s->digestLength = digestLength;
    s->rate =
        2 * digestLength < kKeccakStateBytes ? uint32_t(kKeccakStateBytes - 2 * digestLength) : 0;
    s->pad = pad;
}

void KeccakUpdate(KeccakState* s, const uint8_t* data, size_t length) {
    uint64_t add = uint64_t(length) << 3;
    s->bits[0] += add;
    if (s->bits[0] < add) ++s->bits[1];
    s->bits[1] += uint64_t(length) >> 61;
    const uint32_t rate = s->rate;
    if (s->fill) {
        size_t take = rate - s->fill;
        if (length < take) {
            std::memcpy(s->buffer + s->fill, data, length);
            s->fill += uint32_t(length);
            return;
        }
        std::memcpy(s->buffer + s->fill, data, take);
        Absorb(s->lanes, s->buffer, rate);
        data += take;
        length -= take;
        s->fill = 0;
    }
    for (; length >= rate; data += rate, length -= rate) Absorb(s->lanes, data, rate);
    if (length) {
        std::memcpy(s->buffer, data, length);
        s->fill = uint32_t(length);
    }
}

void KeccakFinal(KeccakState* s, uint8_t* digest) {
    const uint32_t rate = s->rate;
    std::memset(s->buffer + s->fill, 0, rate - s->fill);
    s->buffer[s->fill] = s->pad;
    s->buffer[rate - 1] |= 0x80;
    Absorb(s->lanes, s->buffer, rate);
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    if (s->digestLength <= rate) {
        // One squeeze; the lanes are already in output byte order.
        std::memcpy(digest, s->lanes, s->digestLength);
        Wipe(s->buffer, sizeof s->buffer);
        return;
    }
#endif
    for (uint32_t out = 0; out < s->digestLength;) {
        for (uint32_t i = 0; i < rate && out < s->digestLength; ++i, ++out)
            digest[out] = uint8_t(s->lanes[i / 8] >> (8 * (i % 8)));
        if (out < s->digestLength) KeccakF1600(s->lanes);
    }
    Wipe(s->buffer, sizeof s->buffer);
}

void KeccakDigest(uint32_t digestLength, uint8_t pad, const uint8_t* data, size_t length,
                  uint8_t* digest) {
    KeccakState s;
    KeccakInit(&s, digestLength, pad);
    KeccakUpdate(&s, data, length);
    KeccakFinal(&s, digest);
    Wipe(&s, sizeof s);
}

}  // namespace corvane::crypto
