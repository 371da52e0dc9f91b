// Base64DecodeStrict on any text within an exact-size output; what it
// decodes encodes to text that decodes to the same bytes. And the encoder
// round trip over the raw input.
#include <cstdint>
#include <cstring>
#include <vector>

#include "asn1/base64.h"

using namespace corvane::asn1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 20) return 0;
    std::vector<char> text(data, data + size);
    size_t room = size / 2 + 1;  // smaller than the text allows: bounded by it
    std::vector<uint8_t> out(room);
    size_t n = Base64DecodeStrict(text.data(), size, out.data(), room);
    if (n > room) __builtin_trap();
    if (n) {
        std::vector<char> again(Base64EncodedRoom(n));
        size_t len = Base64EncodePadded(out.data(), n, again.data(), again.size());
        if (len == 0 || len > size) __builtin_trap();
        std::vector<uint8_t> back(Base64DecodedRoom(len));
        if (Base64DecodeStrict(again.data(), len, back.data(), back.size()) != n ||
            std::memcmp(back.data(), out.data(), n) != 0)
            __builtin_trap();
    }
    std::vector<char> enc(Base64EncodedRoom(size));
    size_t len = Base64EncodePadded(data, size, enc.data(), enc.size());
    if (len != enc.size() - 1) __builtin_trap();
    std::vector<uint8_t> dec(Base64DecodedRoom(len));
    if (Base64DecodeStrict(enc.data(), len, dec.data(), dec.size()) != size ||
        std::memcmp(dec.data(), data, size) != 0)
        __builtin_trap();
    std::vector<char> hex(2 * size + 1);
    if (HexEncodeUpper(data, size, hex.data()) != 2 * size || hex[2 * size] != 0) __builtin_trap();
    return 0;
}
