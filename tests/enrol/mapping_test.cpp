#include "enrol/mapping.h"

#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/obj_mac.h>
#include <openssl/objects.h>

#include "hex.h"

namespace corvane::enrol {
namespace {

constexpr uint32_t kUntouched = 0xA5A5A5A5;

TEST(MapKeyTypeArgument, Table) {
    struct Row {
        uint32_t argument;
        Status status;
        uint32_t keyType, bits;
    } rows[] = {
        {1, Status::Ok, 1, 1024},
        {2, Status::Ok, 1, 2048},
        {4, Status::Ok, 2, 256},
        {0, Status::BadParameter, 0, 0},
        {3, Status::BadParameter, 0, 0},
        {5, Status::BadParameter, 0, 0},
        {0x101, Status::BadParameter, 0, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.argument);
        uint32_t keyType = kUntouched, bits = kUntouched;
        EXPECT_EQ(MapKeyTypeArgument(r.argument, &keyType, &bits), r.status);
        EXPECT_EQ(keyType, Ok(r.status) ? r.keyType : kUntouched);
        EXPECT_EQ(bits, Ok(r.status) ? r.bits : kUntouched);
    }
}

TEST(MapHashArgument, Table) {
    struct Row {
        uint32_t argument;
        Status status;
        uint32_t hash;
    } rows[] = {
        {1, Status::Ok, 0x80000001},           {2, Status::Ok, 0x80000002},
        {3, Status::Ok, 0x80000004},  // SHA-384: SHA-256 cannot be chosen here
        {4, Status::Ok, 0x80000005},           {5, Status::Ok, 0x80000006},
        {0, Status::BadParameter, 0},          {6, Status::BadParameter, 0},
        {0xFFFFFFFF, Status::BadParameter, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.argument);
        uint32_t hash = kUntouched;
        EXPECT_EQ(MapHashArgument(r.argument, &hash), r.status);
        EXPECT_EQ(hash, Ok(r.status) ? r.hash : kUntouched);
    }
}

TEST(HashDigestNid, TableUsesOpenSslObjects) {
    struct Row {
        uint32_t hash;
        Status status;
        int nid;
        const char* oid;
    } rows[] = {
        {0x80000001, Status::Ok, 4, "1.2.840.113549.2.5"},
        {0x80000002, Status::Ok, 64, "1.3.14.3.2.26"},
        {0x80000003, Status::Ok, 672, "2.16.840.1.101.3.4.2.1"},
        {0x80000004, Status::Ok, 673, "2.16.840.1.101.3.4.2.2"},
        {0x80000005, Status::Ok, 674, "2.16.840.1.101.3.4.2.3"},
        {0x80000006, Status::Ok, 1143, "1.2.156.10197.1.401"},
        {0x80000007, Status::BadParameter, 0, nullptr},
        {0, Status::BadParameter, 0, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.hash);
        int nid = -1;
        ASSERT_EQ(HashDigestNid(r.hash, &nid), r.status);
        if (!Ok(r.status)) {
            EXPECT_EQ(nid, -1);
            continue;
        }
        EXPECT_EQ(nid, r.nid);
        char text[64];
        ASSERT_GT(OBJ_obj2txt(text, sizeof text, OBJ_nid2obj(nid), 1), 0);
        EXPECT_STREQ(text, r.oid);
    }
    EXPECT_EQ(HashDigestNid(0x80000002, nullptr), Status::BadParameter);
}

using corvane::testing::Hex;

TEST(HashSignatureAlgorithmDer, Table) {
    struct Row {
        uint32_t hash;
        const char* der;
    } rows[] = {
        {0x80000001, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 04 05 00"},
        {0x80000002, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 05 05 00"},
        {0x80000003, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 0b 05 00"},
        {0x80000004, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 0c 05 00"},
        {0x80000005, "30 0d 06 09 2a 86 48 86 f7 0d 01 01 0d 05 00"},
        {0x80000006, "30 0c 06 08 2a 81 1c cf 55 01 83 75 05 00"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.hash);
        uint8_t out[64];
        std::memset(out, 0xEE, sizeof out);
        uint32_t length = 0;
        ASSERT_EQ(HashSignatureAlgorithmDer(r.hash, out, &length), Status::Ok);
        std::vector<uint8_t> want = Hex(r.der);
        ASSERT_EQ(length, want.size());
        EXPECT_EQ(std::vector<uint8_t>(out, out + length), want);
        EXPECT_EQ(out[length], 0xEE);
    }
    for (uint32_t bad : {0u, 0x80000007u, 0x80000008u}) {
        uint8_t out[15] = {};
        uint32_t length = kUntouched;
        EXPECT_EQ(HashSignatureAlgorithmDer(bad, out, &length), Status::BadParameter);
        EXPECT_EQ(length, kUntouched);
    }
    uint8_t small[14];
    uint32_t length = kUntouched;
    EXPECT_EQ(HashSignatureAlgorithmDer(0x80000002, small, &length), Status::BadParameter);
    EXPECT_EQ(HashSignatureAlgorithmDer(0x80000002, small, nullptr), Status::BadParameter);
    EXPECT_EQ(length, kUntouched);
}

TEST(SignatureAlgorithmOid, Table) {
    struct Row {
        uint32_t keyType, hash;
        const char* oid;  // null: refused with InvalidArgument
    } rows[] = {
        {1, 0x80000001, "1.2.840.113549.1.1.4"},
        {1, 0x80000002, "1.2.840.113549.1.1.5"},
        {1, 0x80000003, "1.2.840.113549.1.1.11"},
        {1, 0x80000004, "1.2.840.113549.1.1.12"},
        {1, 0x80000005, "1.2.840.113549.1.1.13"},
        {1, 0x80000006, "1.2.156.10197.1.504"},
        {1, 0, nullptr},
        {2, 0x80000006, "1.2.156.10197.1.501"},
        {2, 0x80000002, nullptr},
        {2, 0x80000001, nullptr},
        {0x103, 0, "1.2.840.10045.4.3"},
        {0x103, 0x80000002, "1.2.840.10045.4.1"},
        {0x112, 0x80000003, "1.2.840.10045.4.3.2"},
        {0x104, 0x80000004, "1.2.840.10045.4.3.3"},
        {0x105, 0x80000005, "1.2.840.10045.4.3.4"},
        {0x103, 0x80000001, nullptr},
        {0x103, 0x80000006, nullptr},
        {3, 0x80000002, nullptr},
        {0, 0x80000002, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << std::hex << r.keyType << " " << r.hash);
        char text[kSignatureOidTextMax];
        std::memset(text, 'x', sizeof text);
        Status s = SignatureAlgorithmOid(r.hash, r.keyType, text);
        if (!r.oid) {
            EXPECT_EQ(s, Status::InvalidArgument);
            EXPECT_EQ(text[0], 'x');
            continue;
        }
        ASSERT_EQ(s, Status::Ok);
        EXPECT_STREQ(text, r.oid);
    }
}

// The key is handed one identifier and the request names another for RSA
// with SM3; for every other allowed pair the two agree.
TEST(SignatureAlgorithmOid, AgreesWithKeyIdentifierExceptRsaWithSm3) {
    struct Row {
        uint32_t keyType, hash;
        bool agree;
    } rows[] = {
        {1, 0x80000001, true}, {1, 0x80000002, true},  {1, 0x80000004, true},
        {1, 0x80000005, true}, {1, 0x80000006, false}, {2, 0x80000006, true},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.keyType << " " << std::hex << r.hash);
        uint8_t der[15];
        uint32_t length = 0;
        ASSERT_EQ(HashSignatureAlgorithmDer(r.hash, der, &length), Status::Ok);
        const uint8_t* p = der + 2;  // the OID TLV inside the SEQUENCE
        ASN1_OBJECT* obj = d2i_ASN1_OBJECT(nullptr, &p, length - 2);
        ASSERT_NE(obj, nullptr);
        char handed[64];
        OBJ_obj2txt(handed, sizeof handed, obj, 1);
        ASN1_OBJECT_free(obj);
        char named[kSignatureOidTextMax];
        ASSERT_EQ(SignatureAlgorithmOid(r.hash, r.keyType, named), Status::Ok);
        EXPECT_EQ(std::string(handed) == named, r.agree) << handed << " / " << named;
    }
}

}  // namespace
}  // namespace corvane::enrol
