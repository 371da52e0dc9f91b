// Bad input at every export, on a real software key: absent pointers, zero
// and negative lengths, oversized texts and certificates, serials of 0, 32
// and 200 characters, unknown key and hash types. Each call gets its code,
// writes nothing it was not asked to, and leaves the key as it was.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <climits>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/x509.h>

#include "corvane/keyinf.h"
#include "key_devices.h"
#include "softkey_env.h"
#include "test_certs.h"
#include "test_pki.h"

namespace corvane {
namespace {

namespace sk = enrol::softkey;
using Bytes = std::vector<uint8_t>;

// The row's own check failed: outputs written that should not be.
constexpr uint32_t kWroteOutput = 0x0BADBAD0;
const std::string kSerial = "BADIN-RSA-0001";

std::string Base64(const Bytes& der) {
    std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(text.data()), der.data(),
                                  static_cast<int>(der.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

Bytes Base64Decode(const std::string& text) {
    Bytes out(text.size());
    const int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t*>(text.data()),
                                  static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// A certificate for key, subject CN=<cn>, padded with an extension of
// `padding` bytes.
Bytes Issue(EVP_PKEY* key, EVP_PKEY* ca, const std::string& cn, size_t padding) {
    const int64_t now = testing::Now();
    testing::CertSpec spec{{{"2.5.4.3", V_ASN1_UTF8STRING, cn}},
                           {{"2.5.4.3", V_ASN1_UTF8STRING, "Bank CA"}},
                           {0x12, 0x34},
                           now,
                           now + 30 * 86400};
    if (padding) spec.extensions.push_back({"1.3.6.1.4.1.55555.1", std::string(padding, 'p')});
    return testing::MakeCertificate(spec, key, ca);
}

// What the key and the library hold, before and after every row.
std::string KeyState() {
    std::string state;
    for (const CvskContainerInfo& c : sk::Containers(kSerial)) {
        state += std::string(c.name) + ":" + std::to_string(c.keyType[2]) + "/" +
                 std::to_string(c.certificateLength[1]) + "/" +
                 std::to_string(c.certificateLength[2]) + ";";
    }
    char serials[256] = {};
    uint32_t length = sizeof serials;
    state += std::to_string(TzGetSN(serials, &length)) + ":" + serials;
    return state;
}

struct Row {
    const char* name;
    std::function<uint32_t()> call;
    uint32_t expected;
};

class BadInput : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        ASSERT_TRUE(sk::Provision(kSerial, CVSK_DEVICE_RSA2048));
        // A key device on the USB bus where the test can lay one out, for
        // the device-count exports.
        keyDevices_ = reliability::LayOutKeyDevice(sk::Root());

        // A real enrolment, and the bank's certificate for its key.
        std::vector<char> request(16384), envelope(16384);
        uint32_t rl = 16384, el = 16384;
        ASSERT_EQ(
            TzGenP10WithDevSign(kSerial.c_str(), 1, 2, request.data(), &rl, envelope.data(), &el),
            0u);
        const Bytes der = Base64Decode(std::string(request.data(), rl));
        const uint8_t* p = der.data();
        X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
        ASSERT_NE(req, nullptr);
        EvpPkeyPtr key(X509_REQ_get_pubkey(req));
        X509_REQ_free(req);
        EvpPkeyPtr ca = enrol::pki::NewRsaKey(2048);
        certificate_ = new Bytes(Issue(key.get(), ca.get(), kSerial, 0));
        large_ = new Bytes(Issue(key.get(), ca.get(), kSerial, 20 * 1024));
        ASSERT_GT(large_->size(), 20u * 1024);
        ASSERT_EQ(TzWriteCert(kSerial.c_str(), certificate_->data(),
                              static_cast<uint32_t>(certificate_->size())),
                  0u);
    }
    static void TearDownTestSuite() {
        delete certificate_;
        delete large_;
    }

    static void RunTable(const std::vector<Row>& rows) {
        for (const Row& row : rows) {
            SCOPED_TRACE(row.name);
            const std::string before = KeyState();
            EXPECT_EQ(row.call(), row.expected) << std::hex;
            EXPECT_EQ(KeyState(), before) << "the call changed the key";
        }
    }

    static Bytes* certificate_;
    static Bytes* large_;
    static int keyDevices_;
};
Bytes* BadInput::certificate_ = nullptr;
Bytes* BadInput::large_ = nullptr;
int BadInput::keyDevices_ = 0;

const std::string kEmpty = "";
const std::string k32(32, 'S');
const std::string k200(200, 'S');

// GetCertAttribute with one argument replaced; any output written on a
// failure makes the row fail.
struct Query {
    const char* text;
    int32_t length;
    int absent = -1;  // 0..5: that output is null
};

uint32_t RunQuery(const Query& q) {
    char serial[256], subject[1024], issuer[1024], after[32], before[32];
    int32_t days = 0x5A5A5A5A;
    char* outs[] = {serial, subject, issuer, after, before};
    const size_t sizes[] = {sizeof serial, sizeof subject, sizeof issuer, sizeof after,
                            sizeof before};
    for (int i = 0; i < 5; ++i) std::memset(outs[i], 'x', sizes[i]);
    const uint32_t s = GetCertAttribute(
        q.text, q.length, q.absent == 0 ? nullptr : serial, q.absent == 1 ? nullptr : subject,
        q.absent == 2 ? nullptr : issuer, q.absent == 3 ? nullptr : after,
        q.absent == 4 ? nullptr : before, q.absent == 5 ? nullptr : &days);
    if (s == 0) return s;
    for (int i = 0; i < 5; ++i)
        for (size_t k = 0; k < sizes[i]; ++k)
            if (outs[i][k] != 'x') return kWroteOutput;
    return s;
}

TEST_F(BadInput, GetCertAttribute) {
    const std::string text = Base64(*certificate_);
    const std::string large = Base64(*large_);
    const std::string zeros(1 << 20, 'A');  // 1 MiB of text that decodes to zero bytes
    Bytes noise(3 << 18);
    ASSERT_EQ(RAND_bytes(noise.data(), static_cast<int>(noise.size())), 1);
    const std::string random = Base64(noise);  // 1 MiB of text, not a certificate
    ASSERT_EQ(random.size(), size_t{1} << 20);
    const auto n = [](const std::string& s) { return static_cast<int32_t>(s.size()); };

    std::vector<Row> rows = {
        {"no text",
         [&] {
             return RunQuery({nullptr, n(text)});
         },
         TZ_INVALID_ARGUMENT},
        {"length 0",
         [&] {
             return RunQuery({text.c_str(), 0});
         },
         TZ_INVALID_ARGUMENT},
        {"length -1",
         [&] {
             return RunQuery({text.c_str(), -1});
         },
         TZ_INVALID_ARGUMENT},
        {"length INT32_MIN",
         [&] {
             return RunQuery({text.c_str(), INT32_MIN});
         },
         TZ_INVALID_ARGUMENT},
        {"1 MiB of zeros",
         [&] {
             return RunQuery({zeros.c_str(), n(zeros)});
         },
         TZ_BAD_DATA},
        {"1 MiB of noise",
         [&] {
             return RunQuery({random.c_str(), n(random)});
         },
         TZ_BAD_DATA},
        {"zero counted",
         [&] {
             return RunQuery({text.c_str(), n(text) + 1});
         },
         TZ_BAD_DATA},
        {"text cut short",
         [&] {
             return RunQuery({text.c_str(), n(text) - 4});
         },
         TZ_BAD_DATA},
        {"20 KiB certificate",
         [&] {
             return RunQuery({large.c_str(), n(large)});
         },
         TZ_OK},
        {"valid",
         [&] {
             return RunQuery({text.c_str(), n(text)});
         },
         TZ_OK},
    };
    for (int i = 0; i < 6; ++i)
        rows.push_back({"an output absent",
                        [&, i] {
                            return RunQuery({text.c_str(), n(text), i});
                        },
                        TZ_INVALID_ARGUMENT});
    RunTable(rows);

    // The large certificate's results are its own.
    char serial[64] = {}, subject[256] = {}, issuer[256] = {}, after[16], before[16];
    int32_t days = 0;
    ASSERT_EQ(
        GetCertAttribute(large.c_str(), n(large), serial, subject, issuer, after, before, &days),
        0u);
    EXPECT_STREQ(serial, "1234");
    EXPECT_EQ(std::string(subject), "CN=" + kSerial);
    EXPECT_EQ(days, 30);
}

// A BSTR export: 1 when it gave a text, 0 for null.
uint32_t Text(BSTR text) {
    const bool got = text != nullptr;
    SysFreeString(text);
    return got ? 1 : 0;
}

TEST_F(BadInput, IndexExports) {
    std::vector<Row> rows = {
        {"SysStringLen null", [] { return SysStringLen(nullptr); }, 0},
        {"SysFreeString null",
         [] {
             SysFreeString(nullptr);
             return 0u;
         },
         0},
        {"TzUninitialize uninitialised", [] { return TzUninitialize(); }, TZ_FAILED},
        {"DetectKeys", [] { return static_cast<uint32_t>(DetectKeys()); },
         static_cast<uint32_t>(keyDevices_)},
    };
    for (uint32_t index : {0u, 2u, 0xFFFFFFFFu}) {
        rows.push_back({"GetKeySN", [=] { return Text(GetKeySN(index)); }, 0});
        rows.push_back({"GetKeyType", [=] { return Text(GetKeyType(index)); }, 0});
        rows.push_back({"GetKeyCSP", [=] { return Text(GetKeyCSP(index)); }, 0});
        rows.push_back({"CheckKeyCSP", [=] { return CheckKeyCSP(index); }, KEY_INDEX_OUT_OF_RANGE});
    }
    // Index 1 is the key: the table's calls can succeed. The provider name
    // is given for a key device the library counts.
    rows.push_back({"GetKeySN 1", [] { return Text(GetKeySN(1)); }, 1});
    rows.push_back({"GetKeyCSP 1", [] { return Text(GetKeyCSP(1)); }, keyDevices_ > 0 ? 1u : 0u});
    RunTable(rows);
}

TEST_F(BadInput, TzGetSN) {
    char buffer[64];
    uint32_t length = 0;
    // With a buffer of `room` bytes: nothing is written past the room, and
    // a failure writes nothing at all.
    auto call = [&](uint32_t room, bool withBuffer, bool withLength) {
        std::memset(buffer, 'x', sizeof buffer);
        length = room;
        const uint32_t s = TzGetSN(withBuffer ? buffer : nullptr, withLength ? &length : nullptr);
        for (size_t k = s == 0 ? room : 0; k < sizeof buffer; ++k)
            if (buffer[k] != 'x') return kWroteOutput;
        return s;
    };
    RunTable({
        {"no length", [&] { return call(8, true, false); }, TZ_BAD_PARAMETER},
        {"no length, no buffer", [&] { return call(8, false, false); }, TZ_BAD_PARAMETER},
        {"length 0", [&] { return call(0, true, true); }, TZ_BAD_PARAMETER},
        {"too short", [&] { return call(3, true, true); }, TZ_BUFFER_TOO_SMALL},
        {"one short", [&] { return call(static_cast<uint32_t>(kSerial.size()), true, true); },
         TZ_BUFFER_TOO_SMALL},
    });
    EXPECT_EQ(length, kSerial.size() + 1) << "the size needed";
}

TEST_F(BadInput, TzWriteCert) {
    const Bytes& cert = *certificate_;
    const auto n = static_cast<uint32_t>(cert.size());
    const Bytes junk(64, 0xFF);
    RunTable({
        {"no serial", [&] { return TzWriteCert(nullptr, cert.data(), n); }, TZ_BAD_PARAMETER},
        {"no certificate", [&] { return TzWriteCert(kSerial.c_str(), nullptr, n); },
         TZ_BAD_PARAMETER},
        {"length 0", [&] { return TzWriteCert(kSerial.c_str(), cert.data(), 0); },
         TZ_BAD_PARAMETER},
        // The length is never believed beyond what a certificate may have.
        {"length -1", [&] { return TzWriteCert(kSerial.c_str(), junk.data(), 0xFFFFFFFFu); },
         TZ_BAD_LENGTH},
        {"20 KiB certificate",
         [&] {
             return TzWriteCert(kSerial.c_str(), large_->data(),
                                static_cast<uint32_t>(large_->size()));
         },
         TZ_BAD_LENGTH},
        {"not a certificate", [&] { return TzWriteCert(kSerial.c_str(), junk.data(), 64); },
         TZ_BAD_DATA},
        {"serial of 0", [&] { return TzWriteCert(kEmpty.c_str(), cert.data(), n); }, TZ_NOT_FOUND},
        {"serial of 32", [&] { return TzWriteCert(k32.c_str(), cert.data(), n); }, TZ_NOT_FOUND},
        {"serial of 200", [&] { return TzWriteCert(k200.c_str(), cert.data(), n); }, TZ_NOT_FOUND},
        {"serial one longer", [&] { return TzWriteCert((kSerial + "X").c_str(), cert.data(), n); },
         TZ_NOT_FOUND},
    });
}

TEST_F(BadInput, TzCheckCert) {
    const std::string subject = "CN=" + kSerial;
    const std::string huge = "CN=" + std::string(20 * 1024, 'S');
    auto check = [](const std::string* serial, const std::string* subject) {
        return static_cast<uint32_t>(
            TzCheckCert(serial ? serial->c_str() : nullptr, subject ? subject->c_str() : nullptr));
    };
    const std::string prefix = subject.substr(0, subject.size() - 1);
    RunTable({
        {"no serial", [&] { return check(nullptr, &subject); }, 0},
        {"no subject", [&] { return check(&kSerial, nullptr); }, 0},
        {"serial of 0", [&] { return check(&kEmpty, &subject); }, 0},
        {"serial of 32", [&] { return check(&k32, &subject); }, 0},
        {"serial of 200", [&] { return check(&k200, &subject); }, 0},
        {"subject empty", [&] { return check(&kSerial, &kEmpty); }, 0},
        {"subject of 200", [&] { return check(&kSerial, &k200); }, 0},
        {"subject of 20 KiB", [&] { return check(&kSerial, &huge); }, 0},
        {"subject a prefix", [&] { return check(&kSerial, &prefix); }, 0},
        {"present", [&] { return check(&kSerial, &subject); }, 1},
    });
}

TEST_F(BadInput, TzGenP10WithDevSign) {
    constexpr uint32_t kRoom = 8192;
    struct Args {
        const std::string* serial = &kSerial;
        uint32_t keyType = 1, hashType = 2;
        bool request = true, requestLength = true, envelope = true, envelopeLength = true;
        uint32_t requestRoom = kRoom, envelopeRoom = kRoom;
    };
    // A failure leaves both buffers and both lengths as they were.
    auto call = [](Args a) {
        std::vector<char> request(kRoom, 'x'), envelope(kRoom, 'x');
        uint32_t rl = a.requestRoom, el = a.envelopeRoom;
        const uint32_t s = TzGenP10WithDevSign(
            a.serial ? a.serial->c_str() : nullptr, a.keyType, a.hashType,
            a.request ? request.data() : nullptr, a.requestLength ? &rl : nullptr,
            a.envelope ? envelope.data() : nullptr, a.envelopeLength ? &el : nullptr);
        if (rl != a.requestRoom || el != a.envelopeRoom ||
            request != std::vector<char>(kRoom, 'x') || envelope != std::vector<char>(kRoom, 'x'))
            return kWroteOutput;
        return s;
    };
    auto with = [](auto change) {
        Args a;
        change(a);
        return a;
    };
    std::vector<Row> rows = {
        {"no serial", [&] { return call(with([](Args& a) { a.serial = nullptr; })); },
         TZ_BAD_PARAMETER},
        {"no request", [&] { return call(with([](Args& a) { a.request = false; })); },
         TZ_BAD_PARAMETER},
        {"no envelope", [&] { return call(with([](Args& a) { a.envelope = false; })); },
         TZ_BAD_PARAMETER},
        {"no request length", [&] { return call(with([](Args& a) { a.requestLength = false; })); },
         TZ_BAD_PARAMETER},
        {"no envelope length",
         [&] { return call(with([](Args& a) { a.envelopeLength = false; })); }, TZ_BAD_PARAMETER},
        {"request length 0", [&] { return call(with([](Args& a) { a.requestRoom = 0; })); },
         TZ_BUFFER_TOO_SMALL},
        {"envelope length 0", [&] { return call(with([](Args& a) { a.envelopeRoom = 0; })); },
         TZ_BUFFER_TOO_SMALL},
        {"serial of 0", [&] { return call(with([](Args& a) { a.serial = &kEmpty; })); },
         TZ_NOT_FOUND},
        {"serial of 32", [&] { return call(with([](Args& a) { a.serial = &k32; })); },
         TZ_NOT_FOUND},
        {"serial of 200", [&] { return call(with([](Args& a) { a.serial = &k200; })); },
         TZ_NOT_FOUND},
    };
    for (uint32_t type : {0u, 3u, 5u, 0xFFFFFFFFu})
        rows.push_back({"unknown key type",
                        [&, type] { return call(with([=](Args& a) { a.keyType = type; })); },
                        TZ_BAD_PARAMETER});
    for (uint32_t hash : {0u, 6u, 0x80000002u, 0xFFFFFFFFu})
        rows.push_back({"unknown hash type",
                        [&, hash] { return call(with([=](Args& a) { a.hashType = hash; })); },
                        TZ_BAD_PARAMETER});
    RunTable(rows);
}

}  // namespace
}  // namespace corvane
