// GetCertAttribute called COUNT times without TzInitialize, as a client that
// never initialises does, on one certificate made here: every call must
// succeed with the first call's results. Run under /usr/bin/time -v by
// tests/steps/memory.sh, which compares the peak resident size of two counts.
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "corvane/keyinf.h"

namespace {

// Base64 of a self-signed P-256 certificate, or empty.
std::string MakeCertificate() {
    std::string text;
    EVP_PKEY* key = EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256");
    X509* x = X509_new();
    if (key && x) {
        X509_set_version(x, 2);
        ASN1_INTEGER_set(X509_get_serialNumber(x), 0x9A05);
        X509_gmtime_adj(X509_getm_notBefore(x), 0);
        X509_gmtime_adj(X509_getm_notAfter(x), 86400L * 30);
        X509_NAME* name = X509_get_subject_name(x);
        const auto* cn = reinterpret_cast<const unsigned char*>("CN");
        const auto* o = reinterpret_cast<const unsigned char*>("Test Bank");
        const auto* who = reinterpret_cast<const unsigned char*>("Zhang San");
        X509_NAME_add_entry_by_txt(name, "C", MBSTRING_ASC, cn, -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "O", MBSTRING_ASC, o, -1, -1, 0);
        X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8, who, -1, -1, 0);
        X509_set_issuer_name(x, name);
        X509_set_pubkey(x, key);
        unsigned char* der = nullptr;
        int len = X509_sign(x, key, EVP_sha256()) > 0 ? i2d_X509(x, &der) : -1;
        if (len > 0) {
            text.resize(4 * ((static_cast<size_t>(len) + 2) / 3) + 1);
            text.resize(static_cast<size_t>(
                EVP_EncodeBlock(reinterpret_cast<unsigned char*>(text.data()), der, len)));
        }
        OPENSSL_free(der);
    }
    X509_free(x);
    EVP_PKEY_free(key);
    return text;
}

struct Results {
    char serial[64];
    char subject[256];
    char issuer[256];
    char notAfter[16];
    char notBefore[16];
    int32_t days;
};

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::strtol(argv[1], nullptr, 10) : 0;
    if (count <= 0) {
        std::fprintf(stderr, "usage: %s COUNT\n", argv[0]);
        return 2;
    }
    const std::string text = MakeCertificate();
    if (text.empty()) {
        std::fprintf(stderr, "attr_loop: cannot make a certificate\n");
        return 1;
    }
    Results first{}, each{};
    for (long i = 0; i < count; ++i) {
        Results& r = i == 0 ? first : each;
        const uint32_t rc = GetCertAttribute(text.data(), static_cast<int32_t>(text.size()),
                                             r.serial, r.subject, r.issuer, r.notAfter,
                                             r.notBefore, &r.days);
        if (rc != 0) {
            std::fprintf(stderr, "attr_loop: call %ld failed with 0x%08X\n", i, rc);
            return 1;
        }
        if (i > 0 && (std::memcmp(first.serial, each.serial, sizeof first.serial) != 0 ||
                      std::strcmp(first.subject, each.subject) != 0 ||
                      std::memcmp(first.notAfter, each.notAfter, 15) != 0)) {
            std::fprintf(stderr, "attr_loop: call %ld gave other results\n", i);
            return 1;
        }
    }
    if (std::strcmp(first.subject, "C=CN,O=Test Bank,CN=Zhang San") != 0 ||
        std::memcmp(first.serial, "009A05", 6) != 0) {
        std::fprintf(stderr, "attr_loop: unexpected results: %s %.6s\n", first.subject,
                     first.serial);
        return 1;
    }
    std::printf("%ld calls\n", count);
    return 0;
}
