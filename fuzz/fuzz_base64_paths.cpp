// The vector and four-at-a-time Base64 decoders against the plain character
// loop on any text and output size: same result, same bytes. And the vector
// and three-at-a-time encoders against the plain encoding loop on the same
// input taken as bytes, into exactly the room they need.
#include <cstdint>
#include <cstring>
#include <vector>

#include "asn1/base64.h"

using namespace corvane::asn1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 2 || size > 1 << 16) return 0;
    // The first byte picks how much of the room the output gets.
    const size_t n = size - 1;
    const char* text = reinterpret_cast<const char*>(data + 1);
    const size_t room = Base64DecodedRoom(n) * (data[0] % 5 + 1) / 5;
    // Exactly the room, so ASan sees a write past it.
    std::vector<uint8_t> want(room), fast(room), scalar(room);
    const size_t a = Base64DecodeStrictPlain(text, n, want.data(), room);
    const size_t b = Base64DecodeStrict(text, n, fast.data(), room);
    const size_t c = Base64DecodeStrictScalar(text, n, scalar.data(), room);
    if (a != b || a != c || a > room) __builtin_trap();
    if (a && (std::memcmp(want.data(), fast.data(), a) != 0 ||
              std::memcmp(want.data(), scalar.data(), a) != 0))
        __builtin_trap();

    const bool padding = data[0] & 0x80;
    const size_t textRoom = Base64EncodedRoom(n);
    std::vector<char> plain(textRoom), vector(textRoom), groups(textRoom);
    const uint8_t* bytes = data + 1;
    const size_t p = Base64EncodePlain(bytes, n, padding, plain.data(), textRoom);
    const size_t v = padding ? Base64EncodePadded(bytes, n, vector.data(), textRoom)
                             : Base64Encode(bytes, n, false, vector.data(), textRoom, nullptr);
    const size_t g = Base64EncodeScalar(bytes, n, padding, groups.data(), textRoom);
    if (p == 0 || p != v || p != g || p >= textRoom) __builtin_trap();
    if (std::memcmp(plain.data(), vector.data(), p + 1) != 0 ||
        std::memcmp(plain.data(), groups.data(), p + 1) != 0)
        __builtin_trap();
    return 0;
}
