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
#include "test_certs.h"

namespace {

// Base64 of a self-signed P-256 certificate, or empty.
std::string MakeCertificate() {
    corvane::EvpPkeyPtr key = corvane::testing::NewEcKey("P-256");
    const int64_t now = corvane::testing::Now();
    const corvane::testing::CertSpec spec{{{"2.5.4.6", V_ASN1_PRINTABLESTRING, "CN"},
                                           {"2.5.4.10", V_ASN1_UTF8STRING, "Test Bank"},
                                           {"2.5.4.3", V_ASN1_UTF8STRING, "Zhang San"}},
                                          {},
                                          {0x9A, 0x05},
                                          now,
                                          now + 30 * 86400};
    const corvane::testing::Der der = corvane::testing::MakeCertificate(spec, key.get(), key.get());
    return der.empty() ? std::string() : corvane::testing::Base64(der);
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
        const uint32_t rc =
            GetCertAttribute(text.data(), static_cast<int32_t>(text.size()), r.serial, r.subject,
                             r.issuer, r.notAfter, r.notBefore, &r.days);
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
