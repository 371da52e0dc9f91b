// GetCertAttribute against OpenSSL's reading of the same certificates.
#include <gtest/gtest.h>

#include <openssl/asn1.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <string>
#include <thread>
#include <vector>

#include "api/cert_attribute.h"
#include "corvane/keyinf.h"
#include "platform/cert_decoder.h"
#include "platform/time.h"
#include "runtime/runtime.h"
#include "test_certs.h"

namespace corvane {
namespace {

using namespace corvane::testing;

// The eight results of one call, in sentinel-filled buffers.
struct Attributes {
    uint32_t status = 0;
    std::string serial, subject, issuer, notAfter, notBefore;
    int32_t daysLeft = 0;
    bool untouched = false;  // no text buffer was written
};

constexpr char kSentinel = '\x5A';

std::string Written(const std::vector<char>& buf, bool zeroTerminated) {
    if (zeroTerminated) {
        auto end = std::find(buf.begin(), buf.end(), '\0');
        return std::string(buf.begin(), end);
    }
    auto end = std::find(buf.begin(), buf.end(), kSentinel);
    return std::string(buf.begin(), end);
}

Attributes Query(const std::string& text, int32_t length) {
    std::vector<char> serial(512, kSentinel), subject(8192, kSentinel), issuer(8192, kSentinel),
        after(64, kSentinel), before(64, kSentinel);
    Attributes a;
    a.daysLeft = 0x7EADBEEF;
    a.status = GetCertAttribute(text.data(), length, serial.data(), subject.data(), issuer.data(),
                                after.data(), before.data(), &a.daysLeft);
    auto clean = [](const std::vector<char>& b) {
        return std::all_of(b.begin(), b.end(), [](char c) { return c == kSentinel; });
    };
    a.untouched = clean(serial) && clean(subject) && clean(issuer) && clean(after) && clean(before);
    a.serial = Written(serial, false);
    a.subject = Written(subject, true);
    a.issuer = Written(issuer, true);
    a.notAfter = Written(after, false);
    a.notBefore = Written(before, false);
    return a;
}

Attributes Query(const Der& der) {
    const std::string text = Base64(der);
    return Query(text, static_cast<int32_t>(text.size()));
}

// Days left as the library counts them, for a notAfter s whole seconds
// ahead of a now within the second before (both candidates).
bool DaysLeftPlausible(int64_t notAfterUnix, int32_t got) {
    const int64_t now = time(nullptr);
    for (int64_t s : {notAfterUnix - now, notAfterUnix - now - 1, notAfterUnix - now + 1}) {
        const int64_t t = s - 1;  // (d - 9999999) / 10^7 for d just below s seconds
        const int64_t q = t / 86400;
        if (got == (t > 0 ? q + 1 : q - 1)) return true;
    }
    return false;
}

void ExpectAgreesWithOpenssl(const Der& der, const Attributes& a) {
    const OpensslView v = ReadWithOpenssl(der);
    ASSERT_TRUE(v.ok);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.serial, v.serial);
    EXPECT_EQ(a.subject, v.subject);
    EXPECT_EQ(a.issuer, v.issuer);
    EXPECT_EQ(a.notAfter, v.notAfter);
    EXPECT_EQ(a.notBefore, v.notBefore);
    EXPECT_TRUE(DaysLeftPlausible(v.notAfterUnix, a.daysLeft)) << a.daysLeft;
}

void SetTz(const char* tz) {
    ASSERT_EQ(setenv("TZ", tz, 1), 0);
    tzset();
}

// A spread of certificates: key types, time encodings, string types, serials.
std::vector<Der> MadeCertificates() {
    static const std::vector<Der> made = [] {
        EvpPkeyPtr rsa = NewRsaKey(2048), sm2 = NewSm2Key(), ec = NewEcKey("P-256");
        const int64_t now = time(nullptr);
        const std::vector<NameEntry> zhang = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "CN"},
                                              {"2.5.4.10", V_ASN1_UTF8STRING, "Test"},
                                              {"2.5.4.3", V_ASN1_UTF8STRING, "Zhang San"}};
        const std::vector<NameEntry> bmp = {
            {"2.5.4.6", V_ASN1_PRINTABLESTRING, "CN"},
            {"2.5.4.3", V_ASN1_BMPSTRING, Bmp(u"\u5f20\u4e09 A")},
            {"2.5.4.8", V_ASN1_BMPSTRING, Bmp(u"Bei\u00e9ing")},
            {"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "a@b.example"}};
        const std::vector<NameEntry> utf8 = {
            {"2.5.4.10", V_ASN1_UTF8STRING, "\xe6\xb5\x8b\xe8\xaf\x95 Bank"},
            {"2.5.4.42", V_ASN1_UTF8STRING, "G\xc3\xbcnter"},
            {"2.5.4.19", V_ASN1_UTF8STRING, "x"},
            {"0.9.2342.19200300.100.1.25", V_ASN1_IA5STRING, "example"}};
        std::vector<Der> out;
        out.push_back(MakeCertificate({zhang, zhang, {0x05}, now - 86400, now + 30 * 86400},
                                      rsa.get(), rsa.get()));
        out.push_back(MakeCertificate({bmp, zhang, {0x9A}, now - 86400, now + 400 * 86400},
                                      sm2.get(), sm2.get()));
        out.push_back(MakeCertificate({utf8,
                                       bmp,
                                       {0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0x01},
                                       now - 3 * 86400,
                                       now + 5 * 86400,
                                       true},
                                      ec.get(), rsa.get()));
        // GeneralizedTime in the years UTCTime cannot hold, and an expired one.
        out.push_back(MakeCertificate(
            {zhang, utf8, {0x01, 0x00}, 1577836800 /* 2020 */, 2556144000 /* 2051-01-01 */, true},
            sm2.get(), ec.get()));
        out.push_back(MakeCertificate({zhang, zhang, {0x7F, 0xFF}, 946684800, 1262304000}, ec.get(),
                                      sm2.get()));
        // UTCTime at the century boundaries.
        out.push_back(MakeCertificate({bmp,
                                       bmp,
                                       {0xFF, 0xFF, 0xFF},
                                       -631152000 /* 1950 */,
                                       2524607999 /* 2049-12-31 23:59:59 */},
                                      rsa.get(), rsa.get()));
        return out;
    }();
    return made;
}

class CertAttributeTz : public ::testing::TestWithParam<const char*> {
protected:
    void SetUp() override { SetTz(GetParam()); }
};

TEST_P(CertAttributeTz, MadeCertificatesAgreeWithOpenssl) {
    const std::vector<Der> certs = MadeCertificates();
    ASSERT_EQ(certs.size(), 6u);
    for (size_t i = 0; i < certs.size(); ++i) {
        SCOPED_TRACE(i);
        ASSERT_FALSE(certs[i].empty());
        ExpectAgreesWithOpenssl(certs[i], Query(certs[i]));
    }
}

TEST_P(CertAttributeTz, SystemCorpusAgreesWithOpenssl) {
    const std::vector<Der> corpus = LoadPemDirectory("/etc/ssl/certs");
    if (corpus.empty()) GTEST_SKIP() << "no certificates in /etc/ssl/certs";
    size_t agreed = 0;
    for (const Der& der : corpus) {
        const Attributes a = Query(der);
        const OpensslView v = ReadWithOpenssl(der);
        if (a.status != 0) {
            // A refusal writes nothing.
            EXPECT_TRUE(a.untouched);
            continue;
        }
        ExpectAgreesWithOpenssl(der, a);
        ++agreed;
    }
    // Every common root uses RSA or a named curve with algorithms the
    // library knows; allow a few outliers.
    EXPECT_GE(agreed * 10, corpus.size() * 9) << agreed << " of " << corpus.size();
    RecordProperty("agreed", std::to_string(agreed) + " of " + std::to_string(corpus.size()));
}

INSTANTIATE_TEST_SUITE_P(Zones, CertAttributeTz, ::testing::Values("UTC", "Asia/Shanghai"),
                         [](const auto& info) {
                             std::string n = info.param;
                             std::replace(n.begin(), n.end(), '/', '_');
                             return n;
                         });

TEST(CertAttribute, KnownAnswers) {
    SetTz("Asia/Shanghai");
    EvpPkeyPtr key = NewEcKey("P-256");
    const std::vector<NameEntry> name = {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "CN"},
                                         {"2.5.4.10", V_ASN1_UTF8STRING, "Test"},
                                         {"2.5.4.3", V_ASN1_UTF8STRING, "Zhang San"}};
    // 2024-12-31 20:00:00Z is 2025-01-01 04:00:00 in UTC+8.
    const Der der =
        MakeCertificate({name, name, {0x9A}, 1735675200 - 86400, 1735675200}, key.get(), key.get());
    std::vector<char> subject(64, kSentinel), serial(8, kSentinel), issuer(64, kSentinel),
        after(20, kSentinel), before(20, kSentinel);
    int32_t days = 0;
    const std::string text = Base64(der);
    ASSERT_EQ(GetCertAttribute(text.data(), static_cast<int32_t>(text.size()), serial.data(),
                               subject.data(), issuer.data(), after.data(), before.data(), &days),
              0u);
    EXPECT_EQ(std::string(serial.data(), 5), "009A\x5A");
    EXPECT_EQ(std::string(subject.data(), 26), std::string("C=CN,O=Test,CN=Zhang San\0\x5A", 26));
    EXPECT_EQ(std::string(after.data(), 16), "20250101 040000\x5A");
    EXPECT_EQ(std::string(before.data(), 16), "20241231 040000\x5A");
    EXPECT_LT(days, 0);

    const Der small = MakeCertificate({name, name, {0x05}, 0, 86400}, key.get(), key.get());
    EXPECT_EQ(Query(small).serial, "05");
}

// A local time past year 9999 cannot be shown: the UTC digits stay.
TEST(CertAttribute, LocalYearPast9999KeepsUtcDigits) {
    SetTz("Asia/Shanghai");
    EvpPkeyPtr key = NewEcKey("P-256");
    const std::vector<NameEntry> name = {{"2.5.4.3", V_ASN1_UTF8STRING, "far"}};
    const Der der = MakeCertificate(
        {name, name, {1}, 0, 253402300799 /* 9999-12-31 23:59:59 */, true}, key.get(), key.get());
    const Attributes a = Query(der);
    ASSERT_EQ(a.status, 0u);
    EXPECT_EQ(a.notAfter, "99991231 235959");
    EXPECT_EQ(a.notBefore, "19700101 080000");
}

TEST(CertAttribute, DaysLeftCases) {
    constexpr int64_t kDay = 86400 * platform::kFileTimeTicksPerSecond;
    constexpr int64_t kSecond = platform::kFileTimeTicksPerSecond;
    const int64_t now = platform::FileTimeFromUnixSeconds(1750000000);
    struct Case {
        const char* name;
        int64_t notAfter;
        int32_t days;
    };
    const Case cases[] = {
        {"10 days", now + 10 * kDay, 10},
        {"10 days and one second", now + 10 * kDay + kSecond, 11},
        {"10 days less 100 ns", now + 10 * kDay - 1, 10},
        // The first second and a bit left still count as gone.
        {"one second", now + kSecond, -1},
        {"two seconds less 200 ns", now + 2 * kSecond - 2, -1},
        {"two seconds less 100 ns", now + 2 * kSecond - 1, 1},
        {"now", now, -1},
        {"one second ago", now - kSecond, -1},
        {"one day ago", now - kDay, -2},
        {"one day and one second ago", now - kDay - kSecond, -2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(api::DaysLeft(c.notAfter, now), c.days);
    }
}

// Days left through the system decoder, counted in UTC whatever TZ says.
TEST(CertAttribute, DaysLeftFromCertificateTimes) {
    EvpPkeyPtr key = NewEcKey("P-256");
    const std::vector<NameEntry> name = {{"2.5.4.3", V_ASN1_UTF8STRING, "days"}};
    const int64_t notAfter = 1767225600;  // 2026-01-01 00:00:00Z
    const Der der =
        MakeCertificate({name, name, {1}, notAfter - 400 * 86400, notAfter}, key.get(), key.get());
    struct Case {
        int64_t secondsBefore;
        int32_t days;
    };
    for (const char* tz : {"UTC", "Asia/Shanghai", "America/New_York"}) {
        SetTz(tz);
        for (const Case c :
             {Case{10 * 86400, 10}, Case{10 * 86400 + 1, 11}, Case{0, -1}, Case{-86400, -2}}) {
            SCOPED_TRACE(std::string(tz) + " " + std::to_string(c.secondsBefore));
            api::LocalValidity v{};
            ASSERT_EQ(api::CertificateTimesLocal(
                          der, platform::FileTimeFromUnixSeconds(notAfter - c.secondsBefore), &v),
                      Status::Ok);
            EXPECT_EQ(v.daysLeft, c.days);
            EXPECT_EQ(v.notAfter, LocalText(notAfter));
        }
    }
}

// Through the export, against the real clock.
TEST(CertAttribute, DaysLeftAgainstTheClock) {
    SetTz("Asia/Shanghai");
    EvpPkeyPtr key = NewEcKey("P-256");
    const std::vector<NameEntry> name = {{"2.5.4.3", V_ASN1_UTF8STRING, "clock"}};
    const int64_t now = time(nullptr);
    struct Case {
        int64_t notAfter;
        int32_t days;
    };
    for (const Case c : {Case{now + 10 * 86400, 10}, Case{now, -1}, Case{now - 86400, -2}}) {
        SCOPED_TRACE(c.notAfter - now);
        const Der der =
            MakeCertificate({name, name, {1}, now - 500 * 86400, c.notAfter}, key.get(), key.get());
        const Attributes a = Query(der);
        ASSERT_EQ(a.status, 0u);
        EXPECT_EQ(a.daysLeft, c.days);
    }
}

TEST(CertAttribute, MalformedTextFailsAndWritesNothing) {
    EvpPkeyPtr key = NewEcKey("P-256");
    const Der der = SimpleCertificate(key.get(), key.get(), "text");
    const std::string good = Base64(der);
    std::string broken = good;
    broken.insert(64, "\n");
    std::string crlf = good;
    crlf.insert(64, "\r\n");
    struct Case {
        const char* name;
        std::string text;
        int32_t length;
        uint32_t status;
    };
    const Case cases[] = {
        {"line break", broken, static_cast<int32_t>(broken.size()), TZ_BAD_DATA},
        {"CR LF", crlf, static_cast<int32_t>(crlf.size()), TZ_BAD_DATA},
        {"counted zero", good, static_cast<int32_t>(good.size()) + 1, TZ_BAD_DATA},
        {"truncated", good, static_cast<int32_t>(good.size()) - 4, TZ_BAD_DATA},
        {"not base64", std::string(good.size(), '*'), static_cast<int32_t>(good.size()),
         TZ_BAD_DATA},
        {"one character", "Q", 1, TZ_BAD_DATA},
        {"base64 of garbage", "QUJDRA==", 8, TZ_BAD_DATA},
        {"zero length", good, 0, TZ_INVALID_ARGUMENT},
        {"negative length", good, -5, TZ_INVALID_ARGUMENT},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Attributes a = Query(c.text, c.length);
        EXPECT_EQ(a.status, c.status);
        EXPECT_TRUE(a.untouched);
        EXPECT_EQ(a.daysLeft, 0x7EADBEEF);
    }
    EXPECT_EQ(Query(good, static_cast<int32_t>(good.size())).status, 0u);
}

// A name value holding a zero byte would show less than it holds (CN=ab of
// "ab\0cd") and write more than the text: an encoding error, nothing written.
TEST(CertAttribute, NameValueHoldingAZeroIsAnEncodingError) {
    EvpPkeyPtr key = NewEcKey("P-256");
    const int64_t now = time(nullptr);
    const std::vector<NameEntry> plain = {{"2.5.4.3", V_ASN1_UTF8STRING, "plain"}};
    struct Case {
        const char* name;
        std::vector<NameEntry> subject, issuer;
    };
    const Case cases[] = {
        {"UTF8String subject", {{"2.5.4.3", V_ASN1_UTF8STRING, std::string("ab\0cd", 5)}}, plain},
        {"zero last", {{"2.5.4.3", V_ASN1_UTF8STRING, std::string("ab\0", 3)}}, plain},
        {"IA5String issuer",
         plain,
         {{"2.5.4.10", V_ASN1_UTF8STRING, "Org"},
          {"2.5.4.3", V_ASN1_IA5STRING, std::string("x\0y", 3)}}},
        {"BMPString issuer", plain, {{"2.5.4.3", V_ASN1_BMPSTRING, std::string("\0a\0\0\0b", 6)}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const Der der = MakeCertificate({c.subject, c.issuer, {1}, now - 60, now + 86400},
                                        key.get(), key.get());
        ASSERT_FALSE(der.empty());
        const Attributes a = Query(der);
        EXPECT_EQ(a.status, TZ_BAD_DATA);
        EXPECT_TRUE(a.untouched);
    }
    const Der sound =
        MakeCertificate({plain, plain, {1}, now - 60, now + 86400}, key.get(), key.get());
    EXPECT_EQ(Query(sound).subject, "CN=plain");
}

// A time our codec reads but the system decoder refuses (second 60): the
// decoder's error value, nothing written.
TEST(CertAttribute, SystemDecoderRefusalIsReturned) {
    EvpPkeyPtr key = NewEcKey("P-256");
    const std::vector<NameEntry> name = {{"2.5.4.3", V_ASN1_UTF8STRING, "leap"}};
    Der der = MakeCertificate({name, name, {1}, 1700000000, 1800000059}, key.get(), key.get());
    // 1800000059 is 2027-01-15 08:00:59Z: make its seconds 60.
    const std::string stamp = "270115080059Z";
    auto at = std::search(der.begin(), der.end(), stamp.begin(), stamp.end());
    ASSERT_NE(at, der.end());
    at[10] = '6';
    at[11] = '0';
    const Attributes a = Query(der);
    EXPECT_EQ(a.status, platform::kCertBadTag);
    EXPECT_TRUE(a.untouched);
}

TEST(CertDecoder, TimesAgreeWithOpensslAndGarbageFails) {
    EvpPkeyPtr key = NewEcKey("P-256");
    const Der der = SimpleCertificate(key.get(), key.get(), "decoder");
    const OpensslView v = ReadWithOpenssl(der);
    platform::CertificateTimes t;
    ASSERT_EQ(platform::DecodeCertificateTimes(der, &t), Status::Ok);
    EXPECT_EQ(t.notAfter, platform::FileTimeFromUnixSeconds(v.notAfterUnix));
    EXPECT_EQ(t.notAfter - t.notBefore,
              int64_t{365 * 86400 + 3600} * platform::kFileTimeTicksPerSecond);
    const Der garbage = {0x30, 0x03, 0x02, 0x01, 0x05};
    EXPECT_EQ(platform::DecodeCertificateTimes(garbage, &t), FromCode(platform::kCertBadTag));
    EXPECT_EQ(platform::DecodeCertificateTimes(ByteSpan(), &t), FromCode(platform::kCertBadTag));
}

TEST(CertAttribute, EveryArgumentIsRequired) {
    EvpPkeyPtr key = NewEcKey("P-256");
    const std::string text = Base64(SimpleCertificate(key.get(), key.get(), "args"));
    const int32_t n = static_cast<int32_t>(text.size());
    char serial[128], subject[512], issuer[512], after[32], before[32];
    int32_t days = 0;
    // A caller's reference must survive every refused call.
    ASSERT_EQ(TzInitialize(), 0u);
    for (int missing = 0; missing < 7; ++missing) {
        SCOPED_TRACE(missing);
        EXPECT_EQ(
            GetCertAttribute(missing == 0 ? nullptr : text.data(), n,
                             missing == 1 ? nullptr : serial, missing == 2 ? nullptr : subject,
                             missing == 3 ? nullptr : issuer, missing == 4 ? nullptr : after,
                             missing == 5 ? nullptr : before, missing == 6 ? nullptr : &days),
            TZ_INVALID_ARGUMENT);
    }
    EXPECT_EQ(GetCertAttribute(text.data(), n, serial, subject, issuer, after, before, &days), 0u);
    // Exactly the one reference of TzInitialize is left.
    EXPECT_EQ(runtime::RuntimeStop(), Status::Ok);
    EXPECT_EQ(runtime::RuntimeStop(), Status::Failed);
}

TEST(CertAttribute, WorksWithoutInitialize) {
    EvpPkeyPtr key = NewSm2Key();
    const Der der = SimpleCertificate(key.get(), key.get(), "alone");
    for (int i = 0; i < 3; ++i) ExpectAgreesWithOpenssl(der, Query(der));
    EXPECT_EQ(runtime::RuntimeStop(), Status::Failed);  // no reference left behind
}

TEST(CertAttribute, EightThreadsAgreeWithOne) {
    SetTz("Asia/Shanghai");
    std::vector<Der> certs = MadeCertificates();
    const std::vector<Der> corpus = LoadPemDirectory("/etc/ssl/certs");
    certs.insert(certs.end(), corpus.begin(), corpus.begin() + std::min<size_t>(corpus.size(), 40));
    std::vector<Attributes> expected;
    for (const Der& der : certs) expected.push_back(Query(der));
    std::vector<int> mismatches(8, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < 5; ++round)
                for (size_t i = 0; i < certs.size(); ++i) {
                    const Attributes a = Query(certs[i]);
                    const Attributes& e = expected[i];
                    if (a.status != e.status || a.serial != e.serial || a.subject != e.subject ||
                        a.issuer != e.issuer || a.notAfter != e.notAfter ||
                        a.notBefore != e.notBefore || a.daysLeft != e.daysLeft)
                        ++mismatches[t];
                }
        });
    }
    for (std::thread& th : threads) th.join();
    for (int t = 0; t < 8; ++t) EXPECT_EQ(mismatches[t], 0) << "thread " << t;
    EXPECT_EQ(runtime::RuntimeStop(), Status::Failed);
}

}  // namespace
}  // namespace corvane
