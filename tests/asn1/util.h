// Small helpers shared by the codec tests.
#pragma once

#include <cctype>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "asn1/der.h"
#include "base/status.h"
#include "hex.h"

namespace corvane {
// GoogleTest finds PrintTo by argument-dependent lookup, so it has to stand in the namespace of
// Status, not in the test namespace.
inline void PrintTo(Status s, std::ostream* os) {
    *os << "0x" << std::hex << static_cast<uint32_t>(s);
}
}  // namespace corvane

namespace corvane::asn1 {
inline void PrintTo(DerFault f, std::ostream* os) { *os << "DerFault " << static_cast<int>(f); }
}  // namespace corvane::asn1

namespace corvane::asn1::test {

using Bytes = std::vector<uint8_t>;

using corvane::testing::Hex;

inline std::string ToHex(const uint8_t* p, size_t n) {
    static const char* d = "0123456789ABCDEF";
    std::string s;
    for (size_t i = 0; i < n; ++i) {
        // The high half goes first and nothing separates the bytes: 0x0A gives "0A".
        s += d[p[i] >> 4];
        s += d[p[i] & 15];
    }
    return s;
}
inline std::string ToHex(const Bytes& b) { return ToHex(b.data(), b.size()); }

inline uint32_t Code(Status s) { return static_cast<uint32_t>(s); }

// Parses bytes into a tree, or null.
inline DerNodePtr Parse(const Bytes& b, Status* status = nullptr) {
    DerNode* n = nullptr;
    Status s = DerParse(b.data(), static_cast<uint32_t>(b.size()), &n);
    if (status) *status = s;
    // The tree is owned from here on; after a failure n is not taken over.
    return DerNodePtr(s == Status::Ok ? n : nullptr);
}

// Encodes a tree, empty on failure.
inline Bytes Encode(const DerNode* node) {
    uint32_t n = 0;
    // The first call, without a buffer, asks for the size; the second writes, and the result is
    // cut to the length that it reports.
    if (DerEncode(node, nullptr, &n) != Status::Ok) return {};
    Bytes out(n);
    if (DerEncode(node, out.data(), &n) != Status::Ok) return {};
    out.resize(n);
    return out;
}

}  // namespace corvane::asn1::test
