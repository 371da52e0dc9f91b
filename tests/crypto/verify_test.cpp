// Builds test signatures with OpenSSL's raw RSA private operation, which
// OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "crypto/verify.h"

#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/rsa.h>

#include "base/ossl.h"
#include "crypto/curves.h"
#include "crypto/ec.h"
#include "crypto/hash.h"
#include "runtime/runtime.h"
#include "vectors.h"

namespace corvane::crypto {
namespace {

using corvane::testing::Hex;
using corvane::testing::ToHex;
using Bytes = std::vector<uint8_t>;

class Verify : public ::testing::Test {
protected:
    void SetUp() override { ASSERT_EQ(runtime::RuntimeStart(), Status::Ok); }
    void TearDown() override { ASSERT_EQ(runtime::RuntimeStop(), Status::Ok); }
};

Bytes StripZeros(Bytes b) {
    size_t i = 0;
    while (i + 1 < b.size() && b[i] == 0) ++i;
    return Bytes(b.begin() + long(i), b.end());
}

PublicKeyRecord RsaRecord(const Bytes& modulus, const Bytes& exponent) {
    PublicKeyRecord k;
    std::memset(&k, 0, sizeof k);
    k.keyType = TZ_KEY_TYPE_RSA;
    Bytes n = StripZeros(modulus), e = StripZeros(exponent);
    k.keyLength = uint32_t(n.size());
    k.u.rsa.exponentLength = uint32_t(e.size());
    std::memcpy(k.u.rsa.exponent, e.data(), e.size());
    std::memcpy(k.u.rsa.modulus, n.data(), n.size());
    return k;
}

// Coordinates left-padded to length bytes.
PublicKeyRecord CurveRecord(uint32_t type, uint32_t length, const Bytes& x, const Bytes& y) {
    PublicKeyRecord k;
    std::memset(&k, 0, sizeof k);
    k.keyType = type;
    k.keyLength = length;
    Bytes sx = StripZeros(x), sy = StripZeros(y);
    uint8_t* px = type == TZ_KEY_TYPE_SM2 ? k.u.sm2.x : k.u.ec.x;
    uint8_t* py = type == TZ_KEY_TYPE_SM2 ? k.u.sm2.y : k.u.ec.y;
    std::memcpy(px + length - sx.size(), sx.data(), sx.size());
    std::memcpy(py + length - sy.size(), sy.data(), sy.size());
    return k;
}

uint32_t HashByName(const std::string& name) {
    if (name == "SHA-1") return kHashSha1;
    if (name == "SHA-256") return kHashSha256;
    if (name == "SHA-384") return kHashSha384;
    if (name == "SHA-512") return kHashSha512;
    return 0;
}

bool LoadJson(const std::string& file, nlohmann::json* out) {
    std::ifstream in(corvane::testing::TestDataPath("wycheproof/" + file));
    if (!in) return false;
    *out = nlohmann::json::parse(in);
    return true;
}

// Runs one vector: SignatureVerify, or for an empty message (a form the
// library refuses) the refusal plus the check over the digest.
Status Check(const PublicKeyRecord& key, uint32_t hash, const Bytes& msg, const Bytes& sig) {
    if (!msg.empty())
        return SignatureVerify(&key, 1, hash, msg.data(), msg.size(), sig.data(), sig.size());
    EXPECT_EQ(SignatureVerify(&key, 1, hash, msg.data(), 0, sig.data(), sig.size()),
              Status::InvalidArgument);
    uint8_t digest[kHashMaxDigest];
    const EVP_MD* md = hash == kHashSha1     ? EVP_sha1()
                       : hash == kHashSha256 ? EVP_sha256()
                       : hash == kHashSha384 ? EVP_sha384()
                                             : EVP_sha512();
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest("", 0, digest, &n, md, nullptr), 1);
    return SignatureVerifyDigest(&key, hash, digest, sig.data(), sig.size());
}

struct Tally {
    int valid = 0, refused = 0;
};

void RunWycheproof(const std::string& file, bool rsa, uint32_t curveType, Tally* tally) {
    nlohmann::json doc;
    ASSERT_TRUE(LoadJson(file, &doc)) << file;
    const bool allCorrect = file.find("sig_gen") != std::string::npos;
    for (const auto& group : doc["testGroups"]) {
        const uint32_t hash = HashByName(group["sha"].get<std::string>());
        if (!hash) continue;
        PublicKeyRecord key;
        if (rsa) {
            const auto& pk = group.contains("publicKey") ? group["publicKey"] : group["privateKey"];
            key = RsaRecord(Hex(pk["modulus"].get<std::string>()),
                            Hex(pk["publicExponent"].get<std::string>()));
        } else {
            const uint32_t length = FindCurve(curveType)->orderBytes;
            key = CurveRecord(curveType, length, Hex(group["publicKey"]["wx"].get<std::string>()),
                              Hex(group["publicKey"]["wy"].get<std::string>()));
        }
        for (const auto& t : group["tests"]) {
            const std::string result = t["result"].get<std::string>();
            Bytes msg = Hex(t["msg"].get<std::string>()), sig = Hex(t["sig"].get<std::string>());
            Status got = Check(key, hash, msg, sig);
            SCOPED_TRACE(file + " tcId " + std::to_string(t["tcId"].get<int>()) + " " +
                         t["comment"].get<std::string>());
            if (result == "valid" || allCorrect) {
                EXPECT_EQ(got, Status::Ok);
                ++tally->valid;
            } else {
                EXPECT_NE(got, Status::Ok);
                if (got != Status::BadSignature) ++tally->refused;
            }
        }
    }
}

TEST_F(Verify, WycheproofRsaPkcs1) {
    nlohmann::json probe;
    if (!LoadJson("rsa_signature_2048_sha256_test.json", &probe))
        GTEST_SKIP() << "test vectors not found: wycheproof";
    Tally tally;
    for (const char* f :
         {"rsa_signature_2048_sha256_test.json", "rsa_signature_2048_sha384_test.json",
          "rsa_signature_2048_sha512_test.json", "rsa_signature_4096_sha512_test.json",
          "rsa_pkcs1_2048_sig_gen_test.json"})
        RunWycheproof(f, true, 0, &tally);
    EXPECT_GT(tally.valid, 60);
}

TEST_F(Verify, WycheproofEcdsaP1363) {
    nlohmann::json probe;
    if (!LoadJson("ecdsa_secp256r1_sha256_p1363_test.json", &probe))
        GTEST_SKIP() << "test vectors not found: wycheproof";
    struct File {
        const char* name;
        uint32_t type;
    };
    Tally tally;
    for (File f : {File{"ecdsa_secp256r1_sha256_p1363_test.json", 0x103},
                   File{"ecdsa_secp384r1_sha384_p1363_test.json", 0x104},
                   File{"ecdsa_secp521r1_sha512_p1363_test.json", 0x105},
                   File{"ecdsa_secp256k1_sha256_p1363_test.json", 0x113}})
        RunWycheproof(f.name, false, f.type, &tally);
    EXPECT_GT(tally.valid, 700);
    EXPECT_GT(tally.refused, 0);  // wrong lengths are refused before arithmetic
}

// Key pairs and signatures made by OpenSSL.
EvpPkeyPtr MakeKey(const char* type, const char* curve) {
    return EvpPkeyPtr(curve ? EVP_PKEY_Q_keygen(nullptr, nullptr, type, curve)
                            : EVP_PKEY_Q_keygen(nullptr, nullptr, type, size_t(1024)));
}

PublicKeyRecord EcRecordOf(EVP_PKEY* pkey, uint32_t type, uint32_t length) {
    BIGNUM *x = nullptr, *y = nullptr;
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_X, &x), 1);
    EXPECT_EQ(EVP_PKEY_get_bn_param(pkey, OSSL_PKEY_PARAM_EC_PUB_Y, &y), 1);
    Bytes bx(length), by(length);
    BN_bn2binpad(x, bx.data(), int(length));
    BN_bn2binpad(y, by.data(), int(length));
    BN_free(x);
    BN_free(y);
    return CurveRecord(type, length, bx, by);
}

// DER ECDSA-Sig-Value to r || s of half bytes each.
Bytes RawSignature(const Bytes& der, size_t half) {
    const uint8_t* p = der.data();
    ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(der.size()));
    EXPECT_NE(sig, nullptr);
    Bytes out(2 * half);
    BN_bn2binpad(ECDSA_SIG_get0_r(sig), out.data(), int(half));
    BN_bn2binpad(ECDSA_SIG_get0_s(sig), out.data() + half, int(half));
    ECDSA_SIG_free(sig);
    return out;
}

Bytes DigestSign(EVP_PKEY* pkey, const EVP_MD* md, const Bytes& msg, bool sm2Id) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    EXPECT_EQ(EVP_DigestSignInit(ctx.get(), &pctx, md, nullptr, pkey), 1);
    if (sm2Id) {
        EXPECT_EQ(EVP_PKEY_CTX_set1_id(pctx, kSm2DefaultId, kSm2DefaultIdLength), 1);
    }
    size_t n = 0;
    EXPECT_EQ(EVP_DigestSign(ctx.get(), nullptr, &n, msg.data(), msg.size()), 1);
    Bytes sig(n);
    EXPECT_EQ(EVP_DigestSign(ctx.get(), sig.data(), &n, msg.data(), msg.size()), 1);
    sig.resize(n);
    return sig;
}

TEST_F(Verify, Sm2SignaturesMadeByOpenSsl) {
    EvpPkeyPtr pkey = MakeKey("SM2", nullptr);
    ASSERT_TRUE(pkey);
    PublicKeyRecord key = EcRecordOf(pkey.get(), TZ_KEY_TYPE_SM2, 32);
    Bytes msg = {'m', 'e', 's', 's', 'a', 'g', 'e', ' ', 'd', 'i', 'g', 'e', 's', 't'};
    for (int round = 0; round < 8; ++round) {
        msg.push_back(uint8_t(round));
        Bytes sig = RawSignature(DigestSign(pkey.get(), EVP_sm3(), msg, true), 32);
        EXPECT_EQ(
            SignatureVerify(&key, 1, kHashSm3, msg.data(), msg.size(), sig.data(), sig.size()),
            Status::Ok);
        EXPECT_EQ(
            SignatureVerify(&key, 0, kHashSm3, msg.data(), msg.size(), sig.data(), sig.size()),
            Status::BadSignature);
        Bytes other = msg;
        other[0] ^= 1;
        EXPECT_EQ(
            SignatureVerify(&key, 1, kHashSm3, other.data(), other.size(), sig.data(), sig.size()),
            Status::BadSignature);
        sig[10] ^= 0x40;
        EXPECT_EQ(
            SignatureVerify(&key, 1, kHashSm3, msg.data(), msg.size(), sig.data(), sig.size()),
            Status::BadSignature);
    }
    // A signature over e = SM3(message) alone verifies with the flag 0.
    uint8_t e[32];
    ASSERT_EQ(HashDigest(kHashSm3, msg.data(), msg.size(), e), 32);
    EvpPkeyCtxPtr sctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
    ASSERT_EQ(EVP_PKEY_sign_init(sctx.get()), 1);
    size_t n = 0;
    ASSERT_EQ(EVP_PKEY_sign(sctx.get(), nullptr, &n, e, 32), 1);
    Bytes der(n);
    ASSERT_EQ(EVP_PKEY_sign(sctx.get(), der.data(), &n, e, 32), 1);
    der.resize(n);
    Bytes sig = RawSignature(der, 32);
    EXPECT_EQ(SignatureVerify(&key, 0, kHashSm3, msg.data(), msg.size(), sig.data(), sig.size()),
              Status::Ok);
    EXPECT_EQ(SignatureVerifyDigest(&key, kHashSm3, e, sig.data(), sig.size()), Status::Ok);
    EXPECT_EQ(SignatureVerify(&key, 1, kHashSm3, msg.data(), msg.size(), sig.data(), sig.size()),
              Status::BadSignature);
}

// secp224k1's order has 225 bits: its digest is truncated exactly once.
TEST_F(Verify, EcdsaOnEveryCurveWithOpenSslSignatures) {
    struct Case {
        uint32_t type;
        const char* curve;
        const EVP_MD* md;
        uint32_t hash;
    };
    const Case cases[] = {
        {0x101, "prime192v1", EVP_sha1(), kHashSha1},
        {0x102, "secp224r1", EVP_sha256(), kHashSha256},
        {0x103, "prime256v1", EVP_sha512(), kHashSha512},
        {0x104, "secp384r1", EVP_sha3_256(), kHashSha3_256},
        {0x105, "secp521r1", EVP_sha512(), kHashSha512},
        {0x111, "secp192k1", EVP_sm3(), kHashSm3},
        {0x112, "secp224k1", EVP_sha256(), kHashSha256},
        {0x113, "secp256k1", EVP_sha256(), kHashSha256},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.curve);
        EvpPkeyPtr pkey = MakeKey("EC", c.curve);
        ASSERT_TRUE(pkey);
        const uint32_t length = FindCurve(c.type)->orderBytes;
        PublicKeyRecord key = EcRecordOf(pkey.get(), c.type, length);
        for (int round = 0; round < 4; ++round) {
            Bytes msg(40 + round, uint8_t(round));
            Bytes sig = RawSignature(DigestSign(pkey.get(), c.md, msg, false), length);
            EXPECT_EQ(
                SignatureVerify(&key, 1, c.hash, msg.data(), msg.size(), sig.data(), sig.size()),
                Status::Ok);
            uint8_t digest[kHashMaxDigest];
            ASSERT_NE(HashDigest(c.hash, msg.data(), msg.size(), digest), 0);
            EXPECT_EQ(SignatureVerifyDigest(&key, c.hash, digest, sig.data(), sig.size()),
                      Status::Ok);
            sig[sig.size() - 1] ^= 1;
            EXPECT_EQ(
                SignatureVerify(&key, 1, c.hash, msg.data(), msg.size(), sig.data(), sig.size()),
                Status::BadSignature);
        }
    }
}

// RSA-1024 signatures over hand-made blocks, through the raw private operation.
class RsaBlocks : public Verify {
protected:
    void SetUp() override {
        Verify::SetUp();
        rsa_ = RSA_new();
        BignumPtr e(BN_new());
        ASSERT_EQ(BN_set_word(e.get(), 65537), 1);
        ASSERT_EQ(RSA_generate_key_ex(rsa_, 1024, e.get(), nullptr), 1);
        Bytes n(128), ex(3);
        BN_bn2binpad(RSA_get0_n(rsa_), n.data(), 128);
        BN_bn2binpad(RSA_get0_e(rsa_), ex.data(), 3);
        key_ = RsaRecord(n, ex);
    }
    void TearDown() override {
        RSA_free(rsa_);
        Verify::TearDown();
    }
    // 00 01 FF.. 00 payload, signed raw.
    Bytes Sign(const Bytes& payload, uint8_t type = 1) {
        Bytes block(128, 0xff);
        block[0] = 0;
        block[1] = type;
        block[128 - payload.size() - 1] = 0;
        std::memcpy(block.data() + 128 - payload.size(), payload.data(), payload.size());
        Bytes sig(128);
        EXPECT_EQ(RSA_private_encrypt(128, block.data(), sig.data(), rsa_, RSA_NO_PADDING), 128);
        return sig;
    }
    Bytes DigestInfo(uint32_t hash, const Bytes& msg) {
        Bytes p(kHashMaxDigestInfoPrefix + kHashMaxDigest);
        uint32_t n = HashGetDigestInfoPrefix(hash, p.data());
        uint8_t len = HashDigest(hash, msg.data(), msg.size(), p.data() + n);
        p.resize(n + len);
        return p;
    }
    RSA* rsa_ = nullptr;
    PublicKeyRecord key_;
};

TEST_F(RsaBlocks, PayloadRules) {
    const Bytes msg = {1, 2, 3, 4, 5};
    auto verify = [&](uint32_t hash, const Bytes& sig) {
        return SignatureVerify(&key_, 1, hash, msg.data(), msg.size(), sig.data(), sig.size());
    };
    for (uint32_t hash : {kHashMd5, kHashSha1, kHashSha256, kHashSha512, kHashSm3, kHashSha3_256})
        EXPECT_EQ(verify(hash, Sign(DigestInfo(hash, msg))), Status::Ok) << hash;
    Bytes extra = DigestInfo(kHashSha1, msg);
    extra.push_back(0);
    EXPECT_EQ(verify(kHashSha1, Sign(extra)), Status::BadSignature);
    EXPECT_EQ(verify(kHashSha256, Sign(DigestInfo(kHashSha1, msg))), Status::BadSignature);
    EXPECT_EQ(verify(kHashSha1, Sign(DigestInfo(kHashSha1, msg), 2)), Status::BadData);
    // MD5 || SHA-1 is signed bare, without a DigestInfo.
    Bytes pair(36);
    HashDigest(kHashMd5, msg.data(), msg.size(), pair.data());
    HashDigest(kHashSha1, msg.data(), msg.size(), pair.data() + 16);
    EXPECT_EQ(verify(kHashMd5Sha1, Sign(pair)), Status::Ok);
    EXPECT_EQ(verify(kHashMd5Sha1, Sign(DigestInfo(kHashSha1, msg))), Status::BadSignature);
    // Hashes without a prefix are refused; a digest that cannot be formed
    // is a failure before any arithmetic.
    EXPECT_EQ(verify(kHashRipemd160, Sign(pair)), Status::InvalidArgument);
    EXPECT_EQ(verify(kHashKeccak256, Sign(pair)), Status::InvalidArgument);
    EXPECT_EQ(verify(kHashNone, Sign(pair)), Status::BadData);
    EXPECT_EQ(verify(0x80000011, Sign(pair)), Status::BadData);
}

TEST_F(RsaBlocks, LengthAndKeyRules) {
    const Bytes msg = {9, 9, 9};
    Bytes sig = Sign(DigestInfo(kHashSha1, msg));
    auto verify = [&](const PublicKeyRecord& k, const Bytes& s) {
        return SignatureVerify(&k, 1, kHashSha1, msg.data(), msg.size(), s.data(), s.size());
    };
    EXPECT_EQ(verify(key_, Bytes(sig.begin(), sig.end() - 1)), Status::InvalidArgument);
    PublicKeyRecord big = key_;
    big.u.rsa.exponentLength = 5;
    const uint8_t five[5] = {1, 0, 0, 0, 1};
    std::memcpy(big.u.rsa.exponent, five, 5);
    EXPECT_EQ(verify(big, sig), Status::InvalidArgument);
    PublicKeyRecord padded = key_;  // 00 01 00 01 is still 65537
    const uint8_t e4[4] = {0, 1, 0, 1};
    padded.u.rsa.exponentLength = 4;
    std::memcpy(padded.u.rsa.exponent, e4, 4);
    EXPECT_EQ(verify(padded, sig), Status::Ok);
    PublicKeyRecord zero = key_;
    std::memset(zero.u.rsa.exponent, 0, 3);
    EXPECT_EQ(verify(zero, sig), Status::InvalidArgument);
    PublicKeyRecord odd = key_;
    odd.keyLength = 127;
    EXPECT_EQ(verify(odd, Bytes(sig.begin(), sig.end() - 1)), Status::InvalidArgument);
    PublicKeyRecord other = key_;
    other.keyType = 3;
    EXPECT_EQ(verify(other, sig), Status::NotSupported);
    // A signature not below the modulus fails in the arithmetic.
    Bytes high(128, 0xff);
    EXPECT_EQ(verify(key_, high), Status::BadData);
    EXPECT_EQ(SignatureVerify(nullptr, 1, kHashSha1, msg.data(), 3, sig.data(), 128),
              Status::InvalidArgument);
    EXPECT_EQ(SignatureVerify(&key_, 1, kHashSha1, nullptr, 3, sig.data(), 128),
              Status::InvalidArgument);
    EXPECT_EQ(SignatureVerify(&key_, 1, kHashSha1, msg.data(), 0, sig.data(), 128),
              Status::InvalidArgument);
    uint8_t digest[20] = {0};
    EXPECT_EQ(SignatureVerifyDigest(&key_, kHashSha1, digest, nullptr, 128),
              Status::InvalidArgument);
    EXPECT_EQ(SignatureVerifyDigest(&key_, kHashSha1, digest, sig.data(), 0),
              Status::InvalidArgument);
}

TEST_F(RsaBlocks, RawOperationSizes) {
    Bytes sig = Sign(DigestInfo(kHashSha1, {1}));
    uint32_t n = 0;
    EXPECT_EQ(RsaPublicOperation(&key_, sig.data(), sig.size(), nullptr, &n), Status::Ok);
    EXPECT_EQ(n, 128u);
    uint8_t out[128];
    n = 127;
    EXPECT_EQ(RsaPublicOperation(&key_, sig.data(), sig.size(), out, &n), Status::BufferTooSmall);
    EXPECT_EQ(n, 128u);
    n = 128;
    EXPECT_EQ(RsaPublicOperation(&key_, sig.data(), sig.size(), out, &n), Status::Ok);
    EXPECT_EQ(out[0], 0);
    EXPECT_EQ(out[1], 1);
    EXPECT_EQ(RsaPublicOperation(&key_, sig.data(), 127, out, &n), Status::InvalidArgument);
    EXPECT_EQ(RsaPublicOperation(&key_, sig.data(), sig.size(), out, nullptr),
              Status::InvalidArgument);
}

// The raw public operation against OpenSSL's RSA_public_decrypt without
// padding, for any exponent the record can hold and odd moduli of each
// length. Seven moduli in turn, twice over, so kept Montgomery contexts are
// both replaced and reused; two of them differ in one byte only.
TEST(RsaRaw, MatchesOpenSslForEveryExponentAndModulus) {
    std::mt19937 rng(2048);
    auto random = [&](size_t n) {
        Bytes b(n);
        for (auto& x : b) x = uint8_t(rng());
        return b;
    };
    struct Modulus {
        Bytes n;
    };
    std::vector<Modulus> moduli;
    for (size_t length : {128, 256, 512, 256, 128, 256, 256}) {
        Bytes n = random(length);
        n[0] |= 0x80 >> (moduli.size() % 8);  // top byte never zero
        n[length - 1] |= 1;
        moduli.push_back({n});
    }
    // One modulus that differs from another only near its end.
    moduli[4].n = moduli[0].n;
    moduli[4].n[126] ^= 0x40;
    const uint32_t exponents[] = {1, 2, 3, 17, 65537, 0x10000, 0x80000000u, 0xffffffffu};
    for (int pass = 0; pass < 2; ++pass)
        for (size_t m = 0; m < moduli.size(); ++m) {
            const Bytes& n = moduli[m].n;
            const uint32_t e = exponents[(m + pass * 3) % std::size(exponents)];
            Bytes eBytes = {uint8_t(e >> 24), uint8_t(e >> 16), uint8_t(e >> 8), uint8_t(e)};
            PublicKeyRecord key = RsaRecord(n, eBytes);
            RSA* rsa = RSA_new();
            BIGNUM* bn = BN_bin2bn(n.data(), int(n.size()), nullptr);
            BIGNUM* be = BN_new();
            ASSERT_EQ(BN_set_word(be, e), 1);
            ASSERT_EQ(RSA_set0_key(rsa, bn, be, nullptr), 1);
            // Values of every size below n, and the edges 0, 1 and n - 1.
            std::vector<Bytes> values = {Bytes(n.size(), 0), Bytes(n.size(), 0), n};
            values[1].back() = 1;
            values[2].back() ^= 1;
            for (int i = 0; i < 4; ++i) {
                Bytes v = random(n.size());
                v[0] = uint8_t(v[0] % n[0]) >> (2 * i);
                values.push_back(v);
            }
            for (const Bytes& v : values) {
                SCOPED_TRACE(::testing::Message()
                             << "modulus " << m << " e " << e << " value " << ToHex(v));
                Bytes want(n.size()), got(n.size());
                ASSERT_EQ(
                    RSA_public_decrypt(int(v.size()), v.data(), want.data(), rsa, RSA_NO_PADDING),
                    int(n.size()));
                uint32_t length = uint32_t(got.size());
                ASSERT_EQ(RsaPublicOperation(&key, v.data(), v.size(), got.data(), &length),
                          Status::Ok);
                EXPECT_EQ(length, n.size());
                EXPECT_EQ(ToHex(got), ToHex(want));
            }
            RSA_free(rsa);
        }
}

// What the raw operation refuses, as OpenSSL's raw operation does: a value
// not below the modulus, a modulus with a leading zero byte (shorter than
// its record) and an even modulus.
TEST(RsaRaw, RefusesWhatTheRawOperationRefuses) {
    Bytes n(128, 0x5a), e = {1, 0, 1};
    n[127] = 0xc3;
    struct Case {
        const char* name;
        Bytes modulus;
        Bytes value;
    };
    Bytes zeroTop = n, even = n, above = n;
    zeroTop[0] = 0;
    even[127] = 0xc2;
    above[127] = 0xc4;
    const Case cases[] = {
        {"value equal to the modulus", n, n},
        {"value above the modulus", n, above},
        {"modulus with a zero top byte", zeroTop, Bytes(128, 0x01)},
        {"even modulus", even, Bytes(128, 0x01)},
    };
    for (const Case& c : cases) {
        PublicKeyRecord key;
        std::memset(&key, 0, sizeof key);
        key.keyType = TZ_KEY_TYPE_RSA;
        key.keyLength = 128;
        key.u.rsa.exponentLength = 3;
        std::memcpy(key.u.rsa.exponent, e.data(), 3);
        std::memcpy(key.u.rsa.modulus, c.modulus.data(), 128);
        uint8_t out[128];
        uint32_t length = sizeof out;
        EXPECT_EQ(RsaPublicOperation(&key, c.value.data(), 128, out, &length), Status::BadData)
            << c.name;
    }
}

// Threads verifying with keys of their own and one shared key at once.
TEST_F(RsaBlocks, ThreadsVerifyAtOnce) {
    const Bytes msg = {4, 5, 6};
    const Bytes sig = Sign(DigestInfo(kHashSha256, msg));
    std::vector<std::thread> threads;
    std::vector<int> verified(4, 0);
    for (size_t t = 0; t < verified.size(); ++t)
        threads.emplace_back([&, t] {
            PublicKeyRecord other = key_;
            other.u.rsa.modulus[100 + t] ^= 0x10;  // a different modulus per thread
            for (int i = 0; i < 20; ++i) {
                verified[t] += SignatureVerify(&key_, 1, kHashSha256, msg.data(), msg.size(),
                                               sig.data(), sig.size()) == Status::Ok;
                verified[t] -= SignatureVerify(&other, 1, kHashSha256, msg.data(), msg.size(),
                                               sig.data(), sig.size()) == Status::Ok;
            }
        });
    for (auto& t : threads) t.join();
    for (int v : verified) EXPECT_EQ(v, 20);
}

TEST(Pkcs1Padding, Blocks) {
    struct Case {
        const char* name;
        const char* block;
        size_t keyLength;
        Status want;
        const char* payload;
    };
    const Case cases[] = {
        {"plain", "0001ffff00abcd", 7, Status::Ok, "abcd"},
        {"no ff", "000100abcd", 5, Status::Ok, "abcd"},
        {"zero only at the end", "0001ffffff00", 6, Status::BadData, nullptr},
        {"one byte payload", "0001ff0001", 5, Status::Ok, "01"},
        {"type 2", "0002ffff00abcd", 7, Status::BadData, nullptr},
        {"no zero", "0001ffffffff", 6, Status::BadData, nullptr},
        {"junk in padding", "0001ff11ff00ab", 7, Status::BadData, nullptr},
        {"leading byte", "0101ff00ab", 5, Status::BadData, nullptr},
        {"key length differs", "0001ff00ab", 6, Status::InvalidArgument, nullptr},
        {"too short", "000100", 3, Status::InvalidArgument, nullptr},
    };
    for (const Case& c : cases) {
        Bytes b = Hex(c.block);
        const uint8_t* payload = nullptr;
        size_t length = 99;
        EXPECT_EQ(RemovePkcs1Padding(b.data(), b.size(), c.keyLength, &payload, &length), c.want)
            << c.name;
        if (c.payload) {
            EXPECT_EQ(ToHex(payload, length), c.payload) << c.name;
        }
    }
    const uint8_t* payload = nullptr;
    size_t length = 0;
    EXPECT_EQ(RemovePkcs1Padding(nullptr, 4, 4, &payload, &length), Status::InvalidArgument);
}

TEST_F(Verify, Sm2Rules) {
    EvpPkeyPtr pkey = MakeKey("SM2", nullptr);
    PublicKeyRecord key = EcRecordOf(pkey.get(), TZ_KEY_TYPE_SM2, 32);
    const Bytes msg = {'a', 'b', 'c'};
    Bytes sig = RawSignature(DigestSign(pkey.get(), EVP_sm3(), msg, true), 32);
    EXPECT_EQ(SignatureVerify(&key, 1, kHashSha1, msg.data(), 3, sig.data(), 64),
              Status::InvalidArgument);
    Bytes der(72, 0x30);
    EXPECT_EQ(SignatureVerify(&key, 1, kHashSm3, msg.data(), 3, der.data(), 72),
              Status::InvalidArgument);
    // r or s outside [1, n-1] is an invalid signature.
    Bytes zeroR = sig;
    std::fill(zeroR.begin(), zeroR.begin() + 32, 0);
    EXPECT_EQ(SignatureVerify(&key, 1, kHashSm3, msg.data(), 3, zeroR.data(), 64),
              Status::BadSignature);
    Bytes bigS = sig;
    std::fill(bigS.begin() + 32, bigS.end(), 0xff);
    EXPECT_EQ(SignatureVerify(&key, 1, kHashSm3, msg.data(), 3, bigS.data(), 64),
              Status::BadSignature);
    // A point off the curve: no digest, no check.
    PublicKeyRecord off = key;
    off.u.sm2.y[31] ^= 1;
    EXPECT_EQ(SignatureVerify(&off, 1, kHashSm3, msg.data(), 3, sig.data(), 64), Status::BadData);
    EXPECT_EQ(SignatureVerify(&off, 0, kHashSm3, msg.data(), 3, sig.data(), 64), Status::BadData);
    uint8_t e[32] = {0};
    EXPECT_EQ(Sm2MessageDigest(&off, 1, msg.data(), 3, e), Status::BadData);
    EXPECT_EQ(ToHex(e, 32), std::string(64, '0'));  // not written
    // ECDSA curve with a wrong-length key or signature.
    EvpPkeyPtr ec = MakeKey("EC", "prime256v1");
    PublicKeyRecord p256 = EcRecordOf(ec.get(), 0x103, 32);
    Bytes esig = RawSignature(DigestSign(ec.get(), EVP_sha256(), msg, false), 32);
    EXPECT_EQ(SignatureVerify(&p256, 1, kHashSha256, msg.data(), 3, esig.data(), 63),
              Status::InvalidArgument);
    EXPECT_EQ(SignatureVerify(&p256, 1, kHashMd5Sha1, msg.data(), 3, esig.data(), 64),
              Status::InvalidArgument);
    EXPECT_EQ(SignatureVerify(&p256, 1, kHashSha256, msg.data(), 3, nullptr, 64),
              Status::InvalidArgument);
    PublicKeyRecord wrongLength = p256;
    wrongLength.keyLength = 48;
    EXPECT_EQ(SignatureVerify(&wrongLength, 1, kHashSha256, msg.data(), 3, esig.data(), 96),
              Status::InvalidArgument);
    PublicKeyRecord offCurve = p256;
    offCurve.u.ec.x[5] ^= 1;
    EXPECT_EQ(SignatureVerify(&offCurve, 1, kHashSha256, msg.data(), 3, esig.data(), 64),
              Status::BadData);
    PublicKeyRecord unnamed = p256;
    unnamed.keyType = 0x106;
    EXPECT_EQ(SignatureVerify(&unnamed, 1, kHashSha256, msg.data(), 3, esig.data(), 64),
              Status::InvalidArgument);
    uint8_t d[32] = {0};
    EXPECT_EQ(SignatureVerifyDigest(&unnamed, kHashSha256, d, esig.data(), 64), Status::NoMemory);
}

TEST_F(Verify, CurveKeysAndZ) {
    for (const CurveInfo& c : kCurves) {
        CurveKey* raw = nullptr;
        ASSERT_EQ(CurveKeyCreate(c.keyType, &raw), Status::Ok);
        CurveKeyPtr k(raw);
        EXPECT_EQ(k->orderBytes, c.orderBytes);
        EXPECT_EQ(k->fieldBytes, c.fieldBytes);
        // The description is OpenSSL's built-in text.
        size_t count = EC_get_builtin_curves(nullptr, 0);
        std::vector<EC_builtin_curve> all(count);
        EC_get_builtin_curves(all.data(), count);
        bool found = false;
        for (const auto& b : all)
            if (b.nid == c.nid) found = std::strcmp(b.comment, k->comment) == 0;
        EXPECT_TRUE(found) << c.keyType;
    }
    CurveKey* none = nullptr;
    EXPECT_EQ(CurveKeyCreate(1, &none), Status::NotFound);
    EXPECT_EQ(CurveKeyCreate(0x106, &none), Status::NotFound);

    EvpPkeyPtr pkey = MakeKey("SM2", nullptr);
    PublicKeyRecord rec = EcRecordOf(pkey.get(), TZ_KEY_TYPE_SM2, 32);
    CurveKey* raw = nullptr;
    ASSERT_EQ(CurveKeyCreate(2, &raw), Status::Ok);
    CurveKeyPtr k(raw);
    ASSERT_EQ(CurveKeySetPublic(k.get(), rec.u.sm2.x, rec.u.sm2.y, 32), Status::Ok);
    uint8_t zDefault[32], zExplicit[32], zOther[32];
    ASSERT_EQ(Sm2ComputeZ(*k, nullptr, 0, zDefault), Status::Ok);
    ASSERT_EQ(Sm2ComputeZ(*k, reinterpret_cast<const uint8_t*>("1234567812345678"), 16, zExplicit),
              Status::Ok);
    ASSERT_EQ(Sm2ComputeZ(*k, reinterpret_cast<const uint8_t*>("ALICE123@YAHOO.COM"), 18, zOther),
              Status::Ok);
    EXPECT_EQ(ToHex(zDefault, 32), ToHex(zExplicit, 32));
    EXPECT_NE(ToHex(zDefault, 32), ToHex(zOther, 32));
    std::vector<uint8_t> longId(8191, 'x');
    EXPECT_EQ(Sm2ComputeZ(*k, longId.data(), longId.size(), zOther), Status::InvalidArgument);
}

constexpr char kLongDigest[] =
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa"
    "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa";

TEST_F(Verify, EcdsaDigestPreparation) {
    struct Case {
        uint32_t type;
        const char* digest;
        const char* prepared;
    };
    const Case cases[] = {
        // P-256 and a 20-byte digest: left-padded.
        {0x103, "0102030405060708090a0b0c0d0e0f1011121314",
         "0000000000000000000000000102030405060708090a0b0c0d0e0f1011121314"},
        // secp224k1: 225-bit order, 29 bytes; a 32-byte digest is cut to 29
        // and shifted right by 7.
        {0x112, "ff00000000000000000000000000000000000000000000000000000000000080",
         "01fe000000000000000000000000000000000000000000000000000000"},
        // P-521: 66 bytes; 64-byte digest padded.
        {0x105, kLongDigest, nullptr},
    };
    for (const Case& c : cases) {
        CurveKey* raw = nullptr;
        ASSERT_EQ(CurveKeyCreate(c.type, &raw), Status::Ok);
        CurveKeyPtr k(raw);
        Bytes d = Hex(c.digest);
        Bytes out(k->orderBytes);
        EcdsaPrepareDigest(*k, d.data(), d.size(), out.data());
        if (c.prepared) {
            EXPECT_EQ(ToHex(out), c.prepared) << c.type;
        } else {
            EXPECT_EQ(ToHex(out), "0000" + ToHex(d));
        }
    }
    CurveKey* raw = nullptr;
    ASSERT_EQ(CurveKeyCreate(0x103, &raw), Status::Ok);
    CurveKeyPtr k(raw);
    uint8_t sig[63] = {1}, digest[32] = {1};
    EXPECT_EQ(EcdsaVerifyDigest(*k, digest, 32, sig, 63), -1);
    EXPECT_EQ(EcdsaVerifyDigest(*k, digest, 32, sig, 0), -1);
}

// Our C1 || C3 || C2 rewritten as the DER that OpenSSL decrypts.
Bytes DerLength(size_t n) {
    if (n < 128) return {uint8_t(n)};
    if (n < 256) return {0x81, uint8_t(n)};
    return {0x82, uint8_t(n >> 8), uint8_t(n)};
}
Bytes Tlv(uint8_t tag, Bytes v) {
    Bytes out = {tag};
    Bytes len = DerLength(v.size());
    out.insert(out.end(), len.begin(), len.end());
    out.insert(out.end(), v.begin(), v.end());
    return out;
}
Bytes DerInteger(const uint8_t* p, size_t n) {
    Bytes v = StripZeros(Bytes(p, p + n));
    if (v[0] & 0x80) v.insert(v.begin(), 0);
    return Tlv(0x02, v);
}

TEST_F(Verify, Sm2EncryptionDecryptsWithOpenSsl) {
    EvpPkeyPtr pkey = MakeKey("SM2", nullptr);
    PublicKeyRecord rec = EcRecordOf(pkey.get(), TZ_KEY_TYPE_SM2, 32);
    CurveKey* raw = nullptr;
    ASSERT_EQ(CurveKeyCreate(2, &raw), Status::Ok);
    CurveKeyPtr k(raw);
    ASSERT_EQ(CurveKeySetPublic(k.get(), rec.u.sm2.x, rec.u.sm2.y, 32), Status::Ok);
    for (size_t len : {1, 16, 32, 33, 100}) {
        Bytes msg(len);
        for (size_t i = 0; i < len; ++i) msg[i] = uint8_t(i * 7 + len);
        size_t outLength = 0;
        ASSERT_EQ(Sm2Encrypt(*k, msg.data(), len, nullptr, &outLength), Status::Ok);
        ASSERT_EQ(outLength, len + 96);
        Bytes ct(outLength);
        outLength = ct.size() - 1;
        EXPECT_EQ(Sm2Encrypt(*k, msg.data(), len, ct.data(), &outLength), Status::BufferTooSmall);
        outLength = ct.size();
        ASSERT_EQ(Sm2Encrypt(*k, msg.data(), len, ct.data(), &outLength), Status::Ok);
        Bytes body = DerInteger(ct.data(), 32);
        Bytes y = DerInteger(ct.data() + 32, 32);
        body.insert(body.end(), y.begin(), y.end());
        Bytes c3 = Tlv(0x04, Bytes(ct.begin() + 64, ct.begin() + 96));
        Bytes c2 = Tlv(0x04, Bytes(ct.begin() + 96, ct.end()));
        body.insert(body.end(), c3.begin(), c3.end());
        body.insert(body.end(), c2.begin(), c2.end());
        Bytes der = Tlv(0x30, body);
        EvpPkeyCtxPtr dctx(EVP_PKEY_CTX_new(pkey.get(), nullptr));
        ASSERT_EQ(EVP_PKEY_decrypt_init(dctx.get()), 1);
        size_t n = 0;
        ASSERT_EQ(EVP_PKEY_decrypt(dctx.get(), nullptr, &n, der.data(), der.size()), 1);
        Bytes plain(n);
        ASSERT_EQ(EVP_PKEY_decrypt(dctx.get(), plain.data(), &n, der.data(), der.size()), 1) << len;
        plain.resize(n);
        EXPECT_EQ(ToHex(plain), ToHex(msg)) << len;
    }
}

}  // namespace
}  // namespace corvane::crypto
