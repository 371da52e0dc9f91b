#include "asn1/base64.h"

#include <array>
#include <cstring>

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
constexpr ShiftTable kD0 = MakeShift(18), kD1 = MakeShift(12), kD2 = MakeShift(6), kD3 = MakeShift(0);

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

size_t Base64Encode(const uint8_t* bytes, size_t n, bool padding, char* out, size_t capacity,
                    const char* alphabet) {
    if (!bytes || n == 0 || !out || capacity == 0) return 0;
    out[0] = '\0';
    if (n > (SIZE_MAX - 1) / 4 * 3 - 3 || capacity < Base64EncodedRoom(n)) return 0;
    const bool standard = !alphabet || std::strcmp(alphabet, kBase64Alphabet) == 0;
    if (!alphabet) alphabet = kBase64Alphabet;
    if (!standard && std::strlen(alphabet) < 64) return 0;
    char* p = out;
    size_t i = 0;
    if (standard) {
        for (; i + 3 <= n; i += 3) {
            uint32_t v = uint32_t{bytes[i]} << 16 | uint32_t{bytes[i + 1]} << 8 | bytes[i + 2];
            std::memcpy(p, kPairs[v >> 12].data(), 2);
            std::memcpy(p + 2, kPairs[v & 0xFFF].data(), 2);
            p += 4;
        }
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

size_t Base64EncodePadded(const uint8_t* bytes, size_t n, char* out, size_t capacity) {
    return Base64Encode(bytes, n, true, out, capacity, kBase64Alphabet);
}

size_t Base64DecodeStrict(const char* text, size_t n, uint8_t* out, size_t outSize) {
    if (!text || n == 0 || !out) return 0;
    const auto* t = reinterpret_cast<const uint8_t*>(text);
    size_t room = Base64DecodedRoom(n) < outSize ? Base64DecodedRoom(n) : outSize;
    size_t written = 0;
    size_t i = 0;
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

size_t HexEncodeUpper(const uint8_t* bytes, size_t n, char* out) {
    if (!out) return 0;
    if (!bytes) n = 0;
    for (size_t i = 0; i < n; ++i) std::memcpy(out + 2 * i, kHex[bytes[i]].data(), 2);
    out[2 * n] = '\0';
    return 2 * n;
}

}  // namespace corvane::asn1
