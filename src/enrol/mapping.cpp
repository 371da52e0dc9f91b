#include "enrol/mapping.h"

#include <array>
#include <cstring>

#include <openssl/obj_mac.h>

#include "asn1/der.h"
#include "asn1/oid.h"
#include "corvane/middleware.h"
#include "crypto/hash.h"

namespace corvane::enrol {
namespace {

using namespace corvane::crypto;
constexpr uint32_t kMd5 = kHashMd5, kSha1 = kHashSha1, kSha256 = kHashSha256, kSha384 = kHashSha384,
                   kSha512 = kHashSha512, kSm3 = kHashSm3;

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
    // The SM3 identifier names the SM2 signature, every other one an RSA
    // signature: the key type plays no part.
    const char* oid =
        asn1::SignatureAlgorithmText(hash == kSm3 ? TZ_KEY_TYPE_SM2 : TZ_KEY_TYPE_RSA, hash);
    if (!oid || !length) return Status::BadParameter;
    // SEQUENCE { OID, NULL }
    uint8_t body[asn1::kOidTlvMax + 2];
    uint32_t n = asn1::DerWriteTlv(asn1::kTagOid, reinterpret_cast<const uint8_t*>(oid), 0, body,
                                   sizeof body);
    if (n == 0) return Status::BadParameter;
    n += asn1::DerWriteTlv(asn1::kTagNull, nullptr, 0, body + n, sizeof body - n);
    uint32_t room = out.size() < UINT32_MAX ? static_cast<uint32_t>(out.size()) : UINT32_MAX;
    uint32_t written = asn1::DerWriteTlv(asn1::kTagSequence, body, n, out.data(), room);
    if (written == 0) return Status::BadParameter;
    *length = written;
    return Status::Ok;
}

Status SignatureAlgorithmOid(uint32_t hash, uint32_t keyType, std::span<char> text) {
    // Every curve key signs with the algorithms of the unnamed curve.
    uint32_t signer;
    if (keyType == TZ_KEY_TYPE_RSA || keyType == TZ_KEY_TYPE_SM2)
        signer = keyType;
    else if (keyType & TZ_KEY_TYPE_EC_FLAG)
        signer = TZ_KEY_TYPE_EC_UNNAMED;
    else
        return Status::InvalidArgument;
    const char* oid = asn1::SignatureAlgorithmText(signer, hash);
    if (!oid) return Status::InvalidArgument;
    size_t n = std::strlen(oid) + 1;
    if (text.size() < n) return Status::InvalidArgument;
    std::memcpy(text.data(), oid, n);
    return Status::Ok;
}

}  // namespace corvane::enrol
