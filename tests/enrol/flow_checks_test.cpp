#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "asn1/x509.h"
#include "crypto/hash.h"
#include "enrol/enrol_flow.h"
#include "enrol/envelope.h"
#include "enrol/request_builder.h"
#include "test_pki.h"

namespace corvane::enrol {
namespace {

using pki::Der;

PublicKeyRecord Key(uint32_t type, uint32_t length) {
    PublicKeyRecord k;
    std::memset(&k, 0, sizeof k);
    k.keyType = type;
    k.keyLength = length;
    return k;
}

// What the key reports after signing is believed only when it fits the
// 256-byte areas and the keys.
TEST(CheckReturnedSignatures, LengthsMustFitAreasAndKeys) {
    const PublicKeyRecord rsa1024 = Key(1, 128), rsa2048 = Key(1, 256), sm2 = Key(2, 32);
    struct Row {
        const char* name;
        const PublicKeyRecord* newKey;
        const PublicKeyRecord* device;
        uint32_t request, deviceLength;
        Status status;
    } rows[] = {
        {"RSA-1024 key, RSA-2048 device", &rsa1024, &rsa2048, 128, 256, Status::Ok},
        {"SM2 key, SM2 device", &sm2, &sm2, 64, 64, Status::Ok},
        {"RSA-2048 key, SM2 device", &rsa2048, &sm2, 256, 64, Status::Ok},
        {"request past its area", &rsa2048, &sm2, 257, 64, Status::BadData},
        {"device past its area", &sm2, &rsa2048, 64, 0xFFFFFFFF, Status::BadData},
        {"RSA request one short", &rsa1024, &sm2, 127, 64, Status::BadData},
        {"RSA request one long", &rsa1024, &sm2, 129, 64, Status::BadData},
        {"SM2 request in DER form", &sm2, &sm2, 72, 64, Status::BadData},
        {"SM2 device signature of 63", &sm2, &sm2, 64, 63, Status::BadData},
        {"RSA device of another size", &sm2, &rsa2048, 64, 128, Status::BadData},
        {"nothing reported", &sm2, &sm2, 0, 0, Status::BadData},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        SigningParameters p;
        std::memset(&p, 0, sizeof p);
        p.requestSignatureLength = r.request;
        p.deviceSignatureLength = r.deviceLength;
        EXPECT_EQ(CheckReturnedSignatures(p, *r.newKey, *r.device), r.status);
    }
    EXPECT_EQ(RawSignatureLength(sm2), 64u);
    EXPECT_EQ(RawSignatureLength(rsa2048), 256u);
}

// Base64 size with its zero, as the flow reports it.
uint32_t TextSize(uint32_t der) { return 4 * ((der + 2) / 3) + 1; }

// The request the flow assembles for this key and raw signature.
uint32_t RequestText(const PublicKeyRecord& key, const char* subject, uint32_t hash,
                     const Der& signature) {
    std::vector<uint8_t> info(10240), request(10240);
    uint32_t infoLength = static_cast<uint32_t>(info.size());
    EXPECT_EQ(BuildRequestInfo(&key, subject, info.data(), &infoLength), Status::Ok);
    uint32_t length = static_cast<uint32_t>(request.size());
    EXPECT_EQ(AssembleSignedRequest(info.data(), infoLength, signature.data(),
                                    static_cast<uint32_t>(signature.size()), hash, request.data(),
                                    &length),
              Status::Ok);
    return TextSize(length);
}

uint32_t EnvelopeText(const Der& certificate, bool rsaDevice, const Der& signature) {
    std::vector<uint8_t> out(10240);
    uint32_t length = 0;
    EXPECT_EQ(BuildDeviceSignatureEnvelope(
                  out, &length, certificate, rsaDevice ? crypto::kHashSha1 : crypto::kHashSm3,
                  rsaDevice ? kDeviceSignatureRsa : kDeviceSignatureSm2, signature),
              Status::Ok);
    return TextSize(length);
}

// Raw signatures of every length class: r and s (or the RSA value) led by
// a set top bit, a clear one, or zero bytes that DER drops.
std::vector<Der> Signatures(uint32_t length, bool curve) {
    const std::vector<std::vector<uint8_t>> leads = {
        {0xFF}, {0x7F}, {0x00, 0x80}, {0x00, 0x00, 0x01}};
    std::vector<Der> out;
    for (const auto& r : leads) {
        for (const auto& sLead : curve ? leads : std::vector<std::vector<uint8_t>>{{}}) {
            Der sig(length, 0x5A);
            std::copy(r.begin(), r.end(), sig.begin());
            if (curve) std::copy(sLead.begin(), sLead.end(), sig.begin() + length / 2);
            out.push_back(sig);
        }
    }
    return out;
}

// Every request and envelope the key could hand out fits the bounds, and
// the largest of them reaches them: the bounds are the true maximum.
TEST(LargestTexts, EveryRequestAndEnvelopeFitsAndTheLargestReachesThem) {
    EvpPkeyPtr issuer = pki::NewRsaKey(1024);
    struct Device {
        const char* name;
        EvpPkeyPtr key;
        Der certificate;
        PublicKeyRecord record;
    } devices[] = {{"RSA-1024 device", pki::NewRsaKey(1024), {}, {}},
                   {"SM2 device", pki::NewSm2Key(), {}, {}}};
    for (Device& d : devices) {
        d.certificate =
            pki::MakeCertificate(d.key.get(), issuer.get(), {0x42}, "Maker CA", "BOUND-0001");
        asn1::ParsedCertificate parsed{};
        ASSERT_EQ(asn1::ParseCertificate(d.certificate.data(),
                                         static_cast<uint32_t>(d.certificate.size()), nullptr, 0,
                                         &parsed),
                  Status::Ok);
        d.record = parsed.subjectKey;
    }
    const char* subject = "CN=BOUND-0001";
    struct Kind {
        uint32_t keyType, bits, hash;
    } kinds[] = {{TZ_KEY_TYPE_RSA, 1024, crypto::kHashSha1},
                 {TZ_KEY_TYPE_RSA, 1024, crypto::kHashMd5},
                 {TZ_KEY_TYPE_RSA, 2048, crypto::kHashSha512},
                 {TZ_KEY_TYPE_SM2, 256, crypto::kHashSm3}};
    for (const Device& d : devices) {
        for (const Kind& k : kinds) {
            SCOPED_TRACE(testing::Message() << d.name << ", key type " << k.keyType << " of "
                                            << k.bits << " bits, hash " << std::hex << k.hash);
            TextBounds bounds;
            ASSERT_EQ(
                LargestTexts(k.keyType, k.bits, k.hash, subject, d.certificate, d.record, &bounds),
                Status::Ok);
            // New keys: RSA moduli led by a set or a clear top bit, exponents
            // of 1, 3 and the modulus length; SM2 points of any value.
            std::vector<PublicKeyRecord> keys;
            const bool rsa = k.keyType == TZ_KEY_TYPE_RSA;
            const uint32_t bytes = rsa ? k.bits / 8 : 32;
            for (uint8_t lead : {0xFF, 0x80, 0x7F, 0x01}) {
                for (uint32_t exponentLength : {1u, 3u, bytes}) {
                    PublicKeyRecord key = Key(k.keyType, bytes);
                    std::memset(&key.u, 0x5A, sizeof key.u);
                    if (rsa) {
                        key.u.rsa.modulus[0] = lead;
                        key.u.rsa.exponentLength = exponentLength;
                        key.u.rsa.exponent[0] = exponentLength == bytes ? 0xFF : 0x01;
                    } else {
                        key.u.sm2.x[0] = lead;
                    }
                    keys.push_back(key);
                    if (!rsa) break;
                }
            }
            uint32_t largest = 0;
            for (const PublicKeyRecord& key : keys)
                for (const Der& sig : Signatures(RawSignatureLength(key), !rsa))
                    largest = std::max(largest, RequestText(key, subject, k.hash, sig));
            EXPECT_EQ(largest, bounds.request);

            const bool rsaDevice = d.record.keyType == TZ_KEY_TYPE_RSA;
            largest = 0;
            for (const Der& sig : Signatures(RawSignatureLength(d.record), !rsaDevice))
                largest = std::max(largest, EnvelopeText(d.certificate, rsaDevice, sig));
            EXPECT_EQ(largest, bounds.envelope);
        }
    }
    TextBounds bounds;
    EXPECT_EQ(LargestTexts(TZ_KEY_TYPE_SM2, 256, crypto::kHashSha1, subject, devices[0].certificate,
                           devices[0].record, &bounds),
              Status::InvalidArgument)
        << "an SM2 request names no algorithm with SHA-1";
}

}  // namespace
}  // namespace corvane::enrol
