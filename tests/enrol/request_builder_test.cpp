#include "enrol/request_builder.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "asn1/der.h"
#include "hex.h"
#include "test_pki.h"

namespace corvane::enrol {
namespace {

using corvane::testing::Hex;
using pki::Der;

constexpr uint32_t kSha1 = 0x80000002, kSha256 = 0x80000003, kSm3 = 0x80000006;

PublicKeyRecord Sm2Record(uint8_t xFirst = 0x11, uint8_t yFirst = 0x22) {
    PublicKeyRecord k;
    std::memset(&k, 0, sizeof k);
    k.keyType = TZ_KEY_TYPE_SM2;
    k.keyLength = 32;
    for (int i = 0; i < 32; ++i) {
        k.u.sm2.x[i] = static_cast<uint8_t>(xFirst + i);
        k.u.sm2.y[i] = static_cast<uint8_t>(yFirst + i);
    }
    return k;
}

PublicKeyRecord RecordOf(EVP_PKEY* key) {
    PublicKeyRecord k;
    std::memset(&k, 0, sizeof k);
    if (EVP_PKEY_is_a(key, "RSA")) {
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(key, OSSL_PKEY_PARAM_RSA_E, &e);
        k.keyType = TZ_KEY_TYPE_RSA;
        k.keyLength = static_cast<uint32_t>(BN_num_bytes(n));
        BN_bn2bin(n, k.u.rsa.modulus);
        k.u.rsa.exponentLength = static_cast<uint32_t>(BN_num_bytes(e));
        BN_bn2bin(e, k.u.rsa.exponent);
        BN_free(n);
        BN_free(e);
    } else {
        uint8_t point[65];
        size_t len = 0;
        EVP_PKEY_get_octet_string_param(key, OSSL_PKEY_PARAM_PUB_KEY, point, sizeof point, &len);
        k.keyType = TZ_KEY_TYPE_SM2;
        k.keyLength = 32;
        std::memcpy(k.u.sm2.x, point + 1, 32);
        std::memcpy(k.u.sm2.y, point + 33, 32);
    }
    return k;
}

Der Info(const PublicKeyRecord& key, const char* subject) {
    uint32_t length = 0;
    EXPECT_EQ(BuildRequestInfo(&key, subject, nullptr, &length), Status::Ok);
    Der out(length);
    EXPECT_EQ(BuildRequestInfo(&key, subject, out.data(), &length), Status::Ok);
    EXPECT_EQ(length, out.size());
    return out;
}

TEST(EcSignatureToDer, IntegersMinimalWithSignPadding) {
    struct Row {
        const char* name;
        uint8_t rFirst, sFirst;
        const char* rHead;  // INTEGER header and any added or kept bytes
        const char* sHead;
        size_t rSkip, sSkip;  // leading raw bytes dropped
    } rows[] = {
        {"both below 0x80", 0x01, 0x7f, "02 20", "02 20", 0, 0},
        {"r padded", 0x80, 0x33, "02 21 00", "02 20", 0, 0},
        {"both padded", 0xff, 0x80, "02 21 00", "02 21 00", 0, 0},
        {"r leading zero dropped", 0x00, 0x44, "02 1f", "02 20", 1, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Der raw(64, 0x5c);
        raw[0] = r.rFirst;
        raw[32] = r.sFirst;
        Der rh = Hex(r.rHead), sh = Hex(r.sHead);
        Der body = rh;
        body.insert(body.end(), raw.begin() + static_cast<long>(r.rSkip), raw.begin() + 32);
        body.insert(body.end(), sh.begin(), sh.end());
        body.insert(body.end(), raw.begin() + 32 + static_cast<long>(r.sSkip), raw.end());
        Der want = {0x30, static_cast<uint8_t>(body.size())};
        want.insert(want.end(), body.begin(), body.end());

        uint32_t length = 0;
        ASSERT_EQ(EcSignatureToDer(raw.data(), raw.size(), nullptr, &length), Status::Ok);
        EXPECT_EQ(length, want.size());
        Der out(length + 4, 0xEE);
        length = static_cast<uint32_t>(out.size());
        ASSERT_EQ(EcSignatureToDer(raw.data(), raw.size(), out.data(), &length), Status::Ok);
        EXPECT_EQ(Der(out.begin(), out.begin() + length), want);
        // One byte short: the needed length, nothing written.
        Der small(want.size() - 1, 0xEE);
        length = static_cast<uint32_t>(small.size());
        EXPECT_EQ(EcSignatureToDer(raw.data(), raw.size(), small.data(), &length),
                  Status::BufferTooSmall);
        EXPECT_EQ(length, want.size());
        EXPECT_EQ(small, Der(want.size() - 1, 0xEE));
    }
}

TEST(EcSignatureToDer, RefusedInputs) {
    uint8_t raw[65] = {1};
    uint32_t length = 100;
    EXPECT_EQ(EcSignatureToDer(nullptr, 64, nullptr, &length), Status::BadData);
    EXPECT_EQ(EcSignatureToDer(raw, 0, nullptr, &length), Status::BadData);
    EXPECT_EQ(EcSignatureToDer(raw, 63, nullptr, &length), Status::BadData);
    EXPECT_EQ(EcSignatureToDer(raw, 65, nullptr, &length), Status::BadData);
    EXPECT_EQ(length, 100u);
    EXPECT_EQ(EcSignatureToDer(raw, 64, nullptr, nullptr), Status::InvalidArgument);
}

TEST(RequestBuilderSetPublicKey, KeyTypeAndLength) {
    struct Row {
        uint32_t type, length;
        bool accepted;
    } rows[] = {
        {1, 128, true},     {1, 256, true},     {1, 512, true},     {1, 64, false},
        {1, 255, false},    {1, 0, false},      {2, 32, true},      {2, 31, false},
        {2, 33, false},     {0x103, 32, true},  {0x105, 66, true},  {0x112, 29, true},
        {0x112, 28, false}, {0x100, 32, false}, {0x106, 32, false}, {3, 32, false},
        {0, 0, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.type << " " << std::dec << r.length);
        RequestBuilder* b = nullptr;
        ASSERT_EQ(RequestBuilderCreate(&b), Status::Ok);
        PublicKeyRecord k;
        std::memset(&k, 0x01, sizeof k);
        k.keyType = r.type;
        k.keyLength = r.length;
        EXPECT_EQ(RequestBuilderSetPublicKey(b, &k),
                  r.accepted ? Status::Ok : Status::InvalidArgument);
        EXPECT_EQ(b->keyPresent, r.accepted);
        EXPECT_EQ(b->key.keyType, r.accepted ? r.type : 0u);
        RequestBuilderFree(b);
    }
}

TEST(RequestBuilderEncode, NeedsKeyAndSubject) {
    RequestBuilder* b = nullptr;
    ASSERT_EQ(RequestBuilderCreate(&b), Status::Ok);
    uint32_t length = 0;
    EXPECT_EQ(RequestBuilderEncode(b, nullptr, &length), Status::RequestIncomplete);
    ASSERT_EQ(RequestBuilderSetSubject(b, "CN=first"), Status::Ok);
    EXPECT_EQ(RequestBuilderEncode(b, nullptr, &length), Status::RequestIncomplete);
    PublicKeyRecord k = Sm2Record();
    ASSERT_EQ(RequestBuilderSetPublicKey(b, &k), Status::Ok);
    ASSERT_EQ(RequestBuilderSetSubject(b, "CN=ABC"), Status::Ok);  // replaces the first
    ASSERT_EQ(RequestBuilderEncode(b, nullptr, &length), Status::Ok);
    Der out(length);
    ASSERT_EQ(RequestBuilderEncode(b, out.data(), &length), Status::Ok);
    EXPECT_EQ(out, Info(k, "CN=ABC"));
    RequestBuilderFree(b);

    ASSERT_EQ(RequestBuilderCreate(&b), Status::Ok);
    ASSERT_EQ(RequestBuilderSetPublicKey(b, &k), Status::Ok);
    EXPECT_EQ(RequestBuilderEncode(b, nullptr, &length), Status::RequestIncomplete);
    RequestBuilderFree(b);
}

TEST(BuildRequestInfo, Sm2WithCnAbcBytes) {
    PublicKeyRecord k = Sm2Record();
    Der want =
        Hex("30 70 02 01 00"
            " 30 0e 31 0c 30 0a 06 03 55 04 03 0c 03 41 42 43"
            " 30 59 30 13 06 07 2a 86 48 ce 3d 02 01 06 08 2a 81 1c cf 55 01 82 2d 03 42 00 04");
    want.insert(want.end(), k.u.sm2.x, k.u.sm2.x + 32);
    want.insert(want.end(), k.u.sm2.y, k.u.sm2.y + 32);
    want.push_back(0xa0);
    want.push_back(0x00);
    EXPECT_EQ(Info(k, "CN=ABC"), want);
}

TEST(BuildRequestInfo, CopyOutRule) {
    PublicKeyRecord k = Sm2Record();
    uint32_t length = 0;
    ASSERT_EQ(BuildRequestInfo(&k, "CN=ABC", nullptr, &length), Status::Ok);
    EXPECT_EQ(length, 114u);
    Der out(length, 0xEE);
    uint32_t small = length - 1;
    EXPECT_EQ(BuildRequestInfo(&k, "CN=ABC", out.data(), &small), Status::BufferTooSmall);
    EXPECT_EQ(small, length);
    EXPECT_EQ(out, Der(length, 0xEE));
    EXPECT_EQ(BuildRequestInfo(&k, "CN=ABC", out.data(), &length), Status::Ok);
    EXPECT_EQ(BuildRequestInfo(nullptr, "CN=ABC", nullptr, &length), Status::InvalidArgument);
    EXPECT_EQ(BuildRequestInfo(&k, nullptr, nullptr, &length), Status::InvalidArgument);
    EXPECT_EQ(BuildRequestInfo(&k, "CN=ABC", nullptr, nullptr), Status::InvalidArgument);
    PublicKeyRecord shortKey = k;
    shortKey.keyLength = 31;
    EXPECT_EQ(BuildRequestInfo(&shortKey, "CN=ABC", nullptr, &length), Status::InvalidArgument);
}

TEST(EncodeSubjectPublicKeyInfo, RsaIntegers) {
    struct Row {
        const char* name;
        uint8_t modulusFirst;
        Der exponent;
        const char* modulusHead;
        const char* exponentTlv;
    } rows[] = {
        {"exponent with leading zero", 0x7f, Hex("00 01 00 01"), "02 81 80 7f", "02 03 01 00 01"},
        {"modulus top bit set", 0x80, Hex("01 00 01"), "02 81 81 00 80", "02 03 01 00 01"},
        {"exponent 3", 0xc5, Hex("03"), "02 81 81 00 c5", "02 01 03"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        PublicKeyRecord k;
        std::memset(&k, 0, sizeof k);
        k.keyType = TZ_KEY_TYPE_RSA;
        k.keyLength = 128;
        std::memset(k.u.rsa.modulus, 0x5a, 128);
        k.u.rsa.modulus[0] = r.modulusFirst;
        k.u.rsa.exponentLength = static_cast<uint32_t>(r.exponent.size());
        std::memcpy(k.u.rsa.exponent, r.exponent.data(), r.exponent.size());
        asn1::DerNode* node = nullptr;
        ASSERT_EQ(EncodeSubjectPublicKeyInfo(&k, &node), Status::Ok);
        asn1::DerNodePtr owner(node);
        uint32_t length = 0;
        ASSERT_EQ(asn1::DerEncode(node, nullptr, &length), Status::Ok);
        Der der(length);
        ASSERT_EQ(asn1::DerEncode(node, der.data(), &length), Status::Ok);
        EXPECT_TRUE(pki::Contains(der, Hex("30 0d 06 09 2a 86 48 86 f7 0d 01 01 01 05 00")));
        EXPECT_TRUE(pki::Contains(der, Hex(r.modulusHead)));
        Der tail = Hex(r.exponentTlv);
        ASSERT_GE(der.size(), tail.size());
        EXPECT_EQ(Der(der.end() - static_cast<long>(tail.size()), der.end()), tail);
        const uint8_t* p = der.data();
        EVP_PKEY* parsed = d2i_PUBKEY(nullptr, &p, static_cast<long>(der.size()));
        EXPECT_NE(parsed, nullptr) << "OpenSSL takes the SubjectPublicKeyInfo";
        EVP_PKEY_free(parsed);
    }
}

TEST(EncodeSubjectPublicKeyInfo, CurveKeysAndRefusals) {
    PublicKeyRecord k;
    std::memset(&k, 0x33, sizeof k);
    k.keyType = 0x103;
    k.keyLength = 32;
    asn1::DerNode* node = nullptr;
    ASSERT_EQ(EncodeSubjectPublicKeyInfo(&k, &node), Status::Ok);
    asn1::DerNodePtr owner(node);
    uint32_t length = 0;
    ASSERT_EQ(asn1::DerEncode(node, nullptr, &length), Status::Ok);
    Der der(length);
    ASSERT_EQ(asn1::DerEncode(node, der.data(), &length), Status::Ok);
    EXPECT_EQ(
        Der(der.begin(), der.begin() + 27),
        Hex("30 59 30 13 06 07 2a 86 48 ce 3d 02 01 06 08 2a 86 48 ce 3d 03 01 07 03 42 00 04"));
    k.keyLength = 257;
    EXPECT_EQ(EncodeSubjectPublicKeyInfo(&k, &node), Status::InvalidArgument);
    k.keyType = 3;
    k.keyLength = 32;
    EXPECT_EQ(EncodeSubjectPublicKeyInfo(&k, &node), Status::InvalidArgument);
}

// A request OpenSSL parses and whose self-signature it verifies.
struct SignedCase {
    const char* name;
    bool sm2;
    uint32_t hash;
    const EVP_MD* (*md)();
};

TEST(AssembleSignedRequest, OpenSslVerifiesSelfSignature) {
    SignedCase cases[] = {
        {"RSA SHA-1", false, kSha1, EVP_sha1},
        {"RSA SHA-256", false, kSha256, EVP_sha256},
        {"SM2 SM3", true, kSm3, EVP_sm3},
    };
    for (const SignedCase& c : cases) {
        SCOPED_TRACE(c.name);
        EvpPkeyPtr key = c.sm2 ? pki::NewSm2Key() : pki::NewRsaKey(1024);
        PublicKeyRecord record = RecordOf(key.get());
        Der info = Info(record, "CN=ABC123");
        Der raw;
        if (c.sm2) {
            raw = pki::DeviceSign(key.get(), info);  // SM2 with Z, r || s
        } else {
            EvpMdCtxPtr ctx(EVP_MD_CTX_new());
            ASSERT_EQ(EVP_DigestSignInit(ctx.get(), nullptr, c.md(), nullptr, key.get()), 1);
            size_t n = 0;
            ASSERT_EQ(EVP_DigestSign(ctx.get(), nullptr, &n, info.data(), info.size()), 1);
            raw.resize(n);
            ASSERT_EQ(EVP_DigestSign(ctx.get(), raw.data(), &n, info.data(), info.size()), 1);
        }
        uint32_t length = 0;
        ASSERT_EQ(
            AssembleSignedRequest(info.data(), static_cast<uint32_t>(info.size()), raw.data(),
                                  static_cast<uint32_t>(raw.size()), c.hash, nullptr, &length),
            Status::Ok);
        Der req(length);
        ASSERT_EQ(
            AssembleSignedRequest(info.data(), static_cast<uint32_t>(info.size()), raw.data(),
                                  static_cast<uint32_t>(raw.size()), c.hash, req.data(), &length),
            Status::Ok);
        EXPECT_TRUE(pki::Contains(req, info));
        const uint8_t* p = req.data();
        X509_REQ* x = d2i_X509_REQ(nullptr, &p, static_cast<long>(req.size()));
        ASSERT_NE(x, nullptr);
        EXPECT_EQ(p, req.data() + req.size());
        if (c.sm2) {
            ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
            ASN1_OCTET_STRING_set(id, reinterpret_cast<const uint8_t*>("1234567812345678"), 16);
            X509_REQ_set0_distinguishing_id(x, id);
        }
        EXPECT_EQ(X509_REQ_verify(x, key.get()), 1);
        X509_REQ_free(x);
    }
}

TEST(AssembleSignedRequest, SignatureAlgorithmFollowsKeyAndHash) {
    PublicKeyRecord sm2 = Sm2Record();
    Der sm2Info = Info(sm2, "CN=A");
    Der raw(64, 0x42);
    uint32_t length = 0;
    EXPECT_EQ(AssembleSignedRequest(sm2Info.data(), static_cast<uint32_t>(sm2Info.size()),
                                    raw.data(), 64, kSha1, nullptr, &length),
              Status::InvalidArgument);
    ASSERT_EQ(AssembleSignedRequest(sm2Info.data(), static_cast<uint32_t>(sm2Info.size()),
                                    raw.data(), 64, kSm3, nullptr, &length),
              Status::Ok);
    Der req(length);
    ASSERT_EQ(AssembleSignedRequest(sm2Info.data(), static_cast<uint32_t>(sm2Info.size()),
                                    raw.data(), 64, kSm3, req.data(), &length),
              Status::Ok);
    // 1.2.156.10197.1.501 with NULL, then the DER signature in the bits.
    EXPECT_TRUE(
        pki::Contains(req, Hex("30 0c 06 08 2a 81 1c cf 55 01 83 75 05 00 03 47 00 30 44 02 20")));

    EvpPkeyPtr rsaKey = pki::NewRsaKey(1024);
    PublicKeyRecord rsa = RecordOf(rsaKey.get());
    Der rsaInfo = Info(rsa, "CN=A");
    Der rsaSig(128, 0x42);
    length = 0;
    ASSERT_EQ(AssembleSignedRequest(rsaInfo.data(), static_cast<uint32_t>(rsaInfo.size()),
                                    rsaSig.data(), 128, kSm3, nullptr, &length),
              Status::Ok);
    req.assign(length, 0);
    ASSERT_EQ(AssembleSignedRequest(rsaInfo.data(), static_cast<uint32_t>(rsaInfo.size()),
                                    rsaSig.data(), 128, kSm3, req.data(), &length),
              Status::Ok);
    // RSA with SM3: 1.2.156.10197.1.504.
    EXPECT_TRUE(
        pki::Contains(req, Hex("30 0c 06 08 2a 81 1c cf 55 01 83 78 05 00 03 81 81 00 42")));
}

TEST(AssembleSignedRequest, RefusedInputs) {
    PublicKeyRecord sm2 = Sm2Record();
    Der info = Info(sm2, "CN=A");
    const uint32_t n = static_cast<uint32_t>(info.size());
    Der raw(64, 0x42);
    Der longer = info;
    longer.push_back(0);
    Der wrongTag = info;
    wrongTag[0] = 0x31;
    struct Row {
        const char* name;
        const Der* info;
        uint32_t infoLength;
        uint32_t signatureLength;
        Status status;
    } rows[] = {
        {"zero info length", &info, 0, 64, Status::InvalidArgument},
        {"length past the SEQUENCE", &longer, n + 1, 64, Status::BadData},
        {"length short of the SEQUENCE", &info, n - 1, 64, Status::BadData},
        {"not a SEQUENCE", &wrongTag, n, 64, Status::BadData},
        {"SM2 signature of 63", &info, n, 63, Status::BadData},
        {"SM2 signature of 72", &info, n, 72, Status::BadData},
    };
    raw.resize(72, 0x42);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        uint32_t length = 0;
        EXPECT_EQ(AssembleSignedRequest(r.info->data(), r.infoLength, raw.data(), r.signatureLength,
                                        kSm3, nullptr, &length),
                  r.status);
    }
    uint32_t length = 0;
    EXPECT_EQ(AssembleSignedRequest(nullptr, n, raw.data(), 64, kSm3, nullptr, &length),
              Status::InvalidArgument);
    EXPECT_EQ(AssembleSignedRequest(info.data(), n, nullptr, 64, kSm3, nullptr, &length),
              Status::InvalidArgument);
    EXPECT_EQ(AssembleSignedRequest(info.data(), n, raw.data(), 64, kSm3, nullptr, nullptr),
              Status::InvalidArgument);

    // RSA: the signature must be exactly the modulus length.
    EvpPkeyPtr rsaKey = pki::NewRsaKey(1024);
    PublicKeyRecord rsa = RecordOf(rsaKey.get());
    Der rsaInfo = Info(rsa, "CN=A");
    Der sig(256, 1);
    for (uint32_t len : {127u, 129u, 256u}) {
        SCOPED_TRACE(len);
        EXPECT_EQ(AssembleSignedRequest(rsaInfo.data(), static_cast<uint32_t>(rsaInfo.size()),
                                        sig.data(), len, kSha1, nullptr, &length),
                  Status::BadData);
    }
}

// A body that would not fit the working area is refused, not written past
// it: with an RSA-4096 key the body is the info + 15 + 517 bytes, so an
// info of 3559 bytes just fits 4091 and one of 3560 does not.
TEST(AssembleSignedRequest, BodyBeyondWorkingArea) {
    PublicKeyRecord rsa;
    std::memset(&rsa, 0x5a, sizeof rsa);
    rsa.keyType = TZ_KEY_TYPE_RSA;
    rsa.keyLength = 512;
    rsa.u.rsa.exponentLength = 3;
    size_t cn = 2000;
    while (Info(rsa, ("CN=" + std::string(cn, 'a')).c_str()).size() < 3559) ++cn;
    struct Row {
        size_t cnLength;
        Status status;
    } rows[] = {{cn, Status::Ok}, {cn + 1, Status::BadLength}, {cn + 400, Status::BadLength}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.cnLength);
        Der info = Info(rsa, ("CN=" + std::string(r.cnLength, 'a')).c_str());
        Der sig(512, 0x77);
        uint32_t length = 0;
        EXPECT_EQ(AssembleSignedRequest(info.data(), static_cast<uint32_t>(info.size()), sig.data(),
                                        512, kSha1, nullptr, &length),
                  r.status);
        if (Ok(r.status)) {
            EXPECT_EQ(length, 4 + 4091u);
        }
    }
}

}  // namespace
}  // namespace corvane::enrol
