/*
 * Encrypts and decrypts whole 16-byte blocks with SM4, singly, in bulk or chained in CBC mode.
 * Sm4SetKey has to fill the key first, and its decrypt flag alone sets the direction, since the
 * rounds are the same both ways and just take the round keys in reverse. Bulk calls choose a core
 * by block count and CPU: byte tables, four-block AES-NI groups or eight-block AVX2 groups, with
 * leftovers passed down from AVX2 to AES-NI. CBC decryption sends chunks through that bulk path,
 * while CBC encryption runs its own table loop because each block needs the ciphertext before it.
 * The CBC calls leave the last ciphertext block in iv, so a message can be split over several
 * calls.
 */
#include "crypto/sm4.h"

#include "crypto/endian.h"

#include <cstring>

#include <openssl/crypto.h>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#endif

namespace corvane::crypto {
namespace {

// Indexed by the whole byte, sixteen entries to a row, so the high nibble picks the row:
// kSbox[0x10] is 0x2b. Key setup and the reference cipher read it through Tau; the table core sees
// it only folded into kTt.
constexpr uint8_t kSbox[256] = {
    0xd6, 0x90, 0xe9, 0xfe, 0xcc, 0xe1, 0x3d, 0xb7, 0x16, 0xb6, 0x14, 0xc2, 0x28, 0xfb, 0x2c, 0x05,
    0x2b, 0x67, 0x9a, 0x76, 0x2a, 0xbe, 0x04, 0xc3, 0xaa, 0x44, 0x13, 0x26, 0x49, 0x86, 0x06, 0x99,
    0x9c, 0x42, 0x50, 0xf4, 0x91, 0xef, 0x98, 0x7a, 0x33, 0x54, 0x0b, 0x43, 0xed, 0xcf, 0xac, 0x62,
    0xe4, 0xb3, 0x1c, 0xa9, 0xc9, 0x08, 0xe8, 0x95, 0x80, 0xdf, 0x94, 0xfa, 0x75, 0x8f, 0x3f, 0xa6,
    0x47, 0x07, 0xa7, 0xfc, 0xf3, 0x73, 0x17, 0xba, 0x83, 0x59, 0x3c, 0x19, 0xe6, 0x85, 0x4f, 0xa8,
    0x68, 0x6b, 0x81, 0xb2, 0x71, 0x64, 0xda, 0x8b, 0xf8, 0xeb, 0x0f, 0x4b, 0x70, 0x56, 0x9d, 0x35,
    0x1e, 0x24, 0x0e, 0x5e, 0x63, 0x58, 0xd1, 0xa2, 0x25, 0x22, 0x7c, 0x3b, 0x01, 0x21, 0x78, 0x87,
    0xd4, 0x00, 0x46, 0x57, 0x9f, 0xd3, 0x27, 0x52, 0x4c, 0x36, 0x02, 0xe7, 0xa0, 0xc4, 0xc8, 0x9e,
    0xea, 0xbf, 0x8a, 0xd2, 0x40, 0xc7, 0x38, 0xb5, 0xa3, 0xf7, 0xf2, 0xce, 0xf9, 0x61, 0x15, 0xa1,
    0xe0, 0xae, 0x5d, 0xa4, 0x9b, 0x34, 0x1a, 0x55, 0xad, 0x93, 0x32, 0x30, 0xf5, 0x8c, 0xb1, 0xe3,
    0x1d, 0xf6, 0xe2, 0x2e, 0x82, 0x66, 0xca, 0x60, 0xc0, 0x29, 0x23, 0xab, 0x0d, 0x53, 0x4e, 0x6f,
    0xd5, 0xdb, 0x37, 0x45, 0xde, 0xfd, 0x8e, 0x2f, 0x03, 0xff, 0x6a, 0x72, 0x6d, 0x6c, 0x5b, 0x51,
    0x8d, 0x1b, 0xaf, 0x92, 0xbb, 0xdd, 0xbc, 0x7f, 0x11, 0xd9, 0x5c, 0x41, 0x1f, 0x10, 0x5a, 0xd8,
    0x0a, 0xc1, 0x31, 0x88, 0xa5, 0xcd, 0x7b, 0xbd, 0x2d, 0x74, 0xd0, 0x12, 0xb8, 0xe5, 0xb4, 0xb0,
    0x89, 0x69, 0x97, 0x4a, 0x0c, 0x96, 0x77, 0x7e, 0x65, 0xb9, 0xf1, 0x09, 0xc5, 0x6e, 0xc6, 0x84,
    0x18, 0xf0, 0x7d, 0xec, 0x3a, 0xdc, 0x4d, 0x20, 0x79, 0xee, 0x5f, 0x3e, 0xd7, 0xcb, 0x39, 0x48};

// Xored into the four key words before the first key round.
constexpr uint32_t kFk[4] = {0xa3b1bac6, 0x56aa3350, 0x677d9197, 0xb27022dc};

// n must stay within 1 to 31, because n = 0 would shift by 32, which is undefined for a 32-bit
// value.
constexpr uint32_t Rotl(uint32_t x, unsigned n) { return (x << n) | (x >> (32 - n)); }
// Built from rotations and xor alone, so L(a ^ b) equals L(a) ^ L(b). The split into per-byte
// tables below depends on that.
constexpr uint32_t L(uint32_t b) {
    return b ^ Rotl(b, 2) ^ Rotl(b, 10) ^ Rotl(b, 18) ^ Rotl(b, 24);
}
// Key setup mixes with other rotations than the data rounds, so it cannot use kTt.
constexpr uint32_t LKey(uint32_t b) { return b ^ Rotl(b, 13) ^ Rotl(b, 23); }
// Substitutes each byte on its own and leaves it in its position; the mixing between bytes comes
// from L or LKey afterwards.
constexpr uint32_t Tau(uint32_t a) {
    return uint32_t(kSbox[a >> 24]) << 24 | uint32_t(kSbox[(a >> 16) & 0xff]) << 16 |
           uint32_t(kSbox[(a >> 8) & 0xff]) << 8 | kSbox[a & 0xff];
}

// T = L(tau(.)) as four byte tables: table i takes byte i (from the top).
struct TTables {
    // Four tables of 256 words, 4 KiB in all.
    uint32_t t[4][256];
    // The t() initializer zeroes the array first, since a constexpr constructor may not leave
    // members uninitialized before C++20.
    constexpr TTables() : t() {
        // The shift puts the substituted byte where tau would leave it: 24 for table 0, down to 0
        // for table 3.
        for (int i = 0; i < 4; ++i)
            for (uint32_t v = 0; v < 256; ++v) t[i][v] = L(uint32_t(kSbox[v]) << (24 - 8 * i));
    }
};
// Computed at compile time, so there is no start-up cost and no initialization order to respect.
constexpr TTables kTt;

// The four substituted bytes occupy separate bits, so their xor is the full tau word, and by
// linearity the xor of the four table entries is L of that word.
inline uint32_t T(uint32_t a) {
    return kTt.t[0][a >> 24] ^ kTt.t[1][(a >> 16) & 0xff] ^ kTt.t[2][(a >> 8) & 0xff] ^
           kTt.t[3][a & 0xff];
}

inline void Xor16(uint8_t* out, const uint8_t* in) {
    // Copying through locals permits unaligned pointers, and xor gives the same bytes whatever the
    // machine's byte order.
    uint64_t a[2], b[2];
    std::memcpy(a, out, 16);
    std::memcpy(b, in, 16);
    a[0] ^= b[0];
    a[1] ^= b[1];
    std::memcpy(out, a, 16);
}

// Four table lookups per round: the core that runs anywhere.
void CryptTables(const Sm4Key& key, const uint8_t* in, uint8_t* out, size_t nblocks) {
    const uint32_t* rk = key.rk;
    for (; nblocks; --nblocks, in += kSm4BlockSize, out += kSm4BlockSize) {
        // All four words are read before anything is stored, so in and out may be the same buffer.
        uint32_t x0 = Load32(in), x1 = Load32(in + 4), x2 = Load32(in + 8), x3 = Load32(in + 12);
        // Rather than shift the words along after each round, the code rotates their roles. After
        // four rounds every word has been replaced once and the names line up again.
        for (int i = 0; i < 32; i += 4) {
            x0 ^= T(x1 ^ x2 ^ x3 ^ rk[i]);
            // Takes the x0 just updated above, so these four lines cannot be reordered.
            x1 ^= T(x2 ^ x3 ^ x0 ^ rk[i + 1]);
            x2 ^= T(x3 ^ x0 ^ x1 ^ rk[i + 2]);
            x3 ^= T(x0 ^ x1 ^ x2 ^ rk[i + 3]);
        }
        // The words leave in reverse order. This is what lets the same loop, given reversed round
        // keys, undo an encryption.
        Store32(out, x3);
        Store32(out + 4, x2);
        Store32(out + 8, x1);
        Store32(out + 12, x0);
    }
}

#if defined(__x86_64__) || defined(__i386__)
// Tells the dispatch functions further down that the vector cores exist in this build.
#define CORVANE_SM4_AESNI 1
// Enables the instructions per function, so the rest compiles for the baseline CPU. Functions
// marked this way may run only after the matching CPU check.
#define SM4_TARGET __attribute__((target("aes,ssse3")))

// The SM4 S-box is affine-equivalent to the AES one: S(x) = Post(SubBytes(
// Pre(x))), with Pre and Post affine maps over GF(2) (both fields' inverses
// meet through a field isomorphism). Each map is two nibble lookups.
SM4_TARGET inline __m128i Affine(__m128i x, __m128i lo, __m128i hi) {
    const __m128i nibble = _mm_set1_epi8(0x0f);
    __m128i l = _mm_and_si128(x, nibble);
    // There is no byte-wise shift, so the 16-bit shift drags in bits from the neighbouring byte
    // and the mask removes them. It also keeps the top bit of each index clear, which would
    // otherwise make the shuffle return zero.
    __m128i h = _mm_and_si128(_mm_srli_epi16(x, 4), nibble);
    // Splitting by nibble works because an affine map is linear apart from one constant. That
    // constant sits in the lo table; the hi tables here start with zero, so it is added once.
    return _mm_xor_si128(_mm_shuffle_epi8(lo, l), _mm_shuffle_epi8(hi, h));
}

// Traced for byte 0x00: Pre gives 0x3e, the AES S-box turns that into 0xb2, and Post gives 0xa6 ^
// 0x70 = 0xd6, which is kSbox[0].
SM4_TARGET inline __m128i SboxX4(__m128i x) {
    const __m128i preLo = _mm_setr_epi8(0x3e, -0x4e, 0x0e, -0x7e, -0x45, 0x37, -0x75, 0x07, -0x5f,
                                        0x2d, -0x6f, 0x1d, 0x24, -0x58, 0x14, -0x68);
    const __m128i preHi = _mm_setr_epi8(0x00, -0x24, 0x2e, -0x0e, -0x3b, 0x19, -0x15, 0x37, 0x08,
                                        -0x2c, 0x26, -0x06, -0x33, 0x11, -0x1d, 0x3f);
    const __m128i postLo = _mm_setr_epi8(0x6c, -0x2c, -0x5a, 0x1e, 0x52, -0x16, -0x68, 0x20, 0x0b,
                                         -0x4d, -0x3f, 0x79, 0x35, -0x73, -0x01, 0x47);
    const __m128i postHi = _mm_setr_epi8(0x00, -0x20, 0x50, -0x50, -0x63, 0x7d, -0x33, 0x2d, -0x40,
                                         0x20, -0x70, 0x70, 0x5d, -0x43, 0x0d, -0x13);
    // AESENCLAST applies ShiftRows after SubBytes; undo it beforehand.
    const __m128i invShiftRows =
        _mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3);
    // ShiftRows moves byte 5 to position 1, for instance, so byte 1 is parked at position 5
    // beforehand and ends up back in its place.
    x = _mm_shuffle_epi8(Affine(x, preLo, preHi), invShiftRows);
    // The last AES round has no MixColumns, and the zero key makes its key addition a no-op, which
    // leaves just SubBytes and ShiftRows.
    x = _mm_aesenclast_si128(x, _mm_setzero_si128());
    return Affine(x, postLo, postHi);
}

// L on four words: t ^ rotl24(t) ^ rotl2(t ^ rotl8(t) ^ rotl16(t)).
SM4_TARGET inline __m128i LX4(__m128i t) {
    // Rotations by multiples of 8 are byte shuffles within each word. Words are little-endian in
    // the register, so taking byte 3 into position 0 rotates left by 8.
    const __m128i r8 = _mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14);
    const __m128i r16 = _mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13);
    const __m128i r24 = _mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12);
    __m128i u = _mm_xor_si128(t, _mm_xor_si128(_mm_shuffle_epi8(t, r8), _mm_shuffle_epi8(t, r16)));
    // Rotating the combined value by 2 yields the rotations by 2, 10 and 18 together, so a single
    // shift pair is enough.
    u = _mm_or_si128(_mm_slli_epi32(u, 2), _mm_srli_epi32(u, 30));
    return _mm_xor_si128(_mm_xor_si128(t, _mm_shuffle_epi8(t, r24)), u);
}

// Four blocks as four vectors of one word each (big-endian words).
SM4_TARGET inline void LoadX4(const uint8_t* in, __m128i x[4]) {
    // Reverses the bytes of each word, doing for a vector what Load32 does for one word.
    const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    __m128i b0 = _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in)), bswap);
    __m128i b1 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 16)), bswap);
    __m128i b2 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 32)), bswap);
    __m128i b3 =
        _mm_shuffle_epi8(_mm_loadu_si128(reinterpret_cast<const __m128i*>(in + 48)), bswap);
    // Transposes the 4x4 word matrix: afterwards x[0] holds word 0 of blocks 0 to 3, x[1] their
    // word 1, and so on, so one vector operation advances four blocks.
    __m128i t0 = _mm_unpacklo_epi32(b0, b1), t1 = _mm_unpacklo_epi32(b2, b3);
    __m128i t2 = _mm_unpackhi_epi32(b0, b1), t3 = _mm_unpackhi_epi32(b2, b3);
    x[0] = _mm_unpacklo_epi64(t0, t1);
    x[1] = _mm_unpackhi_epi64(t0, t1);
    x[2] = _mm_unpacklo_epi64(t2, t3);
    x[3] = _mm_unpackhi_epi64(t2, t3);
}

// Writes the blocks with their words in the final reversed order.
SM4_TARGET inline void StoreX4(uint8_t* out, const __m128i x[4]) {
    const __m128i bswap = _mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12);
    // Feeding x[3] first makes the transpose perform the closing word reversal too: block 0 comes
    // out as x[3], x[2], x[1], x[0] of lane 0.
    __m128i t0 = _mm_unpacklo_epi32(x[3], x[2]), t1 = _mm_unpacklo_epi32(x[1], x[0]);
    __m128i t2 = _mm_unpackhi_epi32(x[3], x[2]), t3 = _mm_unpackhi_epi32(x[1], x[0]);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out),
                     _mm_shuffle_epi8(_mm_unpacklo_epi64(t0, t1), bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 16),
                     _mm_shuffle_epi8(_mm_unpackhi_epi64(t0, t1), bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 32),
                     _mm_shuffle_epi8(_mm_unpacklo_epi64(t2, t3), bswap));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out + 48),
                     _mm_shuffle_epi8(_mm_unpackhi_epi64(t2, t3), bswap));
}

// G groups of four blocks side by side, so that the groups' rounds overlap.
template <int G>
SM4_TARGET inline void CryptGroups(const __m128i rk[32], const uint8_t* in, uint8_t* out) {
    __m128i x[G][4];
    // Every group is loaded before any is stored, so in and out may be the same buffer.
    for (int g = 0; g < G; ++g) LoadX4(in + 64 * g, x[g]);
    for (int i = 0; i < 32; i += 4) {
        // Word j is the one replaced and the mask wraps the other three: j = 2 reads words 3, 0
        // and 1. Groups go in the innermost loop because they do not depend on each other, while
        // successive j do.
        for (int j = 0; j < 4; ++j)
            for (int g = 0; g < G; ++g) {
                __m128i t = _mm_xor_si128(_mm_xor_si128(x[g][(j + 1) & 3], x[g][(j + 2) & 3]),
                                          _mm_xor_si128(x[g][(j + 3) & 3], rk[i + j]));
                x[g][j] = _mm_xor_si128(x[g][j], LX4(SboxX4(t)));
            }
    }
    for (int g = 0; g < G; ++g) StoreX4(out + 64 * g, x[g]);
}

// Functions marked this way may run only where CpuHasAvx2 holds.
#define SM4_TARGET_AVX2 __attribute__((target("aes,avx2")))

// The same steps on eight blocks per vector: two blocks per register, one in
// each 128-bit lane; the AES instruction works lane by lane.
SM4_TARGET_AVX2 inline __m256i Lanes(__m128i x) { return _mm256_broadcastsi128_si256(x); }

// The 256-bit shuffle looks up within each 128-bit lane, so lo and hi must hold the same table in
// both lanes, which Lanes provides.
SM4_TARGET_AVX2 inline __m256i AffineX8(__m256i x, __m256i lo, __m256i hi) {
    const __m256i nibble = _mm256_set1_epi8(0x0f);
    __m256i l = _mm256_and_si256(x, nibble);
    __m256i h = _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble);
    return _mm256_xor_si256(_mm256_shuffle_epi8(lo, l), _mm256_shuffle_epi8(hi, h));
}

SM4_TARGET_AVX2 inline __m256i SboxX8(__m256i x) {
    const __m256i preLo = Lanes(_mm_setr_epi8(0x3e, -0x4e, 0x0e, -0x7e, -0x45, 0x37, -0x75, 0x07,
                                              -0x5f, 0x2d, -0x6f, 0x1d, 0x24, -0x58, 0x14, -0x68));
    const __m256i preHi = Lanes(_mm_setr_epi8(0x00, -0x24, 0x2e, -0x0e, -0x3b, 0x19, -0x15, 0x37,
                                              0x08, -0x2c, 0x26, -0x06, -0x33, 0x11, -0x1d, 0x3f));
    const __m256i postLo = Lanes(_mm_setr_epi8(0x6c, -0x2c, -0x5a, 0x1e, 0x52, -0x16, -0x68, 0x20,
                                               0x0b, -0x4d, -0x3f, 0x79, 0x35, -0x73, -0x01, 0x47));
    const __m256i postHi = Lanes(_mm_setr_epi8(0x00, -0x20, 0x50, -0x50, -0x63, 0x7d, -0x33, 0x2d,
                                               -0x40, 0x20, -0x70, 0x70, 0x5d, -0x43, 0x0d, -0x13));
    const __m256i invShiftRows =
        Lanes(_mm_setr_epi8(0, 13, 10, 7, 4, 1, 14, 11, 8, 5, 2, 15, 12, 9, 6, 3));
    x = _mm256_shuffle_epi8(AffineX8(x, preLo, preHi), invShiftRows);
    // The 256-bit form of AESENCLAST needs a further CPU extension, so the halves go through the
    // 128-bit one and are joined again.
    __m128i lo = _mm_aesenclast_si128(_mm256_castsi256_si128(x), _mm_setzero_si128());
    __m128i hi = _mm_aesenclast_si128(_mm256_extracti128_si256(x, 1), _mm_setzero_si128());
    x = _mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1);
    return AffineX8(x, postLo, postHi);
}

// The byte rotations stay inside a word, so repeating the four-block shuffles in both lanes is
// enough.
SM4_TARGET_AVX2 inline __m256i LX8(__m256i t) {
    const __m256i r8 = Lanes(_mm_setr_epi8(3, 0, 1, 2, 7, 4, 5, 6, 11, 8, 9, 10, 15, 12, 13, 14));
    const __m256i r16 = Lanes(_mm_setr_epi8(2, 3, 0, 1, 6, 7, 4, 5, 10, 11, 8, 9, 14, 15, 12, 13));
    const __m256i r24 = Lanes(_mm_setr_epi8(1, 2, 3, 0, 5, 6, 7, 4, 9, 10, 11, 8, 13, 14, 15, 12));
    __m256i u = _mm256_xor_si256(
        t, _mm256_xor_si256(_mm256_shuffle_epi8(t, r8), _mm256_shuffle_epi8(t, r16)));
    u = _mm256_or_si256(_mm256_slli_epi32(u, 2), _mm256_srli_epi32(u, 30));
    return _mm256_xor_si256(_mm256_xor_si256(t, _mm256_shuffle_epi8(t, r24)), u);
}

// Blocks 2k and 2k+1 in register k; the word transpose runs lane by lane.
SM4_TARGET_AVX2 inline void LoadX8(const uint8_t* in, __m256i x[4]) {
    const __m256i bswap =
        Lanes(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    __m256i b[4];
    for (int k = 0; k < 4; ++k)
        b[k] = _mm256_shuffle_epi8(
            _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + 32 * k)), bswap);
    __m256i t0 = _mm256_unpacklo_epi32(b[0], b[1]), t1 = _mm256_unpacklo_epi32(b[2], b[3]);
    __m256i t2 = _mm256_unpackhi_epi32(b[0], b[1]), t3 = _mm256_unpackhi_epi32(b[2], b[3]);
    // Word 0 of blocks 0, 2, 4, 6 lands in the low lane and of blocks 1, 3, 5, 7 in the high lane.
    // StoreX8 transposes the same way, so the odd order cancels out.
    x[0] = _mm256_unpacklo_epi64(t0, t1);
    x[1] = _mm256_unpackhi_epi64(t0, t1);
    x[2] = _mm256_unpacklo_epi64(t2, t3);
    x[3] = _mm256_unpackhi_epi64(t2, t3);
}

SM4_TARGET_AVX2 inline void StoreX8(uint8_t* out, const __m256i x[4]) {
    const __m256i bswap =
        Lanes(_mm_setr_epi8(3, 2, 1, 0, 7, 6, 5, 4, 11, 10, 9, 8, 15, 14, 13, 12));
    // Reverses the word order as in StoreX4; result k again holds blocks 2k and 2k+1, ready for a
    // single 32-byte store.
    __m256i t0 = _mm256_unpacklo_epi32(x[3], x[2]), t1 = _mm256_unpacklo_epi32(x[1], x[0]);
    __m256i t2 = _mm256_unpackhi_epi32(x[3], x[2]), t3 = _mm256_unpackhi_epi32(x[1], x[0]);
    const __m256i b[4] = {_mm256_unpacklo_epi64(t0, t1), _mm256_unpackhi_epi64(t0, t1),
                          _mm256_unpacklo_epi64(t2, t3), _mm256_unpackhi_epi64(t2, t3)};
    for (int k = 0; k < 4; ++k)
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + 32 * k),
                            _mm256_shuffle_epi8(b[k], bswap));
}

// Each group is eight blocks, 128 bytes. As in CryptGroups, all loads come before the first store.
template <int G>
SM4_TARGET_AVX2 inline void CryptGroupsX8(const __m256i rk[32], const uint8_t* in, uint8_t* out) {
    __m256i x[G][4];
    for (int g = 0; g < G; ++g) LoadX8(in + 128 * g, x[g]);
    for (int i = 0; i < 32; i += 4) {
        for (int j = 0; j < 4; ++j)
            for (int g = 0; g < G; ++g) {
                __m256i t = _mm256_xor_si256(_mm256_xor_si256(x[g][(j + 1) & 3], x[g][(j + 2) & 3]),
                                             _mm256_xor_si256(x[g][(j + 3) & 3], rk[i + j]));
                x[g][j] = _mm256_xor_si256(x[g][j], LX8(SboxX8(t)));
            }
    }
    for (int g = 0; g < G; ++g) StoreX8(out + 128 * g, x[g]);
}

// Sixteen blocks per step; what is left goes to the four-block core.
SM4_TARGET_AVX2 size_t CryptAvx2(const Sm4Key& key, const uint8_t* in, uint8_t* out,
                                 size_t nblocks) {
    __m256i rk[32];
    // Each round key fills all eight word lanes, since the blocks share the key.
    for (int i = 0; i < 32; ++i) rk[i] = _mm256_set1_epi32(int(key.rk[i]));
    size_t done = 0;
    // done grows only by amounts just checked against the remainder, so the subtraction cannot
    // wrap.
    for (; nblocks - done >= 16; done += 16) CryptGroupsX8<2>(rk, in + 16 * done, out + 16 * done);
    // Fewer than sixteen blocks remain here, so one group of eight at most.
    if (nblocks - done >= 8) {
        CryptGroupsX8<1>(rk, in + 16 * done, out + 16 * done);
        done += 8;
    }
    // A plain memset of a dying array could be optimized away; this call is not.
    OPENSSL_cleanse(rk, sizeof rk);
    // The count is a multiple of eight. For 29 blocks it is 16 + 8 = 24, and the caller must
    // handle the other 5.
    return done;
}

SM4_TARGET void CryptAesNi(const Sm4Key& key, const uint8_t* in, uint8_t* out, size_t nblocks) {
    // Happens after the AVX2 core has taken every block; returning here skips expanding the round
    // keys for nothing.
    if (nblocks == 0) return;
    __m128i rk[32];
    for (int i = 0; i < 32; ++i) rk[i] = _mm_set1_epi32(int(key.rk[i]));
    for (; nblocks >= 8; nblocks -= 8, in += 128, out += 128) CryptGroups<2>(rk, in, out);
    if (nblocks >= 4) {
        CryptGroups<1>(rk, in, out);
        nblocks -= 4, in += 64, out += 64;
    }
    // A group reads and writes a full 64 bytes, which would run past the end of the caller's
    // buffers.
    if (nblocks) {
        // The last one to three blocks go through a padded group.
        alignas(16) uint8_t buf[64] = {0};
        std::memcpy(buf, in, nblocks * kSm4BlockSize);
        CryptGroups<1>(rk, buf, buf);
        // Copies back only the real blocks; the enciphered padding is dropped.
        std::memcpy(out, buf, nblocks * kSm4BlockSize);
        OPENSSL_cleanse(buf, sizeof buf);
    }
    OPENSSL_cleanse(rk, sizeof rk);
}

// The static local runs the CPU query once, on first use, and its initialization is thread-safe.
bool CpuHasAesNi() {
    static const bool has = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("aes") && __builtin_cpu_supports("ssse3");
    }();
    return has;
}
// AES-NI support is required too, because the AVX2 path hands its leftovers to CryptAesNi.
bool CpuHasAvx2() {
    static const bool has = [] {
        __builtin_cpu_init();
        return CpuHasAesNi() && __builtin_cpu_supports("avx2");
    }();
    return has;
}

// Both cores are needed for an arbitrary count: with 29 blocks, 24 go through AVX2, then four as
// one group and the last one padded.
void CryptAvx2ThenAesNi(const Sm4Key& key, const uint8_t* in, uint8_t* out, size_t nblocks) {
    size_t done = CryptAvx2(key, in, out, nblocks);
    CryptAesNi(key, in + 16 * done, out + 16 * done, nblocks - done);
}
#endif

}  // namespace

bool Sm4CoreAvailable(Sm4Core core) {
    switch (core) {
        case Sm4Core::Tables:
            return true;
        case Sm4Core::AesNi:
#ifdef CORVANE_SM4_AESNI
            return CpuHasAesNi();
#else
            return false;
#endif
        case Sm4Core::Avx2:
#ifdef CORVANE_SM4_AESNI
            return CpuHasAvx2();
#else
            return false;
#endif
    }
    // Reached only for a value outside the enumerators.
    return false;
}

// Does not test the CPU: the caller must have had true from Sm4CoreAvailable, or the process may
// hit an illegal instruction. In builds without the vector cores, any choice ends up on the
// tables.
void Sm4CryptBlocksOn(Sm4Core core, const Sm4Key& key, const uint8_t* in, uint8_t* out,
                      size_t nblocks) {
#ifdef CORVANE_SM4_AESNI
    if (core == Sm4Core::AesNi) {
        CryptAesNi(key, in, out, nblocks);
        return;
    }
    if (core == Sm4Core::Avx2) {
        CryptAvx2ThenAesNi(key, in, out, nblocks);
        return;
    }
#endif
    (void)core;
    CryptTables(key, in, out, nblocks);
}

// One block goes to the tables, since a vector group would expand 32 round keys and pad three
// blocks for it. Two to seven go to AES-NI, and eight, the smallest AVX2 group, or more to AVX2,
// each if the CPU has it.
void Sm4CryptBlocks(const Sm4Key& key, const uint8_t* in, uint8_t* out, size_t nblocks) {
#ifdef CORVANE_SM4_AESNI
    if (nblocks >= 8 && CpuHasAvx2()) {
        CryptAvx2ThenAesNi(key, in, out, nblocks);
        return;
    }
    if (nblocks >= 2 && CpuHasAesNi()) {
        CryptAesNi(key, in, out, nblocks);
        return;
    }
#endif
    CryptTables(key, in, out, nblocks);
}

// The key must have been set with decrypt true. in and out must be the same pointer or not
// overlap, because only equality triggers the saved copy.
void Sm4CbcDecrypt(const Sm4Key& key, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                   size_t nblocks) {
    // Chunks of blocks deciphered at once; in place, the chunk's ciphertext
    // is kept first because it chains the next blocks.
    constexpr size_t kChunk = 64;
    uint8_t saved[kChunk * kSm4BlockSize];
    while (nblocks) {
        const size_t n = nblocks < kChunk ? nblocks : kChunk;
        const uint8_t* c = in;
        if (in == out) {
            std::memcpy(saved, in, n * kSm4BlockSize);
            c = saved;
        }
        // Deciphering needs no chaining input, so the whole chunk can run in parallel; the
        // chaining xors follow.
        Sm4CryptBlocks(key, c, out, n);
        Xor16(out, iv);
        // Reads the previous ciphertext from c, not in, which is already overwritten when working
        // in place.
        for (size_t b = 1; b < n; ++b) Xor16(out + b * kSm4BlockSize, c + (b - 1) * kSm4BlockSize);
        // Has to follow the xor of block 0, which still needed the old iv. The last ciphertext
        // block then chains into the next chunk or the next call.
        std::memcpy(iv, c + (n - 1) * kSm4BlockSize, kSm4BlockSize);
        in += n * kSm4BlockSize;
        out += n * kSm4BlockSize;
        nblocks -= n;
    }
}

namespace {

// The compiler may not re-associate across this: it keeps the xor trees of
// the chained rounds below as they are written.
#define SM4_OPAQUE(x) __asm__("" : "+r"(x))

// T(t) as two pairs of lookups, a ^ b: byte 2 takes a cycle longer to
// extract than the others, so it goes into b.
inline void TPairs(uint32_t t, uint32_t* a, uint32_t* b) {
    *a = kTt.t[0][t >> 24] ^ kTt.t[3][t & 0xff];
    *b = kTt.t[2][(t >> 8) & 0xff] ^ kTt.t[1][(t >> 16) & 0xff];
    // Emits no instruction, but makes each pair a finished value that the compiler cannot merge
    // into a different xor order.
    SM4_OPAQUE(*a);
    SM4_OPAQUE(*b);
}

}  // namespace

// The key must have been set with decrypt false. Each block is read in full before its output is
// written, so in and out may be the same buffer.
void Sm4CbcEncrypt(const Sm4Key& key, uint8_t iv[16], const uint8_t* in, uint8_t* out,
                   size_t nblocks) {
    // Each block chains into the next, so one at a time on the table core,
    // where the round's latency is the cost: the next round's input is the
    // words it shares with this one (known early) xor this round's T, never
    // waiting for the new word itself.
    const uint32_t* rk = key.rk;
    // The chaining value stays in locals across blocks and returns to iv only at the end; with no
    // blocks, iv is rewritten unchanged.
    uint32_t c0 = Load32(iv), c1 = Load32(iv + 4), c2 = Load32(iv + 8), c3 = Load32(iv + 12);
    for (; nblocks; --nblocks, in += kSm4BlockSize, out += kSm4BlockSize) {
        uint32_t x0 = Load32(in) ^ c0, x1 = Load32(in + 4) ^ c1, x2 = Load32(in + 8) ^ c2,
                 x3 = Load32(in + 12) ^ c3;
        // Only round 0 forms its input in full; each later round receives t from the one before.
        uint32_t t = x1 ^ x2 ^ x3 ^ rk[0];
        // Round i: x_i ^= T(t); t becomes (x_i ^ x_i+2 ^ x_i+3 ^ rk[i+1]) ^ T,
        // with the early words joining the first pair of lookups.
#define SM4_CBC_ROUND(i, A, B, C, D)                 \
    do {                                             \
        uint32_t e = A ^ C ^ D ^ rk[((i) + 1) & 31]; \
        SM4_OPAQUE(e);                               \
        uint32_t a, b;                               \
        TPairs(t, &a, &b);                           \
        uint32_t ae = a ^ e;                         \
        SM4_OPAQUE(ae);                              \
        A ^= a ^ b;                                  \
        t = ae ^ b;                                  \
    } while (0)
        for (int i = 0; i < 32; i += 4) {
            // In round 0, e is x0 ^ x2 ^ x3 ^ rk[1] with the old x0. Xoring T into it gives the
            // same with the new x0, exactly round 1's input. x1 is left out because round 1
            // replaces it. In round 31 the key index wraps to 0 to stay in range, and that last t
            // is never used.
            SM4_CBC_ROUND(i, x0, x1, x2, x3);
            SM4_CBC_ROUND(i + 1, x1, x2, x3, x0);
            SM4_CBC_ROUND(i + 2, x2, x3, x0, x1);
            SM4_CBC_ROUND(i + 3, x3, x0, x1, x2);
        }
#undef SM4_CBC_ROUND
        // The reversed words are both this block's ciphertext and the chain for the next.
        c0 = x3, c1 = x2, c2 = x1, c3 = x0;
        Store32(out, c0);
        Store32(out + 4, c1);
        Store32(out + 8, c2);
        Store32(out + 12, c3);
    }
    Store32(iv, c0);
    Store32(iv + 4, c1);
    Store32(iv + 8, c2);
    Store32(iv + 12, c3);
}

// Works for either direction; the Sm4Key does not record which, so the caller has to keep track.
void Sm4SetKey(Sm4Key* key, const uint8_t bytes[16], bool decrypt) {
    uint32_t k[4];
    for (int i = 0; i < 4; ++i) k[i] = Load32(bytes + 4 * i) ^ kFk[i];
    for (uint32_t i = 0; i < 32; ++i) {
        // CK_i: bytes 7*(4i+j) mod 256.
        uint32_t ck = 0;
        // For i = 0 the bytes are 0, 7, 14, 21, giving 0x00070e15; for i = 1 the word is
        // 0x1c232a31.
        for (uint32_t j = 0; j < 4; ++j) ck = (ck << 8) | ((7 * (4 * i + j)) & 0xff);
        uint32_t next = k[0] ^ LKey(Tau(k[1] ^ k[2] ^ k[3] ^ ck));
        // Round keys can be derived only in forward order, so for decryption they are stored from
        // the end: the first goes to rk[31].
        key->rk[decrypt ? 31 - i : i] = next;
        // k is a sliding window over the last four words, so the shift must come after next has
        // been computed.
        k[0] = k[1];
        k[1] = k[2];
        k[2] = k[3];
        k[3] = next;
    }
}

// Follows the recurrence with a fresh word per round and skips kTt and the vector code, so it can
// serve as a check on the faster cores.
void Sm4CryptBlockReference(const Sm4Key& key, const uint8_t in[16], uint8_t out[16]) {
    // Four input words plus one for each of the 32 rounds.
    uint32_t x[36];
    for (int i = 0; i < 4; ++i) x[i] = Load32(in + 4 * i);
    for (int i = 0; i < 32; ++i)
        x[i + 4] = x[i] ^ L(Tau(x[i + 1] ^ x[i + 2] ^ x[i + 3] ^ key.rk[i]));
    // Output is x[35], x[34], x[33], x[32], the reversal the fast cores build into their stores.
    for (int i = 0; i < 4; ++i) Store32(out + 4 * i, x[35 - i]);
}

}  // namespace corvane::crypto
