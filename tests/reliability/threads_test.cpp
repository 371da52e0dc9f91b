// Eight threads at once, each going round certificate queries, counted
// start/stop pairs and envelope builds: every result is the one a single
// thread gets. Run under ThreadSanitizer (CORVANE_TSAN) it also shows the
// library has no data race on these paths.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>

#include "corvane/keyinf.h"
#include "crypto/hash.h"
#include "enrol/envelope.h"
#include "test_pki.h"

namespace corvane {
namespace {

using enrol::pki::Der;

std::string Base64(const Der& der) {
    std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(text.data()), der.data(),
                                  static_cast<int>(der.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

struct Attributes {
    uint32_t status = 0;
    std::string serial, subject, issuer, notAfter, notBefore;
    int32_t days = 0;
    bool operator==(const Attributes& o) const {
        return status == o.status && serial == o.serial && subject == o.subject &&
               issuer == o.issuer && notAfter == o.notAfter && notBefore == o.notBefore;
    }
};

Attributes Query(const std::string& text) {
    char serial[128] = {}, subject[512] = {}, issuer[512] = {}, after[16] = {}, before[16] = {};
    Attributes a;
    a.status = GetCertAttribute(text.data(), static_cast<int32_t>(text.size()), serial, subject,
                                issuer, after, before, &a.days);
    a.serial = serial;
    a.subject = subject;
    a.issuer = issuer;
    a.notAfter.assign(after, 15);
    a.notBefore.assign(before, 15);
    return a;
}

struct Case {
    std::string text;
    Attributes expected;
};

struct EnvelopeCase {
    Der certificate;
    uint32_t hash, type;
    Der signature;
    Der expected;
};

Der Envelope(const EnvelopeCase& c, Status* status) {
    Der out(10240);
    uint32_t length = 0;
    *status = enrol::BuildDeviceSignatureEnvelope(out, &length, c.certificate, c.hash, c.type,
                                                  c.signature);
    out.resize(*status == Status::Ok ? length : 0);
    return out;
}

TEST(Threads, QueriesStartStopAndEnvelopesAtOnce) {
    namespace pki = enrol::pki;
    EvpPkeyPtr issuer = pki::NewRsaKey(1024);
    EvpPkeyPtr rsa = pki::NewRsaKey(1024);
    EvpPkeyPtr sm2 = pki::NewSm2Key();
    ASSERT_TRUE(issuer && rsa && sm2);
    const Der rsaCert =
        pki::MakeCertificate(rsa.get(), issuer.get(), pki::Hex("00 c3 51 02"), "Maker CA", "device 1");
    const Der sm2Cert =
        pki::MakeCertificate(sm2.get(), issuer.get(), pki::Hex("7f 01 02"), "Maker CA", "device 2");
    const Der request = pki::Hex("30 03 02 01 00");

    // Expected results from one thread first; a malformed text fails alike
    // in every thread.
    std::vector<Case> queries;
    for (const Der& der : {rsaCert, sm2Cert}) queries.push_back({Base64(der), {}});
    queries.push_back({"QUFB====", {}});
    for (Case& c : queries) c.expected = Query(c.text);
    ASSERT_EQ(queries[0].expected.status, 0u);
    ASSERT_EQ(queries[0].expected.serial, "00C35102");
    ASSERT_EQ(queries[1].expected.status, 0u);
    ASSERT_EQ(queries[1].expected.subject, "O=Test Maker,CN=device 2");
    ASSERT_NE(queries[2].expected.status, 0u);

    std::vector<EnvelopeCase> envelopes = {
        {rsaCert, crypto::kHashSha1, enrol::kDeviceSignatureRsa, pki::DeviceSign(rsa.get(), request), {}},
        {sm2Cert, crypto::kHashSm3, enrol::kDeviceSignatureSm2, pki::DeviceSign(sm2.get(), request), {}},
    };
    for (EnvelopeCase& c : envelopes) {
        Status s;
        c.expected = Envelope(c, &s);
        ASSERT_EQ(s, Status::Ok);
    }

    constexpr int kThreads = 8, kRounds = 60;
    std::atomic<int> wrong{0};
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r) {
                // Each thread starts the round at another kind of work.
                switch ((t + r) % 3) {
                case 0: {
                    const Case& c = queries[static_cast<size_t>(t + r) % queries.size()];
                    const Attributes got = Query(c.text);
                    // Days left may tick over while the test runs.
                    if (!(got == c.expected) || (got.days != c.expected.days &&
                                                 got.days != c.expected.days - 1))
                        ++wrong;
                    break;
                }
                case 1:
                    if (TzInitialize() != 0) ++wrong;
                    if (TzUninitialize() != 0) ++wrong;
                    break;
                case 2: {
                    const EnvelopeCase& c = envelopes[static_cast<size_t>(t + r) % envelopes.size()];
                    Status s;
                    if (Envelope(c, &s) != c.expected || s != Status::Ok) ++wrong;
                    break;
                }
                }
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();
    EXPECT_EQ(wrong.load(), 0);
    // Every start was matched by its stop.
    EXPECT_EQ(TzUninitialize(), TZ_FAILED);
}

}  // namespace
}  // namespace corvane
