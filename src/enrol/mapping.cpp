#include "enrol/mapping.h"

#include <array>
#include <cstring>

#include <openssl/obj_mac.h>

#include "corvane/middleware.h"
#include "crypto/hash.h"

namespace corvane::enrol {
namespace {

using namespace corvane::crypto;
constexpr uint32_t kMd5 = kHashMd5, kSha1 = kHashSha1, kSha256 = kHashSha256,
                   kSha384 = kHashSha384, kSha512 = kHashSha512, kSm3 = kHashSm3;

struct KeyTypeRow {
    uint32_t argument, keyType, bits;
};
constexpr std::array<KeyTypeRow, 3> kKeyTypes = {{
    {1, TZ_KEY_TYPE_RSA, 1024},
    {2, TZ_KEY_TYPE_RSA, 2048},
    {4, TZ_KEY_TYPE_SM2, 256},
}};

constexpr std::array<uint32_t, 5> kHashArguments = {kMd5, kSha1, kSha384, kSha512, kSm3};

struct DigestRow {
    uint32_t hash;
    int nid;
};
constexpr std::array<DigestRow, 6> kDigests = {{
    {kMd5, NID_md5},
    {kSha1, NID_sha1},
    {kSha256, NID_sha256},
    {kSha384, NID_sha384},
    {kSha512, NID_sha512},
    {kSm3, NID_sm3},
}};

struct AlgorithmDerRow {
    uint32_t hash;
    uint8_t length;
    uint8_t der[15];
};
// SEQUENCE { OID, NULL }: the RSA signatures, and SM2-with-SM3 for SM3.
constexpr std::array<AlgorithmDerRow, 6> kAlgorithmDer = {{
    {kMd5, 15, {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x04, 0x05, 0x00}},
    {kSha1, 15, {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x05, 0x05, 0x00}},
    {kSha256, 15, {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b, 0x05, 0x00}},
    {kSha384, 15, {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0c, 0x05, 0x00}},
    {kSha512, 15, {0x30, 0x0d, 0x06, 0x09, 0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0d, 0x05, 0x00}},
    {kSm3, 14, {0x30, 0x0c, 0x06, 0x08, 0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x75, 0x05, 0x00}},
}};

// Key-type classes of the signature table.
enum class KeyClass { Rsa, Sm2, Curve };
struct SignatureOidRow {
    KeyClass keyClass;
    uint32_t hash;
    const char* oid;
};
constexpr std::array<SignatureOidRow, 12> kSignatureOids = {{
    {KeyClass::Rsa, kMd5, "1.2.840.113549.1.1.4"},
    {KeyClass::Rsa, kSha1, "1.2.840.113549.1.1.5"},
    {KeyClass::Rsa, kSha256, "1.2.840.113549.1.1.11"},
    {KeyClass::Rsa, kSha384, "1.2.840.113549.1.1.12"},
    {KeyClass::Rsa, kSha512, "1.2.840.113549.1.1.13"},
    // RSA with SM3: not what the key is handed for SM3 (the SM2 signature).
    {KeyClass::Rsa, kSm3, "1.2.156.10197.1.504"},
    {KeyClass::Sm2, kSm3, "1.2.156.10197.1.501"},
    {KeyClass::Curve, 0, "1.2.840.10045.4.3"},
    {KeyClass::Curve, kSha1, "1.2.840.10045.4.1"},
    {KeyClass::Curve, kSha256, "1.2.840.10045.4.3.2"},
    {KeyClass::Curve, kSha384, "1.2.840.10045.4.3.3"},
    {KeyClass::Curve, kSha512, "1.2.840.10045.4.3.4"},
}};

}  // namespace

Status MapKeyTypeArgument(uint32_t argument, uint32_t* keyType, uint32_t* bits) {
    for (const KeyTypeRow& row : kKeyTypes) {
        if (row.argument != argument) continue;
        if (!keyType || !bits) return Status::BadParameter;
        *keyType = row.keyType;
        *bits = row.bits;
        return Status::Ok;
    }
    return Status::BadParameter;
}

Status MapHashArgument(uint32_t argument, uint32_t* hash) {
    if (argument < 1 || argument > kHashArguments.size() || !hash) return Status::BadParameter;
    *hash = kHashArguments[argument - 1];
    return Status::Ok;
}

Status HashDigestNid(uint32_t hash, int* nid) {
    if (!nid) return Status::BadParameter;
    for (const DigestRow& row : kDigests) {
        if (row.hash != hash) continue;
        *nid = row.nid;
        return Status::Ok;
    }
    return Status::BadParameter;
}

Status HashSignatureAlgorithmDer(uint32_t hash, std::span<uint8_t> out, uint32_t* length) {
    for (const AlgorithmDerRow& row : kAlgorithmDer) {
        if (row.hash != hash) continue;
        if (!length || out.size() < row.length) return Status::BadParameter;
        std::memcpy(out.data(), row.der, row.length);
        *length = row.length;
        return Status::Ok;
    }
    return Status::BadParameter;
}

Status SignatureAlgorithmOid(uint32_t hash, uint32_t keyType, std::span<char> text) {
    KeyClass keyClass;
    if (keyType == TZ_KEY_TYPE_RSA)
        keyClass = KeyClass::Rsa;
    else if (keyType == TZ_KEY_TYPE_SM2)
        keyClass = KeyClass::Sm2;
    else if (keyType & TZ_KEY_TYPE_EC_FLAG)
        keyClass = KeyClass::Curve;
    else
        return Status::InvalidArgument;
    for (const SignatureOidRow& row : kSignatureOids) {
        if (row.keyClass != keyClass || row.hash != hash) continue;
        size_t n = std::strlen(row.oid) + 1;
        if (text.size() < n) return Status::InvalidArgument;
        std::memcpy(text.data(), row.oid, n);
        return Status::Ok;
    }
    return Status::InvalidArgument;
}

}  // namespace corvane::enrol
