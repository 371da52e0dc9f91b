/*
 * Checks the conversion of object identifiers between DER and dotted text, and the lookups built
 * on it, which map OIDs to key type and hash codes and codes back to OIDs or algorithm
 * identifiers. Fixed tables cover the limits and the refused forms. OpenSSL serves as a second
 * opinion for valid OIDs, both in the first table and in a random round trip at the end. The raw
 * conversions work on content bytes, so tests that start from a whole TLV step over its two header
 * bytes first.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>

#include <openssl/objects.h>

#include "asn1/oid.h"
#include "crypto/curves.h"
#include "util.h"

namespace corvane::asn1::test {
namespace {

constexpr Status kBad = Status::BadData;

TEST(OidToText, Table) {
    // The first number in the encoding joins two arcs as 40 * first + second. So 27 (39) is 0.39,
    // 28 (40) is 1.0 and 50 (80) is 2.0; from 80 up the first arc stays 2, and 88 37 is 8 * 128 +
    // 55 = 1079, or 2.999. An arc may reach 2^64-1; one more is refused, as is a last byte that
    // still has its continuation bit set.
    struct Case {
        const char* name;
        const char* hex;
        Status status;
        const char* text;
    } cases[] = {
        {"ecPublicKey", "2A 86 48 CE 3D 02 01", Status::Ok, "1.2.840.10045.2.1"},
        {"first arc 0", "27", Status::Ok, "0.39"},
        {"first arc 1", "28", Status::Ok, "1.0"},
        {"first arc 2", "50 01", Status::Ok, "2.0.1"},
        {"2.40", "78", Status::Ok, "2.40"},
        {"2.999 multi-byte first", "88 37 03", Status::Ok, "2.999.3"},
        {"domainComponent", "09 92 26 89 93 F2 2C 64 01 19", Status::Ok,
         "0.9.2342.19200300.100.1.25"},
        {"arc of 2^32", "2A 90 80 80 80 00", Status::Ok, "1.2.4294967296"},
        {"arc of 2^64-1", "2A 81 FF FF FF FF FF FF FF FF 7F", Status::Ok,
         "1.2.18446744073709551615"},
        {"arc of 2^64", "2A 82 80 80 80 80 80 80 80 80 00", kBad, ""},
        {"non-minimal arc", "2A 80 02", Status::Ok, "1.2.2"},
        {"unfinished last arc", "2A 86", kBad, ""},
        {"unfinished first arc", "86", kBad, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = Hex(c.hex);
        char text[128];
        EXPECT_EQ(OidToText(b.data(), static_cast<uint32_t>(b.size()), text, sizeof text),
                  c.status);
        if (c.status == Status::Ok) {
            EXPECT_STREQ(text, c.text);
            // OpenSSL reads the same arcs (it prints up to its own limits).
            Bytes tlv = {0x06, static_cast<uint8_t>(b.size())};
            // A single length byte is enough, since every row's content is shorter than 128 bytes.
            tlv.insert(tlv.end(), b.begin(), b.end());
            // d2i_ASN1_OBJECT moves the pointer it is given, so it gets a copy and not the
            // vector's own.
            const unsigned char* p = tlv.data();
            ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, static_cast<long>(tlv.size()));
            // OpenSSL returns null for an encoding it does not accept; such a row is checked
            // against the table text alone.
            if (obj && std::strcmp(c.name, "non-minimal arc") != 0) {
                char ref[128];
                // The 1 asks for numbers even where OpenSSL knows a name for the OID.
                OBJ_obj2txt(ref, sizeof ref, obj, 1);
                EXPECT_STREQ(text, ref);
            }
            ASN1_OBJECT_free(obj);
        }
    }
    // Room for seven characters and the zero, exactly the length of "1.2.840". Text that does not
    // fit is cut and still reported as Ok, unlike the name functions, which answer BufferTooSmall.
    char text[8];
    EXPECT_EQ(OidToText(nullptr, 0, text, sizeof text), kBad) << "empty OID";
    Bytes rsa = Hex("2A 86 48 86 F7 0D 01 01 01");
    EXPECT_EQ(OidToText(rsa.data(), static_cast<uint32_t>(rsa.size()), text, sizeof text),
              Status::Ok);
    EXPECT_STREQ(text, "1.2.840") << "truncated to the capacity";
}

TEST(OidToText, NodeAndTlvForms) {
    char text[64];
    DerNodePtr oid = Parse(Hex("06 03 55 04 03"));
    ASSERT_TRUE(oid);
    EXPECT_EQ(OidToText(oid.get(), text, sizeof text), Status::Ok);
    EXPECT_STREQ(text, "2.5.4.3");
    // The same content as the valid OID under an OCTET STRING tag, so it is the tag that gets it
    // refused.
    DerNodePtr notOid = Parse(Hex("04 03 55 04 03"));
    EXPECT_EQ(OidToText(notOid.get(), text, sizeof text), kBad);
    DerNodePtr empty = Parse(Hex("06 00"));
    EXPECT_EQ(OidToText(empty.get(), text, sizeof text), kBad);
    Bytes tlv = Hex("06 03 55 04 03");
    EXPECT_EQ(OidTlvToText(tlv.data(), 5, text, sizeof text), Status::Ok);
    EXPECT_STREQ(text, "2.5.4.3");
    // The header promises 3 content bytes after its 2, so 5 are needed and 4 must not be read
    // past.
    EXPECT_EQ(OidTlvToText(tlv.data(), 4, text, sizeof text), kBad) << "content past available";
    // 81 03 is the long form of length 3. The content is all there, but this reader takes only the
    // one-byte length form.
    Bytes longForm = Hex("06 81 03 55 04 03");
    EXPECT_EQ(OidTlvToText(longForm.data(), 6, text, sizeof text), kBad);
}

TEST(OidTextToDer, Table) {
    // Arcs are written in base 128, high part first: 840 = 6 * 128 + 72 becomes 86 48. A first arc
    // above 2 is refused, and so is 1.40, whose 40 + 40 = 80 would read back as 2.0. Two dots in a
    // row count as one, so "1..2" gives 2A, the same as 1.2.
    struct Case {
        const char* text;
        Status status;
        // Null where only success and the way back to text are checked.
        const char* hex;
    } cases[] = {
        {"1.2.840.113549.1.1.1", Status::Ok, "06092A864886F70D010101"},
        {"1.2.156.10197.1.301", Status::Ok, "06082A811CCF5501822D"},
        {"2.5.4.3", Status::Ok, "0603550403"},
        {"0.9.2342.19200300.100.1.25", Status::Ok, "060A0992268993F22C640119"},
        {"2.999.3", Status::Ok, "0603883703"},
        {"2.40", Status::Ok, "060178"},
        {"1.2.268435456", Status::Ok, "06062A8180808000"},
        {"1.2.18446744073709551615", Status::Ok, "060B2A81FFFFFFFFFFFFFFFF7F"},
        {"1.2.18446744073709551616", kBad, ""},
        {"1", kBad, ""},
        {"", kBad, ""},
        {"1.x", kBad, ""},
        {"1.2.3a", kBad, ""},
        {"1.-2", kBad, ""},
        {"3.1", kBad, ""},
        {"1.40", kBad, ""},
        {"0.39", Status::Ok, "060127"},
        {"1..2", Status::Ok, "06012A"},
        // 63 characters are the most taken; longer text is refused, not cut.
        {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.245", Status::Ok, nullptr},
        {"1.2.3.4.5.6.7.8.9.10.11.12.13.14.15.16.17.18.19.20.21.22.23.2456", kBad, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[kOidTlvMax];
        uint32_t total = 0;
        EXPECT_EQ(OidTextToDer(c.text, out, sizeof out, &total), c.status);
        if (c.status != Status::Ok) continue;
        if (c.hex) {
            EXPECT_EQ(ToHex(out, total), c.hex);
        }
        // And back to the same text.
        char text[128];
        // Skips the tag and a one-byte length. Accepted text has at most 63 characters, which
        // cannot produce 128 bytes of content, so the length never takes more than one byte.
        ASSERT_EQ(OidToText(out + 2, total - 2, text, sizeof text), Status::Ok);
        // This row comes back as "1.2", since the doubled dot is not kept.
        if (std::strcmp(c.text, "1..2") != 0) {
            EXPECT_STREQ(text, c.text);
        }
    }
    uint8_t small[4];
    uint32_t total = 0;
    // The encoding 06 03 55 04 03 takes 5 bytes, one more than there is room for.
    EXPECT_EQ(OidTextToDer("2.5.4.3", small, sizeof small, &total), Status::BufferTooSmall);
    EXPECT_EQ(OidTextToDer(nullptr, small, sizeof small, &total), Status::InvalidArgument);
}

TEST(AlgorithmOidInfo, EveryRow) {
    struct Row {
        const char* text;
        uint32_t keyType;
        uint32_t hash;
    } rows[] = {
        {"1.2.840.113549.1.1.1", 1, 0},
        {"1.3.14.3.2.26", 0, 0x80000002},
        {"1.2.156.10197.1.301", 2, 0},
        {"1.2.156.10197.1.301.1", 2, 0},
        {"1.2.156.10197.1.301.3", 2, 0},
        {"1.2.156.10197.1.301.2", 2, 0},
        {"1.2.156.10197.1.401", 0, 0x80000006},
        {"1.2.840.113549.1.1.5", 1, 0x80000002},
        {"1.3.14.3.2.29", 1, 0x80000002},
        {"1.2.840.113549.1.1.4", 1, 0x80000001},
        {"1.2.840.113549.1.1.11", 1, 0x80000003},
        {"1.2.840.113549.1.1.12", 1, 0x80000004},
        {"1.2.840.113549.1.1.13", 1, 0x80000005},
        {"1.2.156.10197.1.501", 2, 0x80000006},
        {"1.2.156.10197.1.504", 1, 0x80000006},
        {"1.3.6.1.4.1.4929.1.7", 4, 0},
        {"1.2.840.113549.2.5", 1, 0x80000001},
        {"2.16.840.1.101.3.4.2.1", 0, 0x80000003},
        {"2.16.840.1.101.3.4.2.2", 0, 0x80000004},
        {"2.16.840.1.101.3.4.2.3", 0, 0x80000005},
        {"1.2.840.10045.2.1", 3, 0},
        {"1.3.132.0.31", 0x111, 0},
        {"1.2.840.10045.3.1.1", 0x101, 0},
        {"1.3.132.0.32", 0x112, 0},
        {"1.3.132.0.33", 0x102, 0},
        {"1.3.132.0.10", 0x113, 0},
        {"1.2.840.10045.3.1.7", 0x103, 0},
        {"1.3.132.0.34", 0x104, 0},
        {"1.3.132.0.35", 0x105, 0},
        {"1.2.840.10045.4.1", 3, 0x80000002},
        {"1.2.840.10045.4.3.2", 3, 0x80000003},
        {"1.2.840.10045.4.3.3", 3, 0x80000004},
        {"1.2.840.10045.4.3.4", 3, 0x80000005},
    };
    for (const auto& r : rows) {
        SCOPED_TRACE(r.text);
        DerNode* n = nullptr;
        ASSERT_EQ(DerNewOid(r.text, &n), Status::Ok);
        DerNodePtr oid(n);
        // Zero is a valid answer in both columns, so the outputs start at 99, which no row uses; a
        // value that was not written then shows up.
        uint32_t k = 99;
        uint32_t h = 99;
        ASSERT_EQ(AlgorithmOidInfo(oid.get(), &k, &h), Status::Ok);
        EXPECT_EQ(k, r.keyType);
        EXPECT_EQ(h, r.hash);
    }
    uint32_t k = 0;
    uint32_t h = 0;
    // All of these parse, so the refusal comes from AlgorithmOidInfo itself. The first two are
    // well-formed OIDs that have no row; the rest are not usable OIDs at all.
    struct Bad {
        const char* name;
        const char* hex;
    } bad[] = {
        {"rsassa-pss", "06 09 2A 86 48 86 F7 0D 01 01 0A"},
        {"ed25519", "06 03 2B 65 70"},
        {"empty", "06 00"},
        {"unfinished", "06 02 2A 86"},
        {"not an OID", "04 03 2B 65 70"},
    };
    for (const auto& b : bad) {
        SCOPED_TRACE(b.name);
        DerNodePtr node = Parse(Hex(b.hex));
        ASSERT_TRUE(node);
        EXPECT_EQ(AlgorithmOidInfo(node.get(), &k, &h), kBad);
    }
    // A non-minimal encoding of a row's arcs reads as that row's text.
    DerNodePtr padded = Parse(Hex("06 0A 2A 86 48 86 F7 0D 01 01 80 01"));
    ASSERT_EQ(AlgorithmOidInfo(padded.get(), &k, &h), Status::Ok);
    EXPECT_EQ(k, 1u);
}

// CurveOidText is the reverse of AlgorithmOidInfo for the eight curve codes: the pairs here are
// the same as in the table of the test before.
TEST(CurveOidText, CodesAndIdentifiers) {
    struct Case {
        uint32_t code;
        const char* text;
    } cases[] = {
        {0x101, "1.2.840.10045.3.1.1"}, {0x102, "1.3.132.0.33"}, {0x103, "1.2.840.10045.3.1.7"},
        {0x104, "1.3.132.0.34"},        {0x105, "1.3.132.0.35"}, {0x111, "1.3.132.0.31"},
        {0x112, "1.3.132.0.32"},        {0x113, "1.3.132.0.10"},
    };
    for (const auto& c : cases) {
        const char* text = nullptr;
        ASSERT_EQ(CurveOidText(c.code, &text), Status::Ok);
        EXPECT_STREQ(text, c.text);
    }
    const char* text = nullptr;
    // 0 to 3 are not curve codes, although 1 to 3 occur as key types. The others sit right beside
    // the two valid ranges, 0x101 to 0x105 and 0x111 to 0x113.
    for (uint32_t code : {0u, 1u, 2u, 3u, 0x106u, 0x110u, 0x114u})
        EXPECT_EQ(CurveOidText(code, &text), Status::InvalidArgument) << code;

    // Code 1 gives the RSA OID with NULL (05 00) as its parameters. The others give
    // 1.2.840.10045.2.1 with a curve OID as parameters; for 0x113 that is 06 05 2B 81 04 00 0A, or
    // 1.3.132.0.10. Code 2 is accepted here though CurveOidText refuses it.
    struct Alg {
        uint32_t code;
        const char* hex;
    } algs[] = {
        {1, "300D06092A864886F70D0101010500"},
        {2, "301306072A8648CE3D020106082A811CCF5501822D"},
        {0x103, "301306072A8648CE3D020106082A8648CE3D030107"},
        {0x113, "301006072A8648CE3D020106052B8104000A"},
    };
    for (const auto& a : algs) {
        DerNode* n = nullptr;
        ASSERT_EQ(KeyAlgorithmIdentifier(a.code, &n), Status::Ok);
        DerNodePtr node(n);
        EXPECT_EQ(ToHex(Encode(node.get())), a.hex);
    }
    DerNode* n = nullptr;
    EXPECT_EQ(KeyAlgorithmIdentifier(0x106, &n), Status::InvalidArgument);
    // Key type 3 alone does not say which curve is meant, so no parameters can be written and the
    // code is refused.
    EXPECT_EQ(KeyAlgorithmIdentifier(3, &n), Status::InvalidArgument);
}

TEST(OidText, RandomArcsAgreeWithOpenssl) {
    // Dotted text -> DER -> text, with OpenSSL's encoder and printer as the
    // reference: first arcs 0..2, second arcs up to 2^40 under 2, arcs up to
    // 2^63.
    std::mt19937_64 rng(2024);
    for (int i = 0; i < 3000; ++i) {
        uint64_t first = rng() % 3;
        // Under 0 and 1 the second arc has to stay below 40. Under 2 the shift of 24 to 63 bits
        // leaves a number of 1 to 40 bits.
        uint64_t second = first < 2 ? rng() % 40 : rng() >> (24 + rng() % 40);
        std::string text = std::to_string(first) + "." + std::to_string(second);
        int arcs = static_cast<int>(rng() % 4);
        // Shifting by a random 1 to 63 bits spreads the arcs over all sizes from 1 to 63 bits, so
        // short and long base-128 forms both occur. Unshifted numbers would nearly all be long.
        for (int a = 0; a < arcs; ++a) text += "." + std::to_string(rng() >> (1 + rng() % 63));
        // OidTextToDer refuses longer text, so such a draw is passed over rather than counted as a
        // failure.
        if (text.size() > kOidTextMax) continue;
        SCOPED_TRACE(text);
        uint8_t der[kOidTlvMax];
        uint32_t total = 0;
        ASSERT_EQ(OidTextToDer(text.c_str(), der, sizeof der, &total), Status::Ok);
        ASN1_OBJECT* obj = OBJ_txt2obj(text.c_str(), 1);
        ASSERT_TRUE(obj);
        unsigned char* ref = nullptr;
        int n = i2d_ASN1_OBJECT(obj, &ref);
        ASSERT_EQ(ToHex(der, total), ToHex(ref, static_cast<size_t>(n)));
        OPENSSL_free(ref);
        char ours[128];
        char theirs[128];
        ASSERT_EQ(OidToText(der + 2, total - 2, ours, sizeof ours), Status::Ok);
        OBJ_obj2txt(theirs, sizeof theirs, obj, 1);
        ASSERT_STREQ(ours, theirs);
        // std::to_string writes no leading zeros, so the text has just one spelling and must come
        // back character for character.
        ASSERT_EQ(text, ours);
        ASN1_OBJECT_free(obj);
    }
}

}  // namespace
}  // namespace corvane::asn1::test
