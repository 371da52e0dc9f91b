/*
 * Checks the certificate parser and the readers for signature values, public keys, bit strings and
 * algorithm identifiers. Made() holds one certificate per entry of Plans(); the tests parse these,
 * compare them with OpenSSL's reading, verify them, cut them short, or change single pieces
 * through Split and CertParts::Assemble. The smaller readers have tables of hand-written DER with
 * the expected status. Two tests run over certificates found on disk and are skipped where there
 * are none. X509Test supplies the local zone and the curve groups, which parsing without an issuer
 * key can do without.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <cstdlib>
#include <map>

#include "asn1/oid.h"
#include "certs.h"
#include "crypto/curve_groups.h"

namespace corvane::asn1 {
void PrintTo(CertCheck c, std::ostream* os) { *os << "CertCheck " << static_cast<int>(c); }
}  // namespace corvane::asn1

namespace corvane::asn1::test {
namespace {

constexpr Status kBad = Status::BadData;
constexpr Status kArg = Status::InvalidArgument;
constexpr Status kSmall = Status::BufferTooSmall;

// Local times in the comparisons come from a zone with summer time.
class X509Test : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
        tzset();
        ASSERT_EQ(crypto::CurveGroupsCreate(), Status::Ok);
    }
    // The groups have to be gone when the suite ends: X509WithoutRuntime, which runs later by
    // default, asserts that there are none.
    static void TearDownTestSuite() { crypto::CurveGroupsFree(); }
};

// Picks the shortest DER length form, which the format demands: 5 bytes give 05, 200 give 81 C8
// and 1025 give 82 04 01. The content may have at most 65535 bytes, as two length bytes are the
// longest form written.
Bytes Tlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(static_cast<uint8_t>(n));
    } else if (n <= 0xFF) {
        out.insert(out.end(), {0x81, static_cast<uint8_t>(n)});
    } else {
        out.insert(out.end(), {0x82, static_cast<uint8_t>(n >> 8), static_cast<uint8_t>(n)});
    }
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// A certificate split into the DER of its pieces, to be put together again
// with one piece changed.
struct CertParts {
    // The children of the tbsCertificate in order, so positions depend on what is present: with a
    // [0] version in front the serial is at 1 and the subject key at 6, without it each is one
    // lower.
    std::vector<Bytes> tbs;
    Bytes signatureAlgorithm;
    Bytes signature;
    // Both outer lengths are computed afresh, so a piece may grow, shrink or be left empty. A
    // change inside the tbs part no longer matches the signature, so the result is meant for
    // parsing without an issuer key.
    Bytes Assemble() const {
        Bytes body;
        for (const Bytes& b : tbs) body.insert(body.end(), b.begin(), b.end());
        return Tlv(0x30, Cat({Tlv(0x30, body), signatureAlgorithm, signature}));
    }
};

// der has to be a complete certificate, because its three top elements are reached directly
// through child and next. Each piece is encoded anew from the tree, with its own header.
CertParts Split(const Bytes& der) {
    CertParts parts;
    DerNodePtr root = Parse(der);
    EXPECT_TRUE(root);
    for (DerNode* c = root->child->child; c; c = c->next) parts.tbs.push_back(Encode(c));
    parts.signatureAlgorithm = Encode(root->child->next);
    parts.signature = Encode(root->child->next->next);
    return parts;
}

// Without an issuer key the signature is not verified. The serial and subject in the result point
// into der, so der must outlive pc wherever those are read.
Status ParseBytes(const Bytes& der, ParsedCertificate* pc) {
    *pc = {};
    return ParseCertificate(der.data(), static_cast<uint32_t>(der.size()), nullptr, 0, pc);
}

const EVP_MD* Sha256() { return EVP_sha256(); }
const EVP_MD* Sha384() { return EVP_sha384(); }
const EVP_MD* Sha512() { return EVP_sha512(); }
const EVP_MD* Sha1() { return EVP_sha1(); }
const EVP_MD* Sm3() { return EVP_sm3(); }

const std::vector<NamePart> kBankName = {
    {"2.5.4.6", V_ASN1_PRINTABLESTRING, "CN"},
    {"2.5.4.10", V_ASN1_UTF8STRING, "Test Bank"},
    {"2.5.4.3", V_ASN1_UTF8STRING, "Zhang San"},
};

// keyType is 1 for RSA, 2 for SM2 and 0x101 and up for the named curves. keyLength is in bytes:
// the modulus for RSA (2048 bits are 256), otherwise the curve's order rounded up, so P-521 gives
// 66, and secp224k1 gives 29 because its order has 225 bits.
struct Expect {
    uint32_t keyType;
    uint32_t keyLength;
};

// The order matters: tests pair Plans() with Made() by index, and StructuralFaults takes entry 0
// as RSA v3 and entry 4 as P-256. The version number is the encoded one, so 2 means v3 and 0 means
// v1. The BMPString name starts with a zero byte, hence its explicit length of 4; from the pointer
// alone the string would be empty.
std::vector<std::pair<CertPlan, Expect>> Plans() {
    const Bytes plain = {0x01, 0x23};
    const Bytes high = {0x9A, 0xBC, 0xDE};  // encoded with a leading 00
    return {
        {{"rsa-2048 v3", "RSA", "2048", Sha256, 2, high, "250101000000Z", "491231235959Z",
          kBankName},
         {1, 256}},
        {{"rsa-1024 v1", "RSA", "1024", Sha1, 0, plain, "500101000000Z", "201231235959Z",
          kBankName},
         {1, 128}},
        {{"rsa-4096", "RSA", "4096", Sha512, 2, plain, "20240101000000Z", "20991231235959Z",
          kBankName},
         {1, 512}},
        {{"sm2",
          "SM2",
          "",
          Sm3,
          2,
          high,
          "240701120000Z",
          "20500101000000Z",
          {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "CN"},
           {"2.5.4.3", V_ASN1_UTF8STRING, "\xE5\xBC\xA0\xE4\xB8\x89"}}},
         {2, 32}},
        {{"p-256 bmp",
          "EC",
          "P-256",
          Sha256,
          2,
          plain,
          "240101000000Z",
          "340101000000Z",
          {{"2.5.4.3", V_ASN1_BMPSTRING, std::string("\x00\x41\x4E\x2D", 4)},
           {"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "a@b.c"}}},
         {0x103, 32}},
        {{"p-384", "EC", "P-384", Sha384, 2, high, "240101000000Z", "340101000000Z", kBankName},
         {0x104, 48}},
        {{"p-521", "EC", "P-521", Sha512, 2, plain, "240101000000Z", "340101000000Z", kBankName},
         {0x105, 66}},
        {{"p-224", "EC", "P-224", Sha256, 2, plain, "240101000000Z", "340101000000Z", kBankName},
         {0x102, 28}},
        {{"p-192", "EC", "prime192v1", Sha256, 2, plain, "240101000000Z", "340101000000Z",
          kBankName},
         {0x101, 24}},
        {{"secp256k1", "EC", "secp256k1", Sha256, 2, plain, "240101000000Z", "340101000000Z",
          kBankName},
         {0x113, 32}},
        {{"secp192k1", "EC", "secp192k1", Sha256, 2, plain, "240101000000Z", "340101000000Z",
          kBankName},
         {0x111, 24}},
        {{"secp224k1", "EC", "secp224k1", Sha256, 2, plain, "240101000000Z", "340101000000Z",
          kBankName},
         {0x112, 29}},
    };
}

// Made certificates, once per process.
const std::vector<std::pair<MadeCert, Expect>>& Made() {
    // The vector is built on the first call, whichever test makes it, and is never destroyed, so
    // its OpenSSL keys are not released during static destruction.
    static const auto* made = [] {
        auto* v = new std::vector<std::pair<MadeCert, Expect>>;
        for (auto& [plan, expect] : Plans()) {
            MadeCert m = MakeCert(plan);
            // A failed entry is reported here and still appended, which keeps the indexes in step
            // with Plans().
            EXPECT_FALSE(m.der.empty()) << plan.name;
            v->emplace_back(std::move(m), expect);
        }
        return v;
    }();
    return *made;
}

TEST_F(X509Test, MadeCertificatesParseAndAgree) {
    auto plans = Plans();
    for (size_t i = 0; i < plans.size(); ++i) {
        const auto& [made, expect] = Made()[i];
        SCOPED_TRACE(plans[i].first.name);
        ASSERT_FALSE(made.der.empty());
        ParsedCertificate pc;
        ASSERT_EQ(ParseBytes(made.der, &pc), Status::Ok);
        EXPECT_EQ(pc.subjectKey.keyType, expect.keyType);
        EXPECT_EQ(pc.subjectKey.keyLength, expect.keyLength);
        ExpectAgreesWithOpenssl(made.der, pc);
        if (expect.keyType == 1 && expect.keyLength == 256) {
            EXPECT_EQ(pc.subjectKey.u.rsa.exponentLength, 3u);
        }
        if (plans[i].first.version == 0) {
            // No [0]: the serial starts right after the tbsCertificate header.
            DerHeader outer, tbs;
            ASSERT_EQ(
                DerReadHeader(made.der.data(), static_cast<uint32_t>(made.der.size()), &outer),
                Status::Ok);
            ASSERT_EQ(DerReadHeader(made.der.data() + outer.headerLength, outer.length, &tbs),
                      Status::Ok);
            // Equal pointers, not just equal bytes: the serial is a view into the input and begins
            // at its INTEGER tag, not at the number itself.
            EXPECT_EQ(pc.serial.data(), made.der.data() + outer.headerLength + tbs.headerLength);
        }
    }
}

TEST_F(X509Test, SelfSignedVerifyWithIssuerKey) {
    auto plans = Plans();
    for (size_t i = 0; i < plans.size(); ++i) {
        const auto& [made, expect] = Made()[i];
        SCOPED_TRACE(plans[i].first.name);
        ParsedCertificate pc;
        ASSERT_EQ(ParseBytes(made.der, &pc), Status::Ok);
        PublicKeyRecord issuer = pc.subjectKey;
        ParsedCertificate again{};
        EXPECT_EQ(ParseCertificate(made.der.data(), static_cast<uint32_t>(made.der.size()), &issuer,
                                   1, &again),
                  Status::Ok);
        // One changed byte of the subject makes the signature wrong.
        Bytes bad = made.der;
        // The last byte of the subject is text in its final string, so flipping a bit leaves tags
        // and lengths intact; the "n" of "Zhang San" becomes "o". The structure still parses, and
        // the signature check is the one that fails.
        bad[static_cast<size_t>(pc.subject.data() - made.der.data()) + pc.subject.size() - 1] ^= 1;
        CertCheck failed = CertCheck::None;
        EXPECT_EQ(ParseCertificate(bad.data(), static_cast<uint32_t>(bad.size()), &issuer, 1,
                                   &again, &failed),
                  Status::BadSignature);
        EXPECT_EQ(failed, CertCheck::Verify);
    }
}

// Curve key sizes come from the fixed table: no curve groups are needed.
TEST(X509WithoutRuntime, CurveCertificatesParse) {
    // Stops the test if a suite before it has left its groups behind, as the rest would then prove
    // nothing.
    ASSERT_EQ(crypto::CurveGroupTable(0x103), nullptr) << "this test runs without curve groups";
    auto plans = Plans();
    for (size_t i = 0; i < plans.size(); ++i) {
        const auto& [made, expect] = Made()[i];
        SCOPED_TRACE(plans[i].first.name);
        ParsedCertificate pc;
        ASSERT_EQ(ParseBytes(made.der, &pc), Status::Ok);
        EXPECT_EQ(pc.subjectKey.keyType, expect.keyType);
        EXPECT_EQ(pc.subjectKey.keyLength, expect.keyLength);
    }
}

TEST_F(X509Test, EveryTruncatedPrefixFails) {
    for (const auto& [made, expect] : Made()) {
        // Starts at 1 because length 0 counts as InvalidArgument, not BadData. In a cut
        // certificate the outer SEQUENCE is incomplete, so the refusal has to come from the
        // Encoding check, before the checks of single fields.
        for (size_t n = 1; n < made.der.size(); ++n) {
            Bytes prefix(made.der.begin(), made.der.begin() + static_cast<long>(n));
            ParsedCertificate pc{};
            CertCheck failed = CertCheck::None;
            ASSERT_EQ(
                ParseCertificate(prefix.data(), static_cast<uint32_t>(n), nullptr, 0, &pc, &failed),
                kBad)
                << n;
            ASSERT_EQ(failed, CertCheck::Encoding) << n;
        }
        Bytes trailing = made.der;
        trailing.push_back(0);
        ParsedCertificate pc;
        EXPECT_EQ(ParseBytes(trailing, &pc), kBad);
    }
}

TEST_F(X509Test, StructuralFaults) {
    const Bytes& good = Made()[0].first.der;  // RSA-2048 v3
    const Bytes& ec = Made()[4].first.der;    // P-256
    CertParts base = Split(good);
    // version, serial, signature, issuer, validity, subject, spki; and an
    // (empty) extensions element that the parser does not look into.
    ASSERT_EQ(base.tbs.size(), 7u);
    base.tbs.push_back(Hex("A3 02 30 00"));
    const Bytes ecPublicKeyOid = Hex("06072A8648CE3D0201");
    // Piece 6 is the whole key structure. Its second child, taken below, is the BIT STRING with
    // the P-256 point, header included, for use under other algorithm identifiers.
    Bytes ecBits = Split(ec).tbs[6];
    DerNodePtr ecSpki = Parse(ecBits);
    Bytes ecKeyBits = Encode(ecSpki->child->next);

    struct Case {
        const char* name;
        std::function<void(CertParts&)> change;
        Status status;
        CertCheck check;  // the check that refuses it
    } cases[] = {
        {"unchanged", [](CertParts&) {}, Status::Ok, CertCheck::None},
        {"no version", [](CertParts& p) { p.tbs.erase(p.tbs.begin()); }, Status::Ok,
         CertCheck::None},
        {"empty [0]", [](CertParts& p) { p.tbs[0] = Hex("A000"); }, kBad, CertCheck::Version},
        {"[0] without integer", [](CertParts& p) { p.tbs[0] = Hex("A0030401 02"); }, kBad,
         CertCheck::Version},
        {"zero-length serial", [](CertParts& p) { p.tbs[1] = Hex("0200"); }, kBad,
         CertCheck::Serial},
        {"serial not an integer", [](CertParts& p) { p.tbs[1] = Hex("040101"); }, kBad,
         CertCheck::Serial},
        {"issuer not a sequence", [](CertParts& p) { p.tbs[3] = Hex("3100"); }, kBad,
         CertCheck::Issuer},
        {"signature field not a sequence", [](CertParts& p) { p.tbs[2] = Hex("0500"); }, kBad,
         CertCheck::TbsSignature},
        {"subject not a sequence", [](CertParts& p) { p.tbs[5] = Hex("3100"); }, kBad,
         CertCheck::Subject},
        {"extensions not well-formed", [](CertParts& p) { p.tbs[7] = Hex("A3 03 30 02 05"); }, kBad,
         CertCheck::Encoding},
        {"validity missing and the rest", [](CertParts& p) { p.tbs.resize(4); }, kBad,
         CertCheck::Validity},
        {"no subject key", [](CertParts& p) { p.tbs.resize(6); }, kBad, CertCheck::KeyInfo},
        {"extensions dropped", [](CertParts& p) { p.tbs.resize(7); }, Status::Ok, CertCheck::None},
        {"validity of one time",
         [](CertParts& p) { p.tbs[4] = Tlv(0x30, Hex("170D3235303130313030303030305A")); },
         Status::Ok, CertCheck::None},
        {"signature algorithm unknown (pss)",
         [](CertParts& p) { p.signatureAlgorithm = Hex("300D06092A864886F70D01010A0500"); }, kBad,
         CertCheck::SignatureAlgorithm},
        {"signature algorithm empty", [](CertParts& p) { p.signatureAlgorithm = Hex("3000"); },
         kBad, CertCheck::SignatureAlgorithm},
        {"signature algorithm first child not an oid",
         [](CertParts& p) { p.signatureAlgorithm = Hex("30020500"); }, kBad,
         CertCheck::SignatureAlgorithm},
        {"signature of 1024 bytes",
         [](CertParts& p) {
             // The content is 1025 bytes with the unused-bits octet in front. A value that is too
             // long is BufferTooSmall, not BadData; the 512 bytes of the next case, the size of an
             // RSA-4096 signature, are accepted.
             p.signature = Tlv(0x03, Cat({Hex("00"), Bytes(1024, 0x11)}));
         },
         kSmall, CertCheck::SignatureValue},
        {"signature of 512 bytes",
         [](CertParts& p) {
             p.signature = Tlv(0x03, Cat({Hex("00"), Bytes(512, 0x11)}));
         },
         Status::Ok, CertCheck::None},
        {"signature not a bit string", [](CertParts& p) { p.signature = Tlv(0x04, Hex("0011")); },
         kBad, CertCheck::SignatureValue},
        {"signature value missing", [](CertParts& p) { p.signature.clear(); }, kArg,
         CertCheck::SignatureValue},
        {"key with three elements",
         [](CertParts& p) {
             // A surplus element is BufferTooSmall, while the case with one element is BadData.
             // Both are refused by the KeyInfo check.
             DerNodePtr spki = Parse(p.tbs[6]);
             p.tbs[6] =
                 Tlv(0x30, Cat({Encode(spki->child), Encode(spki->child->next), Hex("0500")}));
         },
         kSmall, CertCheck::KeyInfo},
        {"key bits not a bit string",
         [](CertParts& p) {
             DerNodePtr spki = Parse(p.tbs[6]);
             p.tbs[6] = Tlv(0x30, Cat({Encode(spki->child), Hex("04 02 00 04")}));
         },
         kBad, CertCheck::KeyBits},
        {"key with one element",
         [](CertParts& p) {
             DerNodePtr spki = Parse(p.tbs[6]);
             p.tbs[6] = Tlv(0x30, Encode(spki->child));
         },
         kBad, CertCheck::KeyInfo},
        {"ec key without parameters",
         [&](CertParts& p) {
             // The curve cases fail at different checks. Without a parameter the algorithm is
             // known but names no curve, which KeyType refuses; an unknown curve OID already fails
             // in KeyAlgorithm; a known but wrong curve gets as far as KeyBits.
             p.tbs[6] = Tlv(0x30, Cat({Tlv(0x30, ecPublicKeyOid), ecKeyBits}));
         },
         kBad, CertCheck::KeyType},
        {"ec key with unknown curve",  // 1.3.132.0.39: a curve the table does not name
         [&](CertParts& p) {
             p.tbs[6] = Tlv(
                 0x30, Cat({Tlv(0x30, Cat({ecPublicKeyOid, Hex("06052B81040027")})), ecKeyBits}));
         },
         kBad, CertCheck::KeyAlgorithm},
        {"ec key on the wrong curve (size)",
         [&](CertParts& p) {
             // 1.3.132.0.34 is P-384, whose uncompressed point takes 1 + 2 * 48 = 97 bytes; the
             // key holds a P-256 point of 65.
             p.tbs[6] = Tlv(
                 0x30, Cat({Tlv(0x30, Cat({ecPublicKeyOid, Hex("06052B81040022")})), ecKeyBits}));
         },
         kBad, CertCheck::KeyBits},
        {"key algorithm sha-1",
         [&](CertParts& p) {
             // The SHA-1 OID passes the KeyAlgorithm check, but a hash gives no key type.
             p.tbs[6] = Tlv(0x30, Cat({Tlv(0x30, Hex("06052B0E03021A")), ecKeyBits}));
         },
         kBad, CertCheck::KeyType},
        {"signature algorithm not a sequence",
         [](CertParts& p) { p.signatureAlgorithm = Hex("3100"); }, kBad, CertCheck::Outline},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        CertParts parts = base;
        c.change(parts);
        Bytes der = parts.Assemble();
        ParsedCertificate pc{};
        // Starts at Verify, which no case expects, so that a success has to set it to None.
        CertCheck failed = CertCheck::Verify;
        EXPECT_EQ(ParseCertificate(der.data(), static_cast<uint32_t>(der.size()), nullptr, 0, &pc,
                                   &failed),
                  c.status);
        EXPECT_EQ(failed, c.check);
    }
    ParsedCertificate pc;
    EXPECT_EQ(ParseCertificate(nullptr, 10, nullptr, 0, &pc), kArg);
    EXPECT_EQ(ParseCertificate(good.data(), 0, nullptr, 0, &pc), kArg);
    EXPECT_EQ(
        ParseCertificate(good.data(), static_cast<uint32_t>(good.size()), nullptr, 0, nullptr),
        kArg);
}

TEST_F(X509Test, Accessors) {
    Bytes serial = Hex("02 02 00 9A");
    uint8_t out[8];
    uint32_t n = sizeof out;
    // Takes the whole INTEGER element and returns its content, sign byte included: 02 02 00 9A
    // gives 00 9A, not 9A.
    ASSERT_EQ(CertSerialBytes(serial.data(), 4, out, &n), Status::Ok);
    EXPECT_EQ(ToHex(out, n), "009A");
    n = 1;
    EXPECT_EQ(CertSerialBytes(serial.data(), 4, out, &n), kSmall);
    EXPECT_EQ(n, 2u);
    Bytes empty = Hex("02 00");
    EXPECT_EQ(CertSerialBytes(empty.data(), 2, out, &n), kBad);
    Bytes cut = Hex("02 05 01");
    EXPECT_EQ(CertSerialBytes(cut.data(), 3, out, &n), kBad);
    Bytes oct = Hex("04 01 01");
    EXPECT_EQ(CertSerialBytes(oct.data(), 3, out, &n), kBad);

    // Validity: absent length references are skipped; a time of the wrong
    // form fails; one time alone is refused.
    Bytes validity =
        Tlv(0x30, Cat({Tlv(0x17, Bytes{'2', '5', '0', '1', '0', '1', '0', '0', '0', '0', 'Z'}),
                       Tlv(0x18, Bytes{'2', '0', '5', '0', '0', '1', '0', '1', '0', '0', '0', '0',
                                       '0', '0', 'Z'})}));
    char after[16];
    uint32_t an = sizeof after;
    ASSERT_EQ(CertValidityText(validity.data(), static_cast<uint32_t>(validity.size()), nullptr,
                               nullptr, after, &an),
              Status::Ok);
    EXPECT_STREQ(after, "20491231190000");  // New York, winter
    char before[16];
    uint32_t bn = 14;
    EXPECT_EQ(CertValidityText(validity.data(), static_cast<uint32_t>(validity.size()), before, &bn,
                               nullptr, nullptr),
              kSmall);
    EXPECT_EQ(bn, 15u);
    // ParseCertificate accepts a validity with one time, as StructuralFaults shows; it is the text
    // reader that insists on two.
    Bytes one = Tlv(0x30, Tlv(0x17, Bytes{'2', '5', '0', '1', '0', '1', '0', '0', '0', '0', 'Z'}));
    EXPECT_EQ(
        CertValidityText(one.data(), static_cast<uint32_t>(one.size()), before, &bn, after, &an),
        kBad);
    Bytes badTime = Tlv(0x30, Cat({Tlv(0x17, Bytes{'x'}), Tlv(0x17, Bytes{'y'})}));
    bn = sizeof before;
    EXPECT_EQ(CertValidityText(badTime.data(), static_cast<uint32_t>(badTime.size()), before, &bn,
                               nullptr, nullptr),
              kBad);

    Bytes name = Hex("30 0D 31 0B 30 09 06 03 55 04 03 0C 02 41 42");
    char text[16];
    uint32_t tn = sizeof text;
    ASSERT_EQ(CertNameText(name.data(), static_cast<uint32_t>(name.size()), text, &tn), Status::Ok);
    EXPECT_STREQ(text, "CN=AB");
    EXPECT_EQ(tn, 6u);
    EXPECT_EQ(CertNameText(name.data(), 5, text, &tn), kBad);
}

TEST(EcSignatureFromDer, Table) {
    // After its sign byte is dropped r has 32 bytes, while s has 31. Both halves of the output
    // take the longer width, so s gets a zero in front and the result has 64 bytes.
    Bytes r33 = Cat({Hex("00 80"), Bytes(31, 0x11)});
    Bytes s31(31, 0x22);
    // A number may have 256 bytes, plus one leading 00. So 257 bytes pass if the first is 00 and
    // fail if it is 0x33; the row with 00 00 before 256 bytes fails as well.
    Bytes r257 = Bytes(257, 0x33);
    Bytes r257z = Cat({Hex("00"), Bytes(256, 0x44)});
    struct Case {
        const char* name;
        Bytes der;
        Status status;
        std::string rs;
    } cases[] = {
        {"small", Hex("30 06 02 01 01 02 01 02"), Status::Ok, "0102"},
        {"pad the shorter", Tlv(0x30, Cat({Tlv(0x02, r33), Tlv(0x02, s31)})), Status::Ok,
         ToHex(Cat({Hex("80"), Bytes(31, 0x11), Hex("00"), s31}))},
        {"257 bytes without 00", Tlv(0x30, Cat({Tlv(0x02, r257), Hex("020101")})), kBad, ""},
        {"257 bytes with 00", Tlv(0x30, Cat({Tlv(0x02, r257z), Hex("020101")})), Status::Ok,
         ToHex(Cat({Bytes(256, 0x44), Bytes(255, 0), Hex("01")}))},
        {"258 bytes", Tlv(0x30, Cat({Tlv(0x02, Cat({Hex("0000"), Bytes(256, 1)})), Hex("020101")})),
         kBad, ""},
        {"empty integer", Hex("30 05 02 00 02 01 01"), kBad, ""},
        {"s outside the sequence", Hex("30 03 02 01 01 02 01 02"), kBad, ""},
        {"no s", Hex("30 03 02 01 01"), kBad, ""},
        {"not a sequence", Hex("31 06 02 01 01 02 01 02"), kBad, ""},
        {"s not an integer", Hex("30 06 02 01 01 04 01 02"), kBad, ""},
        {"sequence overruns", Hex("30 07 02 01 01 02 01 02"), kBad, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        uint8_t out[600];
        uint32_t n = sizeof out;
        EXPECT_EQ(EcSignatureFromDer(c.der.data(), static_cast<uint32_t>(c.der.size()), out, &n),
                  c.status);
        if (c.status == Status::Ok) {
            EXPECT_EQ(ToHex(out, n), c.rs);
        }
    }
    Bytes d = Hex("30 06 02 01 01 02 01 02");
    uint32_t n = 1;
    uint8_t out[4];
    EXPECT_EQ(EcSignatureFromDer(d.data(), 8, out, &n), kSmall);
    EXPECT_EQ(n, 2u);
    EXPECT_EQ(EcSignatureFromDer(d.data(), 8, out, nullptr), kArg);
}

TEST(EcSignatureWiden, Table) {
    uint8_t out[16];
    uint32_t n = sizeof out;
    Bytes rs = Hex("0102");
    // Each half is padded on the left to the given width: 01 and 02 at width 4 become 00000001 and
    // 00000002. The input needs a nonzero, even length, so 0 and 1 are BadData, and so is 10,
    // whose halves of 5 do not fit in 4.
    ASSERT_EQ(EcSignatureWiden(4, rs.data(), 2, out, &n), Status::Ok);
    EXPECT_EQ(ToHex(out, n), "0000000100000002");
    n = sizeof out;
    EXPECT_EQ(EcSignatureWiden(4, rs.data(), 1, out, &n), kBad);
    EXPECT_EQ(EcSignatureWiden(4, rs.data(), 0, out, &n), kBad);
    Bytes long10(10, 7);
    EXPECT_EQ(EcSignatureWiden(4, long10.data(), 10, out, &n), kBad);
    EXPECT_EQ(EcSignatureWiden(0, rs.data(), 2, out, &n), kArg);
    EXPECT_EQ(EcSignatureWiden(4, nullptr, 2, out, &n), kArg);
    n = 7;
    EXPECT_EQ(EcSignatureWiden(4, rs.data(), 2, out, &n), kSmall);
    EXPECT_EQ(n, 8u);
    // In place.
    uint8_t inPlace[8] = {0xAA, 0xBB, 0xCC, 0xDD};
    n = 8;
    // Input and output may be the same buffer. The widened first half covers bytes 0 to 3, where
    // CC DD still stand at 2 and 3, so the second half has to be moved or saved before that.
    ASSERT_EQ(EcSignatureWiden(4, inPlace, 4, inPlace, &n), Status::Ok);
    EXPECT_EQ(ToHex(inPlace, 8), "0000AABB0000CCDD");
}

TEST(PublicKeyFromDer, Table) {
    // mod256 has 257 content bytes and counts as 256 after its sign byte; mod513z has 513 and
    // counts as 512. mod513 starts with 7F, so nothing is dropped and its 513 bytes are too many,
    // for the exponent as well as for the modulus.
    Bytes mod256 = Cat({Hex("00 C1"), Bytes(255, 0x5A)});
    Bytes mod513 = Cat({Hex("7F"), Bytes(512, 0x5A)});
    Bytes mod513z = Cat({Hex("00 80"), Bytes(511, 0x5A)});
    Bytes exp = Hex("010001");
    // An uncompressed point is 04, then x and y in equal lengths: 65 bytes for 32-byte
    // coordinates, 57 for 28 and 133 for 66.
    Bytes point65 = Cat({Hex("04"), Bytes(64, 0x21)});
    Bytes point57 = Cat({Hex("04"), Bytes(56, 0x31)});
    Bytes point133 = Cat({Hex("04"), Bytes(132, 0x41)});
    struct Case {
        const char* name;
        Bytes bits;
        uint32_t keyType;
        Status status;
        uint32_t keyLength;
    } cases[] = {
        {"rsa", Tlv(0x30, Cat({Tlv(0x02, mod256), Tlv(0x02, exp)})), 1, Status::Ok, 256},
        {"rsa modulus of 513", Tlv(0x30, Cat({Tlv(0x02, mod513), Tlv(0x02, exp)})), 1, kBad, 0},
        {"rsa modulus 512 after 00", Tlv(0x30, Cat({Tlv(0x02, mod513z), Tlv(0x02, exp)})), 1,
         Status::Ok, 512},
        {"rsa exponent of 513", Tlv(0x30, Cat({Tlv(0x02, mod256), Tlv(0x02, mod513)})), 1, kBad, 0},
        {"rsa no exponent", Tlv(0x30, Tlv(0x02, mod256)), 1, kBad, 0},
        {"rsa exponent outside", Cat({Tlv(0x30, Tlv(0x02, mod256)), Tlv(0x02, exp)}), 1, kBad, 0},
        {"rsa empty modulus", Tlv(0x30, Cat({Hex("0200"), Tlv(0x02, exp)})), 1, kBad, 0},
        {"rsa not a sequence", Tlv(0x31, Cat({Tlv(0x02, mod256), Tlv(0x02, exp)})), 1, kBad, 0},
        {"rsa modulus not an integer", Tlv(0x30, Cat({Tlv(0x04, mod256), Tlv(0x02, exp)})), 1, kBad,
         0},
        {"sm2", point65, 2, Status::Ok, 32},
        {"sm2 of 64", Bytes(point65.begin(), point65.end() - 1), 2, kBad, 0},
        {"sm2 compressed", Cat({Hex("02"), Bytes(64, 1)}), 2, kBad, 0},
        {"p-256", point65, 0x103, Status::Ok, 32},
        {"p-256 of 57", point57, 0x103, kBad, 0},
        {"secp224k1 takes the order length", point57, 0x112, Status::Ok, 29},
        {"p-521", point133, 0x105, Status::Ok, 66},
        {"unknown curve", point65, 0x106, kBad, 0},
        {"unnamed curve", point65, 3, kBad, 0},
        {"type 4", point65, 4, kBad, 0},
        {"type 0", point65, 0, kBad, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PublicKeyRecord key;
        // Filled with a pattern so that bytes the function leaves unwritten show up; the checks
        // just past the end of the modulus and of y rely on it.
        std::memset(&key, 0xEE, sizeof key);
        EXPECT_EQ(
            PublicKeyFromDer(c.bits.data(), static_cast<uint32_t>(c.bits.size()), c.keyType, &key),
            c.status);
        if (c.status != Status::Ok) continue;
        EXPECT_EQ(key.keyType, c.keyType);
        EXPECT_EQ(key.keyLength, c.keyLength);
        if (c.keyType == 1) {
            EXPECT_EQ(key.u.rsa.exponentLength, 3u);
            EXPECT_EQ(key.u.rsa.modulus[0], c.keyLength == 256 ? 0xC1 : 0x80);
            EXPECT_EQ(key.u.rsa.modulus[c.keyLength], 0) << "the rest zero-filled";
        } else if (c.keyType == 0x112) {
            // secp224k1 has 28-byte coordinates but a 29-byte order, and the record uses the
            // order's length. Each coordinate is set to the right, so byte 0 is padding and byte
            // 28 is the last of the value.
            EXPECT_EQ(key.u.ec.x[0], 0);
            EXPECT_EQ(key.u.ec.x[1], 0x31);
            EXPECT_EQ(key.u.ec.y[0], 0);
            EXPECT_EQ(key.u.ec.y[28], 0x31);
        } else if (c.keyType == 2) {
            EXPECT_EQ(key.u.sm2.y[31], 0x21);
        } else {
            EXPECT_EQ(key.u.ec.y[c.keyLength - 1], c.bits.back());
            EXPECT_EQ(key.u.ec.y[c.keyLength], 0);
        }
    }
    PublicKeyRecord key;
    EXPECT_EQ(PublicKeyFromDer(nullptr, 3, 1, &key), kArg);
    EXPECT_EQ(PublicKeyFromDer(point65.data(), 0, 2, &key), kArg);
    EXPECT_EQ(PublicKeyFromDer(point65.data(), 65, 2, nullptr), kArg);
}

TEST(ReadBitString, Table) {
    // The first content byte gives the number of unused bits in the last byte, 0 to 7, and those
    // bits are cleared: FF with 4 unused becomes F0, FF FF with 7 becomes FF80. A nonzero count
    // without data is refused, and so is a count of 8.
    struct Case {
        const char* hex;
        uint32_t available;  // 0: all
        Status status;
        const char* out;
    } cases[] = {
        {"03 01 00", 0, Status::Ok, ""},
        {"03 01 01", 0, kBad, ""},
        {"03 00", 0, kBad, ""},
        {"03 02 08 FF", 0, kBad, ""},
        {"03 02 04 FF", 0, Status::Ok, "F0"},
        {"03 03 07 FF FF", 0, Status::Ok, "FF80"},
        {"03 03 00 12 34", 0, Status::Ok, "1234"},
        {"04 02 00 FF", 0, kBad, ""},
        {"03 03 00 12 34", 4, kBad, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        Bytes b = Hex(c.hex);
        uint32_t avail = c.available ? c.available : static_cast<uint32_t>(b.size());
        uint8_t out[8];
        uint32_t n = sizeof out;
        EXPECT_EQ(ReadBitString(b.data(), avail, out, &n), c.status);
        if (c.status == Status::Ok) {
            EXPECT_EQ(ToHex(out, n), c.out);
        }
        // The node form takes no separate length that could cut it short, and a row the DER parser
        // itself refuses has no node; in the others both forms must agree.
        if (c.available) continue;
        DerNodePtr node = Parse(b);
        if (!node) continue;
        n = sizeof out;
        EXPECT_EQ(ReadBitString(node.get(), out, &n), c.status);
        if (c.status == Status::Ok) {
            EXPECT_EQ(ToHex(out, n), c.out);
        }
    }
    // Tag 0x23 is a BIT STRING in constructed form, a wrapper around further bit strings. DER
    // allows only the primitive form.
    DerNodePtr constructed = Parse(Hex("23 03 03 01 00"));
    uint32_t n = 8;
    uint8_t out[8];
    EXPECT_EQ(ReadBitString(constructed.get(), out, &n), kBad);
}

TEST_F(X509Test, ReadSubjectPublicKeyInfoDer) {
    for (const auto& [made, expect] : Made()) {
        ParsedCertificate pc;
        ASSERT_EQ(ParseBytes(made.der, &pc), Status::Ok);
        unsigned char* der = nullptr;
        // OpenSSL allocates the buffer when it is handed a null pointer, so the bytes are copied
        // and the buffer is freed before the next assertion can leave the test.
        int n = i2d_PUBKEY(made.key.get(), &der);
        ASSERT_GT(n, 0);
        Bytes spki(der, der + n);
        OPENSSL_free(der);
        PublicKeyRecord key;
        ASSERT_EQ(
            ReadSubjectPublicKeyInfoDer(spki.data(), static_cast<uint32_t>(spki.size()), &key),
            Status::Ok)
            << expect.keyType;
        // Comparing whole records works only if unused space is filled the same way each time; key
        // is not initialised before the call.
        EXPECT_EQ(std::memcmp(&key, &pc.subjectKey, sizeof key), 0);
        // Within a longer buffer (it is read from a request's middle).
        Bytes longer = Cat({spki, Hex("A000")});
        ASSERT_EQ(
            ReadSubjectPublicKeyInfoDer(longer.data(), static_cast<uint32_t>(longer.size()), &key),
            Status::Ok);
        Bytes cut(spki.begin(), spki.end() - 1);
        EXPECT_EQ(ReadSubjectPublicKeyInfoDer(cut.data(), static_cast<uint32_t>(cut.size()), &key),
                  kBad);
    }
    Bytes point = Cat({Hex("04"), Bytes(64, 0x21)});
    Bytes bits = Tlv(0x03, Cat({Hex("00"), point}));
    // SM2 is recognised in two ways, by its own OID as the algorithm or as the curve parameter of
    // the general EC algorithm. With the general OID and no parameter, or NULL, no curve is named
    // and the point cannot be read. Key bits of 1100 bytes give BufferTooSmall instead of BadData.
    struct Case {
        const char* name;
        Bytes der;
        Status status;
        uint32_t keyType;
    } cases[] = {
        {"sm2 oid as the algorithm", Tlv(0x30, Cat({Tlv(0x30, Hex("06082A811CCF5501822D")), bits})),
         Status::Ok, 2},
        {"ec with sm2 parameter",
         Tlv(0x30, Cat({Tlv(0x30, Hex("06072A8648CE3D0201 06082A811CCF5501822D")), bits})),
         Status::Ok, 2},
        {"ec without parameter", Tlv(0x30, Cat({Tlv(0x30, Hex("06072A8648CE3D0201")), bits})), kBad,
         0},
        {"ec with null parameter",
         Tlv(0x30, Cat({Tlv(0x30, Hex("06072A8648CE3D0201 0500")), bits})), kBad, 0},
        {"empty algorithm", Tlv(0x30, Cat({Hex("3000"), bits})), kBad, 0},
        {"algorithm without oid", Tlv(0x30, Cat({Tlv(0x30, Hex("0500")), bits})), kBad, 0},
        {"no bit string", Tlv(0x30, Tlv(0x30, Hex("06082A811CCF5501822D"))), kBad, 0},
        {"octet string key",
         Tlv(0x30, Cat({Tlv(0x30, Hex("06082A811CCF5501822D")), Tlv(0x04, point)})), kBad, 0},
        {"key bits over 1024",
         Tlv(0x30, Cat({Tlv(0x30, Hex("06092A864886F70D0101010500")), Tlv(0x03, Bytes(1100, 0))})),
         kSmall, 0},
        {"not a sequence", Tlv(0x31, Cat({Tlv(0x30, Hex("06082A811CCF5501822D")), bits})), kBad, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        PublicKeyRecord key;
        EXPECT_EQ(
            ReadSubjectPublicKeyInfoDer(c.der.data(), static_cast<uint32_t>(c.der.size()), &key),
            c.status);
        if (c.status == Status::Ok) {
            EXPECT_EQ(key.keyType, c.keyType);
        }
        // The node form agrees where the node parses.
        DerNodePtr node = Parse(c.der);
        if (node && c.status == Status::Ok) {
            PublicKeyRecord key2;
            EXPECT_EQ(ReadSubjectPublicKeyInfo(node.get(), &key2), Status::Ok);
            EXPECT_EQ(std::memcmp(&key, &key2, sizeof key), 0);
        }
    }
}

TEST(AlgorithmIdentifierInfo, Table) {
    // The key type comes from the algorithm OID unless an EC parameter names a curve: with P-256
    // it becomes 0x103, with SM2 it becomes 2, and with NULL it stays at 3, EC without a named
    // curve. A parameter OID that is not known is an error, not a 3. hash is 0 where the algorithm
    // implies none.
    struct Case {
        const char* name;
        const char* hex;
        Status status;
        uint32_t keyType;
        uint32_t hash;
    } cases[] = {
        {"ec with sm2", "3013 06072A8648CE3D0201 06082A811CCF5501822D", Status::Ok, 2, 0},
        {"ec with p-256", "3013 06072A8648CE3D0201 06082A8648CE3D030107", Status::Ok, 0x103, 0},
        {"ecdsa-with-sha256", "300A 06082A8648CE3D040302", Status::Ok, 3, 0x80000003},
        {"ec with null", "300B 06072A8648CE3D0201 0500", Status::Ok, 3, 0},
        {"ec with unknown oid", "300E 06072A8648CE3D0201 06032A0304", kBad, 0, 0},
        {"rsa with null", "300D 06092A864886F70D0101010500", Status::Ok, 1, 0},
        {"sha256WithRSA", "300D 06092A864886F70D01010B0500", Status::Ok, 1, 0x80000003},
        {"sm2-with-sm3", "300A 06082A811CCF55018375", Status::Ok, 2, 0x80000006},
        {"empty", "3000", kBad, 0, 0},
        {"not a sequence", "3102 0500", kBad, 0, 0},
        {"first not an oid", "3002 0500", kBad, 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DerNodePtr node = Parse(Hex(c.hex));
        ASSERT_TRUE(node);
        uint32_t k = 0;
        uint32_t h = 0;
        EXPECT_EQ(AlgorithmIdentifierInfo(node.get(), &k, &h), c.status);
        if (c.status == Status::Ok) {
            EXPECT_EQ(k, c.keyType);
            EXPECT_EQ(h, c.hash);
        }
    }
}

TEST(DecodeSignatureValue, Shapes) {
    // r of 31 bytes, s of 32: SM2 widens to 32 + 32, an unnamed curve keeps
    // halves of the longer, secp224k1 widens to 29-byte halves.
    Bytes sig =
        Tlv(0x30, Cat({Tlv(0x02, Bytes(27, 0x11)), Tlv(0x02, Cat({Hex("00"), Bytes(28, 0x99)}))}));
    DerNodePtr node = Parse(Tlv(0x03, Cat({Hex("00"), sig})));
    ASSERT_TRUE(node);
    // r has 27 bytes here and s has 28 once its 00 is gone. Types 2 and 0x103 pad each to 32,
    // giving 64; 0x112 pads to 29, giving 58; 3 and 4 pad to the longer of the two, giving 56.
    // Type 1 gives the content at its full 62 bytes.
    struct Case {
        uint32_t keyType;
        uint32_t length;
    } cases[] = {{2, 64},     {3, 56}, {0x112, 58},
                 {0x103, 64}, {4, 56}, {1, static_cast<uint32_t>(sig.size())}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.keyType);
        uint8_t out[600];
        uint32_t n = sizeof out;
        ASSERT_EQ(DecodeSignatureValue(node.get(), c.keyType, out, &n), Status::Ok);
        EXPECT_EQ(n, c.length);
        if (c.keyType != 1) {
            EXPECT_EQ(out[n / 2 - 1], 0x11);
            EXPECT_EQ(out[n - 1], 0x99);
            // r takes the 27 bytes before the middle, so the one in front of them is padding; at n
            // = 56 that is byte 0.
            EXPECT_EQ(out[n / 2 - 28], 0x00);
        }
    }
    uint32_t n = 0;
    EXPECT_EQ(DecodeSignatureValue(nullptr, 1, nullptr, &n), kArg);
}

// Which algorithm of a certificate the table does not know.
std::string UnknownAlgorithms(const Bytes& der) {
    // d2i_X509 moves the pointer it is given past what it has read, so it gets a copy.
    const unsigned char* p = der.data();
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (!x) return "(OpenSSL refuses it too)";
    std::string out;
    const X509_ALGOR* sigAlg = nullptr;
    X509_get0_signature(nullptr, &sigAlg, x.get());
    // The first will be the signature algorithm, the second the subject key's. Both belong to x
    // and are not freed here.
    const ASN1_OBJECT* objs[2] = {nullptr, nullptr};
    X509_ALGOR_get0(&objs[0], nullptr, nullptr, sigAlg);
    X509_PUBKEY* pub = X509_get_X509_PUBKEY(x.get());
    X509_PUBKEY_get0_param(const_cast<ASN1_OBJECT**>(&objs[1]), nullptr, nullptr, nullptr, pub);
    for (const ASN1_OBJECT* o : objs) {
        unsigned char* d = nullptr;
        int n = i2d_ASN1_OBJECT(o, &d);
        uint32_t k = 0;
        uint32_t h = 0;
        // d + 2 skips the tag 06 and the one-byte length, which holds for OIDs under 128 bytes;
        // the table is searched by the content alone.
        if (n > 2 && AlgorithmOidInfo(d + 2, static_cast<uint32_t>(n - 2), &k, &h) != Status::Ok) {
            char text[128];
            OBJ_obj2txt(text, sizeof text, o, 1);
            out += std::string(out.empty() ? "" : " ") + text;
        }
        OPENSSL_free(d);
    }
    return out;
}

TEST_F(X509Test, SystemCertificateCorpus) {
    const char* suffixes[] = {".pem", nullptr};
    auto certs = ReadCertDir("/etc/ssl/certs", suffixes);
    if (certs.empty()) GTEST_SKIP() << "no certificates in /etc/ssl/certs";
    std::map<std::string, int> refused;
    int parsed = 0;
    for (const auto& [name, der] : certs) {
        SCOPED_TRACE(name);
        ParsedCertificate pc;
        Status s = ParseBytes(der, &pc);
        if (s != Status::Ok) {
            // A refusal counts as correct only if it is BadData and either OpenSSL refuses the
            // certificate too or one of its two algorithms is outside the table. Otherwise the
            // text is empty and the test fails.
            EXPECT_EQ(s, kBad);
            std::string unknown = UnknownAlgorithms(der);
            EXPECT_FALSE(unknown.empty()) << "refused, though its algorithms are in the table";
            ++refused[unknown];
            continue;
        }
        ++parsed;
        ExpectAgreesWithOpenssl(der, pc);
    }
    std::string summary;
    for (const auto& [alg, count] : refused) summary += " " + alg + " x" + std::to_string(count);
    RecordProperty("refused", summary);
    std::printf("corpus: %d parsed, refused for algorithms outside the table:%s\n", parsed,
                summary.empty() ? " none" : summary.c_str());
    // Without this the test would also pass if each certificate were refused for a listed reason.
    EXPECT_GT(parsed, 0);
}

TEST_F(X509Test, Sm2TestVectors) {
    const std::string root = std::string(CORVANE_TESTDATA) + "/sm2-certs";
    const char* suffixes[] = {".pem", ".cer", ".crt", nullptr};
    std::vector<std::pair<std::string, Bytes>> certs;
    for (const char* dir : {"/gmssl-2017", "/gmssl-2024", "/tongsuo"}) {
        auto part = ReadCertDir(root + dir, suffixes);
        certs.insert(certs.end(), part.begin(), part.end());
    }
    if (certs.empty()) GTEST_SKIP() << "SM2 test certificates not found under " << root;
    // Sized once and filled by index, so parsed[i] belongs to certs[i]. The records point into the
    // bytes in certs, which must not change until the second loop is done.
    std::vector<ParsedCertificate> parsed(certs.size());
    for (size_t i = 0; i < certs.size(); ++i) {
        SCOPED_TRACE(certs[i].first);
        ASSERT_EQ(ParseBytes(certs[i].second, &parsed[i]), Status::Ok);
        EXPECT_EQ(parsed[i].subjectKey.keyType, 2u);
        EXPECT_EQ(parsed[i].subjectKey.keyLength, 32u);
        ExpectAgreesWithOpenssl(certs[i].second, parsed[i]);
        const Bytes& der = certs[i].second;
        // The step grows with the length, 1 below 50, 3 at 100 and 21 at 1000, so short prefixes
        // are tried one by one and long ones in samples.
        for (size_t n = 1; n < der.size(); n += 1 + n / 50) {
            ParsedCertificate pc;
            ASSERT_EQ(ParseBytes(Bytes(der.begin(), der.begin() + static_cast<long>(n)), &pc), kBad)
                << n;
        }
    }
    // Each certificate whose issuer is in the set verifies with that key
    // (SM3 over Z with the default ID).
    int verified = 0;
    for (size_t i = 0; i < certs.size(); ++i) {
        for (size_t j = 0; j < certs.size(); ++j) {
            const ParsedCertificate& c = parsed[i];
            const ParsedCertificate& issuer = parsed[j];
            // Names are compared as encoded bytes. i may equal j, so self-signed certificates
            // count as well.
            if (!std::ranges::equal(c.issuer, issuer.subject)) continue;
            ParsedCertificate again{};
            Status s = ParseCertificate(certs[i].second.data(),
                                        static_cast<uint32_t>(certs[i].second.size()),
                                        &issuer.subjectKey, 1, &again);
            // A failure is not an error here: two certificates can share a subject name and hold
            // different keys, so a pair may match by name and still not verify.
            if (s == Status::Ok) ++verified;
        }
    }
    EXPECT_GE(verified, 5);
}

}  // namespace
}  // namespace corvane::asn1::test
