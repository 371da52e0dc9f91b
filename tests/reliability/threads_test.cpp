// Eight threads at once, each going round certificate queries, counted
// start/stop pairs and envelope builds: every result is the one a single
// thread gets; and eight threads enrolling on one software key all succeed.
// Run under ThreadSanitizer (CORVANE_TSAN) it also shows the library and the
// software key have no data race on these paths.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "corvane/keyinf.h"
#include "crypto/hash.h"
#include "der_files.h"
#include "enrol/envelope.h"
#include "enrolment_check.h"
#include "hex.h"
#include "softkey_env.h"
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
    using corvane::testing::Hex;
    const Der rsaCert =
        pki::MakeCertificate(rsa.get(), issuer.get(), Hex("00 c3 51 02"), "Maker CA", "device 1");
    const Der sm2Cert =
        pki::MakeCertificate(sm2.get(), issuer.get(), Hex("7f 01 02"), "Maker CA", "device 2");
    const Der request = Hex("30 03 02 01 00");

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
        {rsaCert,
         crypto::kHashSha1,
         enrol::kDeviceSignatureRsa,
         pki::DeviceSign(rsa.get(), request),
         {}},
        {sm2Cert,
         crypto::kHashSm3,
         enrol::kDeviceSignatureSm2,
         pki::DeviceSign(sm2.get(), request),
         {}},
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
                        if (!(got == c.expected) ||
                            (got.days != c.expected.days && got.days != c.expected.days - 1))
                            ++wrong;
                        break;
                    }
                    case 1:
                        if (TzInitialize() != 0) ++wrong;
                        if (TzUninitialize() != 0) ++wrong;
                        break;
                    case 2: {
                        const EnvelopeCase& c =
                            envelopes[static_cast<size_t>(t + r) % envelopes.size()];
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

// The manufacturer CA of the test store, as the bank holds it.
tool::Bytes ManufacturerCa() {
    void* module = dlopen(CORVANE_SOFTKEY_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!module) return {};
    auto caCertificate =
        reinterpret_cast<decltype(&CvskCaCertificate)>(dlsym(module, "CvskCaCertificate"));
    tool::Bytes der;
    uint32_t length = 0;
    if (caCertificate && caCertificate(nullptr, nullptr, &length) == 0) {
        der.resize(length);
        if (caCertificate(nullptr, der.data(), &length) != 0) der.clear();
    }
    dlclose(module);
    return der;
}

// Threads of one process share nothing of a key session: each one's
// challenge, authentication and selected file stay its own, and an exchange
// keeps the other threads out as it keeps other processes out.
TEST(Threads, EnrolmentsOnOneKeyAtOnce) {
    namespace sk = enrol::softkey;
    const std::string serial = "THREADS-RSA-01";
    sk::ScopedKey key(serial, CVSK_DEVICE_RSA2048);
    ASSERT_TRUE(key.ok());
    const tool::Bytes ca = ManufacturerCa();
    ASSERT_FALSE(ca.empty());
    const size_t before = sk::Containers(serial).size();

    constexpr int kThreads = 8, kRounds = 3;
    constexpr uint32_t kRoom = 16384;
    struct Enrolment {
        uint32_t status = 0;
        std::string request, envelope;
    };
    std::vector<Enrolment> done(kThreads * kRounds);
    std::atomic<bool> go{false};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&, t] {
            while (!go.load()) std::this_thread::yield();
            for (int r = 0; r < kRounds; ++r) {
                Enrolment& e = done[static_cast<size_t>(t * kRounds + r)];
                std::vector<char> request(kRoom), envelope(kRoom);
                uint32_t requestLength = kRoom, envelopeLength = kRoom;
                e.status = TzGenP10WithDevSign(serial.c_str(), 1, 2, request.data(), &requestLength,
                                               envelope.data(), &envelopeLength);
                if (e.status != 0) continue;
                e.request.assign(request.data(), requestLength);
                e.envelope.assign(envelope.data(), envelopeLength);
            }
        });
    }
    go = true;
    for (auto& th : threads) th.join();

    // One new container for each enrolment, none for a failed one.
    const auto containers = sk::Containers(serial);
    EXPECT_EQ(containers.size(), before + done.size());
    std::vector<EvpPkeyPtr> pairKeys;
    for (size_t i = before; i < containers.size(); ++i)
        pairKeys.push_back(sk::ContainerKey(serial, static_cast<uint32_t>(i)));

    // Each request passes the bank's check and carries the key of a
    // container of its own.
    std::set<size_t> used;
    for (size_t i = 0; i < done.size(); ++i) {
        SCOPED_TRACE("enrolment " + std::to_string(i));
        const Enrolment& e = done[i];
        EXPECT_EQ(e.status, 0u) << std::hex << "0x" << e.status;
        if (e.status != 0) continue;
        tool::EnrolmentInput in;
        in.request = tool::Base64Decode(e.request, "request");
        in.envelope = tool::Base64Decode(e.envelope, "envelope");
        in.manufacturerCa = {ca};
        in.serial = serial;
        for (const tool::CheckResult& c : tool::CheckEnrolment(in))
            EXPECT_TRUE(c.passed) << c.name << ": " << c.detail;

        const uint8_t* p = in.request.data();
        X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(in.request.size()));
        ASSERT_NE(req, nullptr);
        size_t owner = pairKeys.size();
        for (size_t k = 0; k < pairKeys.size(); ++k)
            if (pairKeys[k] && EVP_PKEY_eq(X509_REQ_get0_pubkey(req), pairKeys[k].get()) == 1)
                owner = k;
        X509_REQ_free(req);
        EXPECT_LT(owner, pairKeys.size()) << "no container holds the request's key";
        EXPECT_TRUE(used.insert(owner).second) << "two requests carry one container's key";
    }
}

}  // namespace
}  // namespace corvane
