#include "keyaccess/key_match.h"

#include <algorithm>
#include <cstring>
#include <span>

#include "asn1/x509.h"
#include "base/guarded.h"
#include "crypto/curves.h"
#include "keyaccess/key_files.h"
#include "keyaccess/slots.h"

namespace corvane::keyaccess {
namespace {

constexpr uint32_t kRsaMinBytes = 128;
constexpr uint32_t kRsaMaxBytes = 512;
constexpr size_t kKeyFileHeader = 4;

// A big-endian number without its leading zero bytes.
ByteSpan Unsigned(const uint8_t* bytes, uint32_t n) {
    ByteSpan s(bytes, n);
    while (!s.empty() && s.front() == 0) s = s.subspan(1);
    return s;
}

bool SameNumber(const uint8_t* a, uint32_t an, const uint8_t* b, uint32_t bn) {
    ByteSpan x = Unsigned(a, an), y = Unsigned(b, bn);
    return std::equal(x.begin(), x.end(), y.begin(), y.end());
}

bool IsCurveType(uint32_t keyType) {
    return keyType != TZ_KEY_TYPE_SM2 && crypto::FindCurve(keyType) != nullptr;
}

}  // namespace

Status KeyFileToPublicKey(ByteSpan file, PublicKeyRecord* key) {
    if (!key) return Status::InvalidArgument;
    std::memset(key, 0, sizeof *key);
    ByteReader r(file);
    ByteSpan head;
    if (!r.take(kKeyFileHeader, &head)) return Status::BadData;
    const uint32_t size = uint32_t{head[1]} << 8 | head[2];
    if (head[3] == 1) {
        // SM2: X and Y of 32 bytes each.
        if (size != kSm2KeyFileSize) return Status::BadData;
        const uint32_t w = size / 8;
        ByteSpan x, y;
        if (!r.take(w, &x) || !r.take(w, &y)) return Status::BadData;
        key->keyType = TZ_KEY_TYPE_SM2;
        key->keyLength = w;
        std::memcpy(key->u.sm2.x, x.data(), w);
        std::memcpy(key->u.sm2.y, y.data(), w);
        return Status::Ok;
    }
    if (size < kRsaMinBytes || size > kRsaMaxBytes) return Status::BadKeySize;
    ByteSpan modulus, exponent;
    if (!r.take(size, &modulus) || !r.take(4, &exponent)) return Status::BadData;
    key->keyType = TZ_KEY_TYPE_RSA;
    key->keyLength = size;
    std::memcpy(key->u.rsa.modulus, modulus.data(), size);
    ByteSpan e = Unsigned(exponent.data(), 4);
    key->u.rsa.exponentLength = static_cast<uint32_t>(e.size());
    std::copy(e.begin(), e.end(), key->u.rsa.exponent);
    return Status::Ok;
}

Status CheckPublicKeyRecord(const PublicKeyRecord& key) {
    switch (key.keyType) {
        case TZ_KEY_TYPE_RSA:
            return key.keyLength >= 1 && key.keyLength <= kRsaMaxBytes &&
                           key.u.rsa.exponentLength >= 1 && key.u.rsa.exponentLength <= kRsaMaxBytes
                       ? Status::Ok
                       : Status::BadData;
        case TZ_KEY_TYPE_SM2:
            return key.keyLength == sizeof key.u.sm2.x ? Status::Ok : Status::BadData;
        default:
            return IsCurveType(key.keyType) && key.keyLength >= 1 &&
                           key.keyLength <= sizeof key.u.ec.x
                       ? Status::Ok
                       : Status::BadData;
    }
}

Status PublicKeysEqual(const PublicKeyRecord& a, const PublicKeyRecord& b, KeyParts parts) {
    CORVANE_TRY(CheckPublicKeyRecord(a));
    CORVANE_TRY(CheckPublicKeyRecord(b));
    if (a.keyType != b.keyType || a.keyLength != b.keyLength) return Status::BadData;
    bool same;
    if (a.keyType == TZ_KEY_TYPE_RSA) {
        same = SameNumber(a.u.rsa.modulus, a.keyLength, b.u.rsa.modulus, b.keyLength) &&
               (parts == KeyParts::ModulusOrPoint ||
                SameNumber(a.u.rsa.exponent, a.u.rsa.exponentLength, b.u.rsa.exponent,
                           b.u.rsa.exponentLength));
    } else if (a.keyType == TZ_KEY_TYPE_SM2) {
        same = std::memcmp(a.u.sm2.x, b.u.sm2.x, a.keyLength) == 0 &&
               std::memcmp(a.u.sm2.y, b.u.sm2.y, a.keyLength) == 0;
    } else {
        same = std::memcmp(a.u.ec.x, b.u.ec.x, a.keyLength) == 0 &&
               std::memcmp(a.u.ec.y, b.u.ec.y, a.keyLength) == 0;
    }
    return same ? Status::Ok : Status::BadData;
}

Status EnumerateContainers(const Middleware& mw, uint32_t slot, ContainerList* containers) {
    containers->count = TZ_MAX_CONTAINERS;
    CORVANE_TRY(mw.ContainerEnumerate(slot, containers->ids, &containers->count));
    containers->count = std::min(containers->count, TZ_MAX_CONTAINERS);
    return Status::Ok;
}

Status ExportPublicKey(const Middleware& mw, uint32_t container, uint32_t keySpec,
                       PublicKeyRecord* key) {
    std::memset(key, 0, sizeof *key);
    CORVANE_TRY(mw.PublicKeyExport(container, keySpec, key));
    return CheckPublicKeyRecord(*key);
}

Status FindContainerForCertificate(const Middleware& mw, uint32_t slot, ByteSpan certificate,
                                   uint32_t* container, uint32_t* keySpec) {
    asn1::ParsedCertificate parsed{};
    CORVANE_TRY(asn1::ParseCertificate(
        certificate.data(), static_cast<uint32_t>(certificate.size()), nullptr, 0, &parsed));
    ContainerList containers;
    CORVANE_TRY(EnumerateContainers(mw, slot, &containers));
    for (uint32_t i = 0; i < containers.count; ++i) {
        for (uint32_t spec : {TZ_KEY_SPEC_SIGNATURE, TZ_KEY_SPEC_EXCHANGE}) {
            PublicKeyRecord key;
            if (!Ok(ExportPublicKey(mw, containers.ids[i], spec, &key))) continue;
            if (Ok(PublicKeysEqual(key, parsed.subjectKey))) {
                *container = containers.ids[i];
                *keySpec = spec;
                return Status::Ok;
            }
        }
    }
    return Status::NotFound;
}

Status WriteCertificate(const char* serial, const uint8_t* certificate, uint32_t length) {
    if (!serial || !certificate || length == 0) return Status::BadParameter;
    const Middleware* mw = nullptr;
    CORVANE_TRY(EnsureBound(&mw));
    uint32_t slot = 0;
    CORVANE_TRY(FindSlotBySerial(*mw, serial, &slot));
    if (length > kDerObjectRoom) return Status::BadLength;
    return Guarded([&] {
        Bytes copy(certificate, certificate + length);
        ExchangeGuard exchange = mw->Exchange(slot);
        CORVANE_TRY(exchange.status());
        (void)mw->SelectFile(slot, kFileCertificateWrite);
        uint32_t container = 0, keySpec = 0;
        CORVANE_TRY(FindContainerForCertificate(*mw, slot, copy, &container, &keySpec));
        return mw->CertificateWrite(container, keySpec, copy.data(), length);
    });
}

}  // namespace corvane::keyaccess
