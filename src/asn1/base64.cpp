#include "asn1/base64.h"

#include <array>
#include <cstring>

#if defined(__x86_64__) || defined(__i386__)
#include <immintrin.h>
#define CORVANE_BASE64_AVX2 1
#endif

namespace corvane::asn1 {
namespace {

constexpr uint8_t kPad = 0xFE;
constexpr uint8_t kSpace = 0xFD;
constexpr uint8_t kInvalid = 0xFF;

// Character -> six bits, or one of the marks above.
constexpr std::array<uint8_t, 256> kDecode = [] {
    std::array<uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (uint8_t i = 0; i < 64; ++i) t[static_cast<uint8_t>(kBase64Alphabet[i])] = i;
    t['='] = kPad;
    for (char c : {'\t', '\n', '\r', ' '}) t[static_cast<uint8_t>(c)] = kSpace;
    return t;
}();

// The same, pre-shifted to each position of a group of four; anything not
// in the alphabet sets bit 24, so one test covers a whole group.
using ShiftTable = std::array<uint32_t, 256>;
constexpr ShiftTable MakeShift(int shift) {
    ShiftTable t{};
    for (int c = 0; c < 256; ++c)
        t[c] = kDecode[c] < 64 ? uint32_t{kDecode[c]} << shift : 0x01000000u;
    return t;
}
constexpr ShiftTable kD0 = MakeShift(18), kD1 = MakeShift(12), kD2 = MakeShift(6),
                     kD3 = MakeShift(0);

// Twelve bits -> their two characters of the standard alphabet.
constexpr std::array<std::array<char, 2>, 4096> kPairs = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (int i = 0; i < 4096; ++i) t[i] = {kBase64Alphabet[i >> 6], kBase64Alphabet[i & 63]};
    return t;
}();

constexpr std::array<std::array<char, 2>, 256> kHex = [] {
    std::array<std::array<char, 2>, 256> t{};
    constexpr char digits[] = "0123456789ABCDEF";
    for (int i = 0; i < 256; ++i) t[i] = {digits[i >> 4], digits[i & 15]};
    return t;
}();

}  // namespace

namespace {

#ifdef CORVANE_BASE64_AVX2
// Also right when first called from a static constructor, before the
// compiler's own CPU detection has run.
bool HaveAvx2() {
    static const bool have = [] {
        __builtin_cpu_init();
        return __builtin_cpu_supports("avx2") != 0;
    }();
    return have;
}

// 24 bytes into 32 characters of the standard alphabet at a time, while at
// least 28 bytes are left (each load reads 16 bytes from the 12 it uses).
// Returns the bytes taken, a multiple of 24; *out advances by the text.
__attribute__((target("avx2"))) size_t EncodeBlocksAvx2(const uint8_t* bytes, size_t n,
                                                        char** out) {
    // Each lane takes 12 bytes; every 32-bit word gets one group of three as
    // bytes b1 b0 b2 b1, so both pairs of six-bit fields sit in 16-bit halves.
    const __m256i spread = _mm256_setr_epi8(1, 0, 2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10, 1, 0,
                                            2, 1, 4, 3, 5, 4, 7, 6, 8, 7, 10, 9, 11, 10);
    const __m256i maskHi = _mm256_set1_epi32(0x0fc0fc00);
    const __m256i shiftHi = _mm256_set1_epi32(0x04000040);
    const __m256i maskLo = _mm256_set1_epi32(0x003f03f0);
    const __m256i shiftLo = _mm256_set1_epi32(0x01000010);
    // Six-bit value -> character: what to add, looked up by range (0: 26-51,
    // 1-10: 52-61, 11: 62, 12: 63, 13: 0-25).
    const __m256i offsets =
        _mm256_setr_epi8(71, -4, -4, -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0, 71, -4, -4,
                         -4, -4, -4, -4, -4, -4, -4, -4, -19, -16, 65, 0, 0);
    const __m256i n51 = _mm256_set1_epi8(51);
    const __m256i n26 = _mm256_set1_epi8(26);
    const __m256i n13 = _mm256_set1_epi8(13);
    char* p = *out;
    size_t i = 0;
    for (; i + 28 <= n; i += 24, p += 32) {
        const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i));
        const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i*>(bytes + i + 12));
        const __m256i in =
            _mm256_shuffle_epi8(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1), spread);
        // The four fields of each word into its four bytes, first field lowest.
        const __m256i a = _mm256_mulhi_epu16(_mm256_and_si256(in, maskHi), shiftHi);
        const __m256i b = _mm256_mullo_epi16(_mm256_and_si256(in, maskLo), shiftLo);
        const __m256i v = _mm256_or_si256(a, b);
        __m256i range = _mm256_subs_epu8(v, n51);
        range = _mm256_or_si256(range, _mm256_and_si256(_mm256_cmpgt_epi8(n26, v), n13));
        const __m256i text = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, range));
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), text);
    }
    *out = p;
    return i;
}
#endif

// Whole groups of three from i on through the twelve-bit pair table;
// returns where it stopped.
size_t EncodeGroups(const uint8_t* bytes, size_t n, size_t i, char** out) {
    char* p = *out;
    for (; i + 3 <= n; i += 3) {
        uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
        std::memcpy(p, kPairs[v >> 12].data(), 2);
        std::memcpy(p + 2, kPairs[v & 0xFFF].data(), 2);
        p += 4;
    }
    *out = p;
    return i;
}

enum class EncodePath { Fastest, Scalar, Plain };

size_t Encode(const uint8_t* bytes, size_t n, bool padding, char* out, size_t capacity,
              const char* alphabet, EncodePath path) {
    if (!bytes || n == 0 || !out || capacity == 0) return 0;
    out[0] = '\0';
    if (n > (SIZE_MAX - 1) / 4 * 3 - 3 || capacity < Base64EncodedRoom(n)) return 0;
    const bool standard = !alphabet || std::strcmp(alphabet, kBase64Alphabet) == 0;
    if (!alphabet) alphabet = kBase64Alphabet;
    if (!standard && std::strlen(alphabet) < 64) return 0;
    char* p = out;
    size_t i = 0;
    if (standard && path != EncodePath::Plain) {
#ifdef CORVANE_BASE64_AVX2
        if (path == EncodePath::Fastest && n >= 28 && HaveAvx2())
            i = EncodeBlocksAvx2(bytes, n, &p);
#endif
        i = EncodeGroups(bytes, n, i, &p);
    } else {
        for (; i + 3 <= n; i += 3) {
            uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
            p[0] = alphabet[v >> 18];
            p[1] = alphabet[v >> 12 & 63];
            p[2] = alphabet[v >> 6 & 63];
            p[3] = alphabet[v & 63];
            p += 4;
        }
    }
    size_t rest = n - i;
    if (rest == 1) {
        uint32_t v = uint32_t{bytes[i]} << 16;
        *p++ = alphabet[v >> 18];
        *p++ = alphabet[v >> 12 & 63];
        if (padding) {
            *p++ = '=';
            *p++ = '=';
        }
    } else if (rest == 2) {
        uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8;
        *p++ = alphabet[v >> 18];
        *p++ = alphabet[v >> 12 & 63];
        *p++ = alphabet[v >> 6 & 63];
        if (padding) *p++ = '=';
    }
    *p = '\0';
    return static_cast<size_t>(p - out);
}

}  // namespace

size_t Base64Encode(const uint8_t* bytes, size_t n, bool padding, char* out, size_t capacity,
                    const char* alphabet) {
    return Encode(bytes, n, padding, out, capacity, alphabet, EncodePath::Fastest);
}

size_t Base64EncodePadded(const uint8_t* bytes, size_t n, char* out, size_t capacity) {
    return Encode(bytes, n, true, out, capacity, kBase64Alphabet, EncodePath::Fastest);
}

size_t Base64EncodeScalar(const uint8_t* bytes, size_t n, bool padding, char* out,
                          size_t capacity) {
    return Encode(bytes, n, padding, out, capacity, kBase64Alphabet, EncodePath::Scalar);
}

size_t Base64EncodePlain(const uint8_t* bytes, size_t n, bool padding, char* out, size_t capacity) {
    return Encode(bytes, n, padding, out, capacity, kBase64Alphabet, EncodePath::Plain);
}

namespace {

#ifdef CORVANE_BASE64_AVX2
// 32 characters at a time into 24 bytes while the block holds alphabet
// characters only; returns the characters taken (a multiple of 32) and
// adds the bytes to *written. Each store writes 32 bytes, so it runs only
// while that much room is left. Anything else ("=", invalid) stops it at
// that block for the scalar loops.
__attribute__((target("avx2"))) size_t DecodeBlocksAvx2(const uint8_t* t, size_t n, uint8_t* out,
                                                        size_t room, size_t* written) {
    // Each high nibble has a class bit; lo[l] holds the classes for which
    // that low nibble is not an alphabet character (bit 0x10: all of them).
    const __m256i lutLo =
        _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1A,
                         0x1B, 0x1B, 0x1B, 0x1A, 0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11,
                         0x11, 0x11, 0x13, 0x1A, 0x1B, 0x1B, 0x1B, 0x1A);
    const __m256i lutHi =
        _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08,
                         0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10, 0x10);
    // What to add to a character for its six bits, by high nibble ("/" is
    // looked up one below its own, since it shares its nibble with "+").
    const __m256i lutRoll =
        _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0, 0, 16, 19, 4,
                         -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    const __m256i slash = _mm256_set1_epi8(0x2F);
    const __m256i pack1 = _mm256_set1_epi32(0x01400140);
    const __m256i pack2 = _mm256_set1_epi32(0x00011000);
    const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,
                                           2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
    const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 3, 7);
    size_t i = 0;
    size_t w = *written;
    for (; i + 32 <= n && w + 32 <= room; i += 32) {
        const __m256i c = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(t + i));
        const __m256i hi = _mm256_and_si256(_mm256_srli_epi32(c, 4), nibble);
        const __m256i lo = _mm256_and_si256(c, nibble);
        if (!_mm256_testz_si256(_mm256_shuffle_epi8(lutLo, lo), _mm256_shuffle_epi8(lutHi, hi)))
            break;
        const __m256i roll =
            _mm256_shuffle_epi8(lutRoll, _mm256_add_epi8(_mm256_cmpeq_epi8(c, slash), hi));
        const __m256i v = _mm256_add_epi8(c, roll);
        // Four six-bit values -> one 24-bit value per 32-bit lane, then its
        // three bytes high first, the lanes' 12 bytes each put together.
        const __m256i merged = _mm256_madd_epi16(_mm256_maddubs_epi16(v, pack1), pack2);
        const __m256i bytes =
            _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(merged, order), lanes);
        _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + w), bytes);
        w += 24;
    }
    *written = w;
    return i;
}

#endif

// The scalar decoder from position i on (a multiple of 4, nothing pending).
size_t DecodeScalar(const uint8_t* t, size_t n, uint8_t* out, size_t room, size_t i,
                    size_t written) {
    // Whole groups of four alphabet characters; the first group holding
    // anything else goes to the character loop below.
    for (; i + 4 <= n && written + 3 <= room; i += 4) {
        uint32_t v = kD0[t[i]] | kD1[t[i + 1]] | kD2[t[i + 2]] | kD3[t[i + 3]];
        if (v & 0x01000000u) break;
        out[written] = static_cast<uint8_t>(v >> 16);
        out[written + 1] = static_cast<uint8_t>(v >> 8);
        out[written + 2] = static_cast<uint8_t>(v);
        written += 3;
    }
    uint32_t acc = 0;
    unsigned pending = 0;
    size_t pads = 0;
    for (; i < n; ++i) {
        uint8_t v = kDecode[t[i]];
        if (v == kPad) {
            ++pads;
            continue;
        }
        if (v >= 64 || pads) return 0;
        acc = acc << 6 | v;
        if (++pending == 4) {
            if (written + 3 > room) return 0;
            out[written] = static_cast<uint8_t>(acc >> 16);
            out[written + 1] = static_cast<uint8_t>(acc >> 8);
            out[written + 2] = static_cast<uint8_t>(acc);
            written += 3;
            pending = 0;
            acc = 0;
        }
    }
    if (pending == 0) return pads <= 2 ? written : 0;
    if (pending == 1 || pending + pads != 4) return 0;
    if (pending == 2) {
        if (written + 1 > room) return 0;
        out[written++] = static_cast<uint8_t>(acc >> 4);
    } else {
        if (written + 2 > room) return 0;
        out[written++] = static_cast<uint8_t>(acc >> 10);
        out[written++] = static_cast<uint8_t>(acc >> 2);
    }
    return written;
}

size_t DecodeRoom(size_t n, size_t outSize) {
    return Base64DecodedRoom(n) < outSize ? Base64DecodedRoom(n) : outSize;
}

}  // namespace

size_t Base64DecodeStrict(const char* text, size_t n, uint8_t* out, size_t outSize) {
    if (!text || n == 0 || !out) return 0;
    const auto* t = reinterpret_cast<const uint8_t*>(text);
    const size_t room = DecodeRoom(n, outSize);
    size_t i = 0;
    size_t written = 0;
#ifdef CORVANE_BASE64_AVX2
    if (n >= 32 && HaveAvx2()) i = DecodeBlocksAvx2(t, n, out, room, &written);
#endif
    return DecodeScalar(t, n, out, room, i, written);
}

size_t Base64DecodeStrictScalar(const char* text, size_t n, uint8_t* out, size_t outSize) {
    if (!text || n == 0 || !out) return 0;
    return DecodeScalar(reinterpret_cast<const uint8_t*>(text), n, out, DecodeRoom(n, outSize), 0,
                        0);
}

size_t Base64DecodeStrictPlain(const char* text, size_t n, uint8_t* out, size_t outSize) {
    if (!text || n == 0 || !out) return 0;
    const size_t room = DecodeRoom(n, outSize);
    size_t written = 0, pads = 0;
    uint32_t acc = 0;
    unsigned pending = 0;
    for (size_t i = 0; i < n; ++i) {
        const uint8_t v = kDecode[static_cast<uint8_t>(text[i])];
        if (v == kPad) {
            ++pads;
        } else if (v >= 64 || pads) {
            return 0;
        } else {
            acc = acc << 6 | v;
            if (++pending == 4) {
                if (written + 3 > room) return 0;
                for (int k = 2; k >= 0; --k) out[written++] = static_cast<uint8_t>(acc >> (8 * k));
                acc = 0;
                pending = 0;
            }
        }
    }
    if (pending == 0) return pads <= 2 ? written : 0;
    if (pending == 1 || pending + pads != 4) return 0;
    const size_t bytes = pending - 1;
    if (written + bytes > room) return 0;
    acc <<= 6 * (4 - pending);
    for (size_t k = 0; k < bytes; ++k) out[written++] = static_cast<uint8_t>(acc >> (16 - 8 * k));
    return written;
}

size_t HexEncodeUpper(const uint8_t* bytes, size_t n, char* out) {
    if (!out) return 0;
    if (!bytes) n = 0;
    for (size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, kHex[bytes[i]].data(), 2);
    out[2 * n] = '\0';
    return 2 * n;
}

}  // namespace corvane::asn1
