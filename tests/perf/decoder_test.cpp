// The system certificate decoder skips the subject key but must accept and
// refuse exactly what d2i_X509 does, with the same times.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <random>
#include <string>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include "platform/cert_decoder.h"
#include "platform/time.h"
#include "cert_corpus.h"

namespace corvane::platform {
namespace {

using Der = std::vector<uint8_t>;

Der Tlv(uint8_t tag, const Der& content) {
    Der out{tag};
    const size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n < 0x100) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Der Cat(std::initializer_list<Der> parts) {
    Der out;
    for (const Der& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Der Text(const std::string& s) { return Der(s.begin(), s.end()); }

// sha256WithRSAEncryption with NULL parameters.
const Der kSigAlg = Tlv(
    0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x0B}), Tlv(0x05, {})}));
const Der kCn = Tlv(0x06, {0x55, 0x04, 0x03});

Der Name(const Der& value) { return Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({kCn, value})))); }

// The parts of a small certificate; each case changes one.
struct Parts {
    Der version = Tlv(0xA0, Tlv(0x02, {0x02}));
    Der serial = Tlv(0x02, {0x01, 0x9A});
    Der sigAlg = kSigAlg;
    Der issuer = Name(Tlv(0x0C, Text("Test CA")));
    Der validity =
        Tlv(0x30, Cat({Tlv(0x17, Text("250101000000Z")), Tlv(0x18, Text("20351231235959Z"))}));
    Der subject = Name(Tlv(0x13, Text("Zhang San")));
    // rsaEncryption with a key that is no RSA key: d2i_X509 does not care.
    Der key = Tlv(
        0x30, Cat({Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0x86, 0xF7, 0x0D, 0x01, 0x01, 0x01}),
                                  Tlv(0x05, {})})),
                   Tlv(0x03, {0x00, 0x30, 0x03, 0x02, 0x01, 0x05})}));
    Der extensions = Tlv(
        0xA3, Tlv(0x30, Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x1D, 0x13}), Tlv(0x04, Tlv(0x30, {}))}))));
    Der outerAlg = kSigAlg;
    Der signature = Tlv(0x03, {0x00, 0x11, 0x22});

    Der Build() const {
        Der tbs =
            Tlv(0x30, Cat({version, serial, sigAlg, issuer, validity, subject, key, extensions}));
        return Tlv(0x30, Cat({tbs, outerAlg, signature}));
    }
};

bool OpensslAccepts(const Der& der) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    X509_free(x);
    return x != nullptr;
}

// What d2i_X509 makes of the times, as the decoder must report them.
bool OpensslTimes(const Der& der, CertificateTimes* times) {
    const unsigned char* p = der.data();
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(der.size()));
    if (!x) return false;
    bool ok = true;
    int64_t* outs[2] = {&times->notBefore, &times->notAfter};
    const ASN1_TIME* ins[2] = {X509_get0_notBefore(x), X509_get0_notAfter(x)};
    for (int i = 0; i < 2 && ok; ++i) {
        tm t{};
        ok = ASN1_TIME_to_tm(ins[i], &t) == 1 && t.tm_year + 1900 >= 1601 &&
             t.tm_year + 1900 <= 9999;
        if (!ok) break;
        SystemTime st{};
        st.year = static_cast<uint16_t>(t.tm_year + 1900);
        st.month = static_cast<uint16_t>(t.tm_mon + 1);
        st.day = static_cast<uint16_t>(t.tm_mday);
        st.hour = static_cast<uint16_t>(t.tm_hour);
        st.minute = static_cast<uint16_t>(t.tm_min);
        st.second = static_cast<uint16_t>(t.tm_sec);
        ok = SystemTimeToFileTime(st, outs[i]);
    }
    X509_free(x);
    return ok;
}

TEST(CertDecoder, SmallCertificateTimes) {
    const Der der = Parts{}.Build();
    ASSERT_TRUE(OpensslAccepts(der));
    CertificateTimes got;
    ASSERT_EQ(DecodeCertificateTimes(ByteSpan(der.data(), der.size()), &got), Status::Ok);
    SystemTime before{2025, 1, 0, 1, 0, 0, 0, 0}, after{2035, 12, 0, 31, 23, 59, 59, 0};
    int64_t b = 0, a = 0;
    ASSERT_TRUE(SystemTimeToFileTime(before, &b));
    ASSERT_TRUE(SystemTimeToFileTime(after, &a));
    EXPECT_EQ(got.notBefore, b);
    EXPECT_EQ(got.notAfter, a);
}

struct Malformed {
    const char* name;
    void (*edit)(Parts&);
};

const Malformed kMalformed[] = {
    {"serial not an INTEGER", [](Parts& p) { p.serial = Tlv(0x04, {0x01}); }},
    {"version of the wrong type", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x04, {0x02})); }},
    {"no signature algorithm", [](Parts& p) { p.sigAlg.clear(); }},
    {"algorithm without an OID", [](Parts& p) { p.sigAlg = Tlv(0x30, Tlv(0x05, {})); }},
    {"OID padded with 0x80",
     [](Parts& p) {
         p.sigAlg = Tlv(0x30, Tlv(0x06, {0x80, 0x2A}));
     }},
    {"issuer not a SEQUENCE", [](Parts& p) { p.issuer = Tlv(0x31, {}); }},
    {"RDN not a SET", [](Parts& p) { p.issuer = Tlv(0x30, Tlv(0x30, {})); }},
    {"name value an INTEGER", [](Parts& p) { p.subject = Name(Tlv(0x02, {0x05})); }},
    {"name value without type OID",
     [](Parts& p) { p.subject = Tlv(0x30, Tlv(0x31, Tlv(0x30, Tlv(0x13, Text("x"))))); }},
    {"BMPString of odd length",
     [](Parts& p) {
         p.subject = Name(Tlv(0x1E, {0x00, 0x41, 0x00}));
     }},
    {"UniversalString of 6 bytes",
     [](Parts& p) {
         p.issuer = Name(Tlv(0x1C, {0, 0, 0, 0x41, 0, 0}));
     }},
    {"UTF8String not UTF-8",
     [](Parts& p) {
         p.subject = Name(Tlv(0x0C, {0x41, 0xC0, 0x80}));
     }},
    {"UTF8String cut in a character",
     [](Parts& p) {
         p.issuer = Name(Tlv(0x0C, {0x41, 0xE4, 0xB8}));
     }},
    {"validity with one time",
     [](Parts& p) { p.validity = Tlv(0x30, Tlv(0x17, Text("250101000000Z"))); }},
    {"validity time an OCTET STRING",
     [](Parts& p) {
         p.validity =
             Tlv(0x30, Cat({Tlv(0x04, Text("250101000000Z")), Tlv(0x17, Text("350101000000Z"))}));
     }},
    {"validity not a SEQUENCE", [](Parts& p) { p.validity = Tlv(0x31, {}); }},
    {"no subject key", [](Parts& p) { p.key.clear(); }},
    {"subject key without BIT STRING", [](Parts& p) { p.key = Tlv(0x30, kSigAlg); }},
    {"subject key BIT STRING with 8 unused bits",
     [](Parts& p) {
         p.key = Tlv(0x30, Cat({kSigAlg, Tlv(0x03, {0x08, 0x00})}));
     }},
    {"extensions not a SEQUENCE", [](Parts& p) { p.extensions = Tlv(0xA3, Tlv(0x31, {})); }},
    {"extension value not an OCTET STRING",
     [](Parts& p) {
         p.extensions =
             Tlv(0xA3, Tlv(0x30, Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x1D, 0x13}), Tlv(0x02, {0})}))));
     }},
    {"extension critical flag not a BOOLEAN",
     [](Parts& p) {
         p.extensions = Tlv(0xA3, Tlv(0x30, Tlv(0x30, Cat({Tlv(0x06, {0x55, 0x1D, 0x13}),
                                                           Tlv(0x02, {1}), Tlv(0x04, {})}))));
     }},
    {"trailing field in the TBS",
     [](Parts& p) { p.extensions.push_back(0x05), p.extensions.push_back(0); }},
    {"no outer algorithm", [](Parts& p) { p.outerAlg.clear(); }},
    {"signature not a BIT STRING", [](Parts& p) { p.signature = Tlv(0x04, {0x00}); }},
};

TEST(CertDecoder, RefusesWhatOpensslRefuses) {
    for (const Malformed& m : kMalformed) {
        SCOPED_TRACE(m.name);
        Parts parts;
        m.edit(parts);
        const Der der = parts.Build();
        // Each row is a certificate d2i_X509 refuses.
        ASSERT_FALSE(OpensslAccepts(der));
        CertificateTimes t;
        const Status s = DecodeCertificateTimes(ByteSpan(der.data(), der.size()), &t);
        // d2i_X509 leaves an ASN.1 error for each: the encoding error value.
        EXPECT_EQ(s, FromCode(kCertBadTag)) << Code(s);
    }
}

TEST(CertDecoder, ShortAndOutOfRangeInput) {
    const Der good = Parts{}.Build();
    CertificateTimes t;
    EXPECT_NE(DecodeCertificateTimes(ByteSpan(), &t), Status::Ok);
    for (size_t n = 0; n < good.size(); ++n) {
        SCOPED_TRACE(n);
        EXPECT_NE(DecodeCertificateTimes(ByteSpan(good.data(), n), &t), Status::Ok);
    }
    // A time d2i_X509 takes that Windows file times cannot show.
    Parts old;
    old.validity =
        Tlv(0x30, Cat({Tlv(0x18, Text("15000101000000Z")), Tlv(0x18, Text("20351231235959Z"))}));
    const Der der = old.Build();
    ASSERT_TRUE(OpensslAccepts(der));
    EXPECT_EQ(DecodeCertificateTimes(ByteSpan(der.data(), der.size()), &t), FromCode(kCertBadTag));
}

// Odd encodings at the edges of what OpenSSL takes: whichever way d2i_X509
// goes, the decoder goes the same way.
const Malformed kOdd[] = {
    {"version 5", [](Parts& p) { p.version = Tlv(0xA0, Tlv(0x02, {0x05})); }},
    {"no version", [](Parts& p) { p.version.clear(); }},
    {"negative serial", [](Parts& p) { p.serial = Tlv(0x02, {0xFF}); }},
    {"empty serial", [](Parts& p) { p.serial = Tlv(0x02, {}); }},
    {"empty names", [](Parts& p) { p.issuer = Tlv(0x30, {}), p.subject = Tlv(0x30, {}); }},
    {"empty RDN", [](Parts& p) { p.subject = Tlv(0x30, Tlv(0x31, {})); }},
    {"T61String with high bytes",
     [](Parts& p) {
         p.subject = Name(Tlv(0x14, {0x41, 0xE9, 0xFF}));
     }},
    {"UniversalString above U+10FFFF",
     [](Parts& p) {
         p.subject = Name(Tlv(0x1C, {0, 0x11, 0, 0}));
     }},
    {"BMPString surrogate",
     [](Parts& p) {
         p.subject = Name(Tlv(0x1E, {0xD8, 0x00}));
     }},
    {"PrintableString with a zero",
     [](Parts& p) {
         p.subject = Name(Tlv(0x13, {0x41, 0x00}));
     }},
    {"VisibleString", [](Parts& p) { p.subject = Name(Tlv(0x1A, Text("v"))); }},
    {"NumericString", [](Parts& p) { p.subject = Name(Tlv(0x12, Text("12"))); }},
    {"GeneralString", [](Parts& p) { p.subject = Name(Tlv(0x1B, Text("g"))); }},
    {"name value a SEQUENCE", [](Parts& p) { p.subject = Name(Tlv(0x30, {})); }},
    {"name value a BIT STRING", [](Parts& p) { p.subject = Name(Tlv(0x03, {0x00})); }},
    {"two attributes in one RDN",
     [](Parts& p) {
         p.subject = Tlv(0x30, Tlv(0x31, Cat({Tlv(0x30, Cat({kCn, Tlv(0x13, Text("b"))})),
                                              Tlv(0x30, Cat({kCn, Tlv(0x13, Text("a"))}))})));
     }},
    {"attribute with a third element",
     [](Parts& p) {
         p.subject =
             Tlv(0x30, Tlv(0x31, Tlv(0x30, Cat({kCn, Tlv(0x13, Text("b")), Tlv(0x05, {})}))));
     }},
    {"UTCTime without seconds",
     [](Parts& p) {
         p.validity =
             Tlv(0x30, Cat({Tlv(0x17, Text("2501010000Z")), Tlv(0x17, Text("3501010000Z"))}));
     }},
    {"time with an offset",
     [](Parts& p) {
         p.validity = Tlv(
             0x30, Cat({Tlv(0x17, Text("250101000000+0800")), Tlv(0x17, Text("350101000000Z"))}));
     }},
    {"time not digits",
     [](Parts& p) {
         p.validity =
             Tlv(0x30, Cat({Tlv(0x17, Text("2501010000xxZ")), Tlv(0x17, Text("350101000000Z"))}));
     }},
    {"month 13",
     [](Parts& p) {
         p.validity =
             Tlv(0x30, Cat({Tlv(0x17, Text("251301000000Z")), Tlv(0x17, Text("350101000000Z"))}));
     }},
    {"empty extensions", [](Parts& p) { p.extensions = Tlv(0xA3, Tlv(0x30, {})); }},
    {"no extensions", [](Parts& p) { p.extensions.clear(); }},
    {"unique identifiers",
     [](Parts& p) {
         p.extensions = Cat({Tlv(0x81, {0x00, 0x01}), Tlv(0x82, {0x00, 0x02}), p.extensions});
     }},
    {"unique identifiers out of order",
     [](Parts& p) {
         p.extensions = Cat({Tlv(0x82, {0x00, 0x02}), Tlv(0x81, {0x00, 0x01}), p.extensions});
     }},
    {"key of an unknown algorithm",
     [](Parts& p) {
         p.key = Tlv(0x30, Cat({Tlv(0x30, Tlv(0x06, {0x2A, 0x03})), Tlv(0x03, {0x00, 0x01})}));
     }},
    {"EC key off its curve",
     [](Parts& p) {
         p.key =
             Tlv(0x30,
                 Cat({Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x02, 0x01}),
                                     Tlv(0x06, {0x2A, 0x86, 0x48, 0xCE, 0x3D, 0x03, 0x01, 0x07})})),
                      Tlv(0x03, {0x00, 0x04, 0x01, 0x02})}));
     }},
    {"algorithm with odd parameters",
     [](Parts& p) {
         p.sigAlg = Tlv(0x30, Cat({Tlv(0x06, {0x2A, 0x03}), Tlv(0x30, Tlv(0x02, {0x01}))}));
     }},
};

TEST(CertDecoder, OddEncodingsAsOpenssl) {
    for (const Malformed& m : kOdd) {
        SCOPED_TRACE(m.name);
        Parts parts;
        m.edit(parts);
        const Der der = parts.Build();
        CertificateTimes want, got;
        const bool accepted = OpensslTimes(der, &want);
        const Status s = DecodeCertificateTimes(ByteSpan(der.data(), der.size()), &got);
        ASSERT_EQ(Ok(s), accepted) << Code(s);
        if (accepted) {
            EXPECT_EQ(got.notBefore, want.notBefore);
        }
    }
    // Indefinite lengths, which d2i_X509 takes as BER: the outer SEQUENCE
    // and the TBS with end-of-contents.
    Der der = Parts{}.Build();
    Der indefinite = {0x30, 0x80};
    indefinite.insert(indefinite.end(), der.begin() + 3, der.end());
    indefinite.insert(indefinite.end(), {0x00, 0x00});
    CertificateTimes want, got;
    const bool accepted = OpensslTimes(indefinite, &want);
    EXPECT_EQ(Ok(DecodeCertificateTimes(ByteSpan(indefinite.data(), indefinite.size()), &got)),
              accepted);
}

std::vector<Der> Corpus() { return testsupport::LoadCertificateDirectory(); }

void ExpectSameAsOpenssl(const Der& der) {
    CertificateTimes want, got;
    const bool accepted = OpensslTimes(der, &want);
    const Status s = DecodeCertificateTimes(ByteSpan(der.data(), der.size()), &got);
    ASSERT_EQ(Ok(s), accepted) << Code(s);
    if (accepted) {
        EXPECT_EQ(got.notBefore, want.notBefore);
        EXPECT_EQ(got.notAfter, want.notAfter);
    }
}

// Every corpus certificate, and random damage to some of them: the decoder
// agrees with d2i_X509 on each.
TEST(CertDecoder, AgreesWithOpensslOnCorpusAndDamage) {
    std::vector<Der> corpus = Corpus();
    corpus.push_back(Parts{}.Build());
    if (corpus.size() < 2) GTEST_SKIP() << "no certificates in /etc/ssl/certs";
    std::mt19937 rng(20261222);
    for (size_t i = 0; i < corpus.size(); ++i) {
        SCOPED_TRACE(i);
        ExpectSameAsOpenssl(corpus[i]);
        if (i % 8 != 0 && i + 1 != corpus.size()) continue;
        for (int k = 0; k < 400; ++k) {
            Der d = corpus[i];
            const int edits = 1 + static_cast<int>(rng() % 3);
            for (int e = 0; e < edits && !d.empty(); ++e) {
                size_t at = rng() % d.size();
                switch (rng() % 4) {
                    case 0:
                        d[at] = static_cast<uint8_t>(rng());
                        break;
                    case 1:
                        d[at] ^= static_cast<uint8_t>(1u << (rng() % 8));
                        break;
                    case 2:
                        d.erase(d.begin() + static_cast<std::ptrdiff_t>(at));
                        break;
                    default:
                        d.resize(std::max<size_t>(1, at));
                        break;
                }
            }
            SCOPED_TRACE(k);
            ExpectSameAsOpenssl(d);
            if (HasFatalFailure()) return;
        }
    }
}

}  // namespace
}  // namespace corvane::platform
