#include "test_pki.h"

#include <cstring>
#include <stdexcept>

#include <openssl/bn.h>
#include <openssl/ec.h>
#include <openssl/x509.h>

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
    X509Ptr cert(X509_new());
    Check(cert && X509_set_version(cert.get(), 2), "X509_new");
    BignumPtr bn(BN_bin2bn(serial.data(), static_cast<int>(serial.size()), nullptr));
    Check(bn && BN_to_ASN1_INTEGER(bn.get(), X509_get_serialNumber(cert.get())), "serial");
    auto name = [](const std::string& cn) {
        X509_NAME* n = X509_NAME_new();
        X509_NAME_add_entry_by_txt(n, "O", MBSTRING_ASC,
                                   reinterpret_cast<const unsigned char*>("Test Maker"), -1, -1, 0);
        X509_NAME_add_entry_by_txt(n, "CN", MBSTRING_UTF8,
                                   reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
        return n;
    };
    X509_NAME* in = name(issuerCn);
    X509_NAME* sn = name(subjectCn);
    Check(X509_set_issuer_name(cert.get(), in) && X509_set_subject_name(cert.get(), sn), "names");
    X509_NAME_free(in);
    X509_NAME_free(sn);
    X509_gmtime_adj(X509_getm_notBefore(cert.get()), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert.get()), 86400L * 365);
    Check(X509_set_pubkey(cert.get(), subject), "pubkey");
    Check(X509_sign(cert.get(), issuer, EVP_sha256()) > 0, "sign");
    int n = i2d_X509(cert.get(), nullptr);
    Der der(static_cast<size_t>(n));
    uint8_t* p = der.data();
    i2d_X509(cert.get(), &p);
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
