#include "test_pki.h"

#include <cstring>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

#include "test_certs.h"
#include "test_keys.h"

namespace corvane::enrol::pki {
namespace {

constexpr char kDefaultId[] = "1234567812345678";

void Check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(what);
}

using EcdsaSig = OsslPtr<ECDSA_SIG, ECDSA_SIG_free>;

}  // namespace

EvpPkeyPtr NewRsaKey(int bits) {
    EvpPkeyPtr key(testsupport::NewRsaTestKey(bits));
    Check(key != nullptr, "RSA keygen");
    return key;
}

EvpPkeyPtr NewSm2Key() {
    EvpPkeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    Check(key != nullptr, "SM2 keygen");
    return key;
}

Der MakeCertificate(EVP_PKEY* subject, EVP_PKEY* issuer, const Der& serial,
                    const std::string& issuerCn, const std::string& subjectCn) {
    using corvane::testing::NameEntry;
    auto name = [](const std::string& cn) {
        return std::vector<NameEntry>{{"2.5.4.10", V_ASN1_UTF8STRING, "Test Maker"},
                                      {"2.5.4.3", V_ASN1_UTF8STRING, cn}};
    };
    const int64_t now = corvane::testing::Now();
    Der der = corvane::testing::MakeCertificate(
        {name(subjectCn), name(issuerCn), serial, now, now + 365 * 86400}, subject, issuer);
    Check(!der.empty(), "certificate");
    return der;
}

Der DeviceSign(EVP_PKEY* key, const Der& data) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    Check(ctx != nullptr, "md ctx");
    bool sm2 = EVP_PKEY_is_a(key, "SM2");
    EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
    if (sm2) {
        Check(EVP_PKEY_CTX_set1_id(pctx.get(), kDefaultId, 16) > 0, "set id");
        EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx.get());
    }
    Check(EVP_DigestSignInit(ctx.get(), nullptr, sm2 ? EVP_sm3() : EVP_sha1(), nullptr, key) > 0,
          "sign init");
    size_t len = 0;
    Check(EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) > 0, "sign size");
    Der sig(len);
    Check(EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) > 0, "sign");
    sig.resize(len);
    if (!sm2) return sig;
    const uint8_t* p = sig.data();
    EcdsaSig es(d2i_ECDSA_SIG(nullptr, &p, static_cast<long>(sig.size())));
    Check(es != nullptr, "sig der");
    Der raw(64);
    BN_bn2binpad(ECDSA_SIG_get0_r(es.get()), raw.data(), 32);
    BN_bn2binpad(ECDSA_SIG_get0_s(es.get()), raw.data() + 32, 32);
    return raw;
}

bool Sm2Verify(EVP_PKEY* key, const Der& data, const uint8_t* der, size_t length) {
    EvpMdCtxPtr ctx(EVP_MD_CTX_new());
    EvpPkeyCtxPtr pctx(EVP_PKEY_CTX_new(key, nullptr));
    if (!ctx || !pctx || EVP_PKEY_CTX_set1_id(pctx.get(), kDefaultId, 16) <= 0) return false;
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), pctx.get());
    if (EVP_DigestVerifyInit(ctx.get(), nullptr, EVP_sm3(), nullptr, key) <= 0) return false;
    return EVP_DigestVerify(ctx.get(), der, length, data.data(), data.size()) == 1;
}

bool Contains(const Der& haystack, const Der& needle) {
    if (needle.size() > haystack.size()) return false;
    for (size_t i = 0; i + needle.size() <= haystack.size(); ++i)
        if (std::memcmp(haystack.data() + i, needle.data(), needle.size()) == 0) return true;
    return false;
}

}  // namespace corvane::enrol::pki
