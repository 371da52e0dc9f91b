// Base64 (RFC 4648, standard alphabet, "=" padding, no line breaks) and
// upper-case hex. These return counts: characters or bytes produced, 0
// meaning failure.
#pragma once

#include <cstddef>
#include <cstdint>

namespace corvane::asn1 {

inline constexpr char kBase64Alphabet[] =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Room Base64Encode needs for n bytes: 4 x ceil(n / 3) + 1.
constexpr size_t Base64EncodedRoom(size_t n) { return 4 * ((n + 2) / 3) + 1; }
// Most bytes n characters can decode to: 3 x ceil(n / 4).
constexpr size_t Base64DecodedRoom(size_t n) { return 3 * ((n + 3) / 4); }

// Encodes n bytes into out (capacity bytes, at least Base64EncodedRoom(n))
// with the 64-character alphabet (null: the standard one) and, when padding
// is set, "=" padding; terminates the text. Returns its length; 0 (and an
// empty text when out has room) on failure.
size_t Base64Encode(const uint8_t* bytes, size_t n, bool padding, char* out, size_t capacity,
                    const char* alphabet);
// Standard alphabet with padding: the form the library uses.
size_t Base64EncodePadded(const uint8_t* bytes, size_t n, char* out, size_t capacity);
// The standard alphabet without the vector path (three bytes at a time), and
// the plain character-by-character form both are checked against.
size_t Base64EncodeScalar(const uint8_t* bytes, size_t n, bool padding, char* out, size_t capacity);
size_t Base64EncodePlain(const uint8_t* bytes, size_t n, bool padding, char* out, size_t capacity);
// Decodes exactly n characters of strict Base64 into out (outSize bytes).
// White space, other characters, data after "=", more than two "=", a lone
// last character and output beyond outSize fail (0; out may be partly
// written). Returns the number of bytes.
size_t Base64DecodeStrict(const char* text, size_t n, uint8_t* out, size_t outSize);
// The same without the vector path (four characters at a time), and the
// plain character-by-character form both are checked against.
size_t Base64DecodeStrictScalar(const char* text, size_t n, uint8_t* out, size_t outSize);
size_t Base64DecodeStrictPlain(const char* text, size_t n, uint8_t* out, size_t outSize);
// Two upper-case hex digits per byte and a terminating zero into out (room
// for 2n + 1); returns 2n.
size_t HexEncodeUpper(const uint8_t* bytes, size_t n, char* out);

}  // namespace corvane::asn1
