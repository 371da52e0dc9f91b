// The nine named curves the library knows, by its own key-type codes. A
// fixed table, so parsers need no started runtime to size a curve key.
#pragma once

#include <array>
#include <cstdint>
#include <openssl/obj_mac.h>

namespace corvane::crypto {

struct CurveInfo {
    uint32_t keyType;     // 2 SM2, 0x101..0x105, 0x111..0x113
    int nid;              // OpenSSL's built-in named curve
    const char* oid;      // namedCurve OID text
    uint32_t fieldBytes;  // degree rounded up to bytes: length of X and Y
    uint32_t orderBytes;  // group order rounded up to bytes: key length, signature halves
    const char* comment;  // OpenSSL's description of the curve
};

inline constexpr std::array<CurveInfo, 9> kCurves = {{
    {0x002, NID_sm2, "1.2.156.10197.1.301", 32, 32, "SM2 curve over a 256 bit prime field"},
    {0x101, NID_X9_62_prime192v1, "1.2.840.10045.3.1.1", 24, 24,
     "NIST/X9.62/SECG curve over a 192 bit prime field"},
    {0x102, NID_secp224r1, "1.3.132.0.33", 28, 28, "NIST/SECG curve over a 224 bit prime field"},
    {0x103, NID_X9_62_prime256v1, "1.2.840.10045.3.1.7", 32, 32,
     "X9.62/SECG curve over a 256 bit prime field"},
    {0x104, NID_secp384r1, "1.3.132.0.34", 48, 48, "NIST/SECG curve over a 384 bit prime field"},
    {0x105, NID_secp521r1, "1.3.132.0.35", 66, 66, "NIST/SECG curve over a 521 bit prime field"},
    {0x111, NID_secp192k1, "1.3.132.0.31", 24, 24, "SECG curve over a 192 bit prime field"},
    {0x112, NID_secp224k1, "1.3.132.0.32", 28, 29, "SECG curve over a 224 bit prime field"},
    {0x113, NID_secp256k1, "1.3.132.0.10", 32, 32, "SECG curve over a 256 bit prime field"},
}};

// The entry of a key-type code, or null.
constexpr const CurveInfo* FindCurve(uint32_t keyType) {
    for (const CurveInfo& c : kCurves)
        if (c.keyType == keyType) return &c;
    return nullptr;
}

}  // namespace corvane::crypto
