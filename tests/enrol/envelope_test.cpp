#include "enrol/envelope.h"

#include <gtest/gtest.h>

#include <cstring>
#include <thread>
#include <vector>

#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "enrol/request_builder.h"
#include "hex.h"
#include "test_pki.h"

namespace corvane::enrol {
namespace {

using corvane::testing::Hex;
using pki::Contains;
using pki::Der;

constexpr uint32_t kSha1 = 0x80000002, kSm3 = 0x80000006;

struct Device {
    EvpPkeyPtr key;
    Der certificate;
};

// One RSA issuer and the two device kinds, made once for the whole file.
class EnvelopeTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        issuer_ = pki::NewRsaKey(1024).release();
        rsa_ = new Device{pki::NewRsaKey(1024), {}};
        rsa_->certificate = pki::MakeCertificate(rsa_->key.get(), issuer_, Hex("00 c3 51 02"),
                                                 "Maker CA", "device 1");
        sm2_ = new Device{pki::NewSm2Key(), {}};
        sm2_->certificate =
            pki::MakeCertificate(sm2_->key.get(), issuer_, Hex("7f 01"), "Maker CA", "device 2");
    }
    static void TearDownTestSuite() {
        delete rsa_;
        delete sm2_;
        EVP_PKEY_free(issuer_);
    }

    static Der Build(const Device& d, uint32_t hash, uint32_t type, const Der& signature) {
        Der out(10240);
        uint32_t length = 0;
        EXPECT_EQ(BuildDeviceSignatureEnvelope(out, &length, d.certificate, hash, type, signature),
                  Status::Ok);
        out.resize(length);
        return out;
    }

    static EVP_PKEY* issuer_;
    static Device* rsa_;
    static Device* sm2_;
};
EVP_PKEY* EnvelopeTest::issuer_ = nullptr;
Device* EnvelopeTest::rsa_ = nullptr;
Device* EnvelopeTest::sm2_ = nullptr;

using Pkcs7 = Pkcs7Ptr;

Pkcs7 Decode(const Der& der) {
    const uint8_t* p = der.data();
    Pkcs7 p7(d2i_PKCS7(nullptr, &p, static_cast<long>(der.size())));
    EXPECT_EQ(p, der.data() + der.size()) << "trailing bytes";
    return p7;
}

// The structure every envelope has: detached SignedData, the device
// certificate alone, one SignerInfo naming it.
void ExpectShape(const Der& der, const Der& certificate) {
    Pkcs7 p7 = Decode(der);
    ASSERT_TRUE(p7);
    ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
    EXPECT_TRUE(PKCS7_is_detached(p7.get()));
    EXPECT_EQ(ASN1_INTEGER_get(p7->d.sign->version), 1);
    ASSERT_EQ(sk_X509_num(p7->d.sign->cert), 1);
    X509* cert = sk_X509_value(p7->d.sign->cert, 0);
    uint8_t* certDer = nullptr;
    int n = i2d_X509(cert, &certDer);
    EXPECT_EQ(Der(certDer, certDer + n), certificate);
    OPENSSL_free(certDer);
    EXPECT_EQ(p7->d.sign->crl, nullptr);
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info), 1);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
    EXPECT_EQ(ASN1_INTEGER_get(si->version), 1);
    EXPECT_EQ(si->auth_attr, nullptr);
    EXPECT_EQ(si->unauth_attr, nullptr);
    // Issuer and serial byte for byte those of the certificate.
    uint8_t *a = nullptr, *b = nullptr;
    int na = i2d_X509_NAME(si->issuer_and_serial->issuer, &a);
    int nb = i2d_X509_NAME(X509_get_issuer_name(cert), &b);
    EXPECT_EQ(Der(a, a + na), Der(b, b + nb));
    OPENSSL_free(a);
    OPENSSL_free(b);
    EXPECT_EQ(ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get0_serialNumber(cert)), 0);
}

TEST_F(EnvelopeTest, RsaSha1FixedBytesAndVerifies) {
    Der request = Hex("30 03 02 01 05 de ad be ef");
    Der signature = pki::DeviceSign(rsa_->key.get(), request);
    Der env = Build(*rsa_, kSha1, kDeviceSignatureRsa, signature);
    ASSERT_GT(env.size(), 16u);
    EXPECT_EQ(env[0], 0x30);
    size_t at = env[1] < 0x80 ? 2 : 2 + (env[1] & 0x7F);
    EXPECT_EQ(Der(env.begin() + at, env.begin() + at + 11),
              Hex("06 09 2a 86 48 86 f7 0d 01 07 02"));
    EXPECT_EQ(env[at + 11], 0xa0);
    EXPECT_TRUE(Contains(env, Hex("31 0b 30 09 06 05 2b 0e 03 02 1a 05 00")));
    EXPECT_TRUE(Contains(env, Hex("30 0b 06 09 2a 86 48 86 f7 0d 01 07 01")));
    EXPECT_TRUE(Contains(env, Hex("30 0d 06 09 2a 86 48 86 f7 0d 01 01 01 05 00")));
    Der octets = Hex("04 81 80");
    octets.insert(octets.end(), signature.begin(), signature.end());
    EXPECT_TRUE(Contains(env, octets));
    ExpectShape(env, rsa_->certificate);

    // OpenSSL checks the detached signature over the request.
    Pkcs7 p7 = Decode(env);
    ASSERT_TRUE(p7);
    BioPtr data(BIO_new_mem_buf(request.data(), static_cast<int>(request.size())));
    EXPECT_EQ(PKCS7_verify(p7.get(), nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY), 1);
    Der other = request;
    other.back() ^= 1;
    BioPtr wrong(BIO_new_mem_buf(other.data(), static_cast<int>(other.size())));
    EXPECT_NE(PKCS7_verify(p7.get(), nullptr, nullptr, wrong.get(), nullptr, PKCS7_NOVERIFY), 1);
}

TEST_F(EnvelopeTest, Sm2Sm3AlgorithmsAndSignatureVerifies) {
    Der request = Hex("30 05 0c 03 41 42 43");
    Der raw = pki::DeviceSign(sm2_->key.get(), request);
    Der env = Build(*sm2_, kSm3, kDeviceSignatureSm2, raw);
    EXPECT_TRUE(Contains(env, Hex("31 0e 30 0c 06 08 2a 81 1c cf 55 01 83 11 05 00")));
    EXPECT_TRUE(Contains(env, Hex("30 0c 06 08 2a 81 1c cf 55 01 82 2d 05 00")));
    ExpectShape(env, sm2_->certificate);
    Pkcs7 p7 = Decode(env);
    ASSERT_TRUE(p7);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
    EXPECT_TRUE(pki::Sm2Verify(sm2_->key.get(), request, si->enc_digest->data,
                               static_cast<size_t>(si->enc_digest->length)));
    request[0] ^= 1;
    EXPECT_FALSE(pki::Sm2Verify(sm2_->key.get(), request, si->enc_digest->data,
                                static_cast<size_t>(si->enc_digest->length)));
}

TEST_F(EnvelopeTest, Sm2EncryptedDigestPadding) {
    struct Row {
        uint8_t first;
        const char* octets;   // OCTET STRING and SEQUENCE headers
        const char* integer;  // each INTEGER's header
    } rows[] = {
        {0x01, "04 46 30 44", "02 20"},
        {0x7f, "04 46 30 44", "02 20"},
        {0x80, "04 48 30 46", "02 21 00"},
        {0xff, "04 48 30 46", "02 21 00"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.first);
        Der raw(64, 0x5a);
        raw[0] = r.first;
        raw[32] = r.first;
        Der env = Build(*sm2_, kSm3, kDeviceSignatureSm2, raw);
        Der want = Hex(r.octets), integer = Hex(r.integer);
        want.insert(want.end(), integer.begin(), integer.end());
        want.insert(want.end(), raw.begin(), raw.begin() + 32);
        want.insert(want.end(), integer.begin(), integer.end());
        want.insert(want.end(), raw.begin() + 32, raw.end());
        EXPECT_TRUE(Contains(env, want));
    }
}

TEST_F(EnvelopeTest, RefusedArguments) {
    Der sig(128, 1);
    Der out(10240);
    struct Row {
        uint32_t hash, type;
        Status status;
    } rows[] = {
        {kSha1, 3, Status::BadParameter},
        {kSha1, 0, Status::BadParameter},
        {0x80000007, 1, Status::BadParameter},
        {0, 1, Status::BadParameter},
    };
    for (const Row& r : rows) {
        uint32_t length = 0xA5A5A5A5;
        EXPECT_EQ(
            BuildDeviceSignatureEnvelope(out, &length, rsa_->certificate, r.hash, r.type, sig),
            r.status);
        EXPECT_EQ(length, 0xA5A5A5A5u);
    }
    EXPECT_EQ(BuildDeviceSignatureEnvelope(out, nullptr, rsa_->certificate, kSha1, 1, sig),
              Status::BadParameter);
}

TEST_F(EnvelopeTest, CertificatesOpenSslCannotTake) {
    Der sig(128, 1);
    Der out(10240);
    Der truncated(rsa_->certificate.begin(), rsa_->certificate.end() - 1);
    Der header4 = Der(rsa_->certificate.begin(), rsa_->certificate.begin() + 4);
    Der rows[] = {
        truncated,                    // header claims more than there is
        header4,                      // header alone
        Hex("30 03 02 01 05"),        // a whole TLV, but no certificate
        Hex("30 80 02 01 05 00 00"),  // indefinite length
        Der{},                        // nothing
    };
    for (const Der& cert : rows) {
        SCOPED_TRACE(cert.size());
        uint32_t length = 0;
        EXPECT_EQ(BuildDeviceSignatureEnvelope(out, &length, cert, kSha1, 1, sig), Status::BadData);
    }
    // Bytes after the certificate are not part of it.
    Der padded = rsa_->certificate;
    padded.resize(padded.size() + 100, 0xEE);
    uint32_t length = 0;
    ASSERT_EQ(BuildDeviceSignatureEnvelope(out, &length, padded, kSha1, 1, sig), Status::Ok);
    out.resize(length);
    ExpectShape(out, rsa_->certificate);
}

TEST_F(EnvelopeTest, OutBufferBoundsTheEncoding) {
    Der sig(128, 7);
    Der want = Build(*rsa_, kSha1, kDeviceSignatureRsa, sig);
    // One byte short: refused, needed length stored, nothing written.
    Der out(want.size() + 1, 0xEE);
    uint32_t length = 0;
    EXPECT_EQ(BuildDeviceSignatureEnvelope(std::span<uint8_t>(out.data(), want.size() - 1), &length,
                                           rsa_->certificate, kSha1, 1, sig),
              Status::BufferTooSmall);
    EXPECT_EQ(length, want.size());
    EXPECT_EQ(out, Der(want.size() + 1, 0xEE));
    // Exactly the length: written whole, the length is what was written.
    length = 0;
    ASSERT_EQ(BuildDeviceSignatureEnvelope(std::span<uint8_t>(out.data(), want.size()), &length,
                                           rsa_->certificate, kSha1, 1, sig),
              Status::Ok);
    EXPECT_EQ(length, want.size());
    EXPECT_EQ(Der(out.begin(), out.begin() + length), want);
    EXPECT_EQ(out.back(), 0xEE);
}

// Nothing is registered in OpenSSL's object table, so builds on several
// threads at once each give the same, correct envelope.
TEST_F(EnvelopeTest, ConcurrentBuildsAgree) {
    Der request = Hex("30 03 02 01 07");
    Der rsaSig = pki::DeviceSign(rsa_->key.get(), request);
    Der sm2Sig = pki::DeviceSign(sm2_->key.get(), request);
    Der rsaWant = Build(*rsa_, kSha1, kDeviceSignatureRsa, rsaSig);
    Der sm2Want = Build(*sm2_, kSm3, kDeviceSignatureSm2, sm2Sig);
    std::vector<std::thread> threads;
    std::vector<int> bad(8, 0);
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 40; ++i) {
                bool rsa = (t + i) % 2 == 0;
                Der out(10240);
                uint32_t length = 0;
                Status s = rsa ? BuildDeviceSignatureEnvelope(out, &length, rsa_->certificate,
                                                              kSha1, 1, rsaSig)
                               : BuildDeviceSignatureEnvelope(out, &length, sm2_->certificate, kSm3,
                                                              2, sm2Sig);
                out.resize(length);
                if (!Ok(s) || out != (rsa ? rsaWant : sm2Want)) ++bad[t];
            }
        });
    }
    for (auto& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(bad[t], 0) << "thread " << t;
    Pkcs7 p7 = Decode(rsaWant);
    BioPtr data(BIO_new_mem_buf(request.data(), static_cast<int>(request.size())));
    EXPECT_EQ(PKCS7_verify(p7.get(), nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY), 1);
}

}  // namespace
}  // namespace corvane::enrol
