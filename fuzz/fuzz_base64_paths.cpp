// The vector and four-at-a-time Base64 decoders against the plain character
// loop on any text and output size: same result, same bytes.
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
    return 0;
}
