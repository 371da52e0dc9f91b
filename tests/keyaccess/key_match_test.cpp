// Key files and public-key comparison.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "keyaccess/key_match.h"

namespace corvane {
namespace {

using Bytes = std::vector<uint8_t>;

Bytes KeyFile(uint32_t size, uint8_t algorithm, size_t body, uint8_t fill = 0x5A) {
    Bytes f(4 + body, fill);
    f[0] = 0;
    f[1] = static_cast<uint8_t>(size >> 8);
    f[2] = static_cast<uint8_t>(size);
    f[3] = algorithm;
    return f;
}

TEST(KeyFile, FormsAndRefusals) {
    struct Case {
        const char* name;
        Bytes file;
        Status status;
    };
    const Case cases[] = {
        {"SM2", KeyFile(256, 1, 64), Status::Ok},
        {"SM2 in a padded file", KeyFile(256, 1, 260), Status::Ok},
        {"SM2 of 255 bits", KeyFile(255, 1, 64), Status::BadData},
        {"SM2 of 512 bits", KeyFile(512, 1, 128), Status::BadData},
        {"SM2 cut short", KeyFile(256, 1, 63), Status::BadData},
        {"RSA-1024", KeyFile(128, 0, 132), Status::Ok},
        {"RSA-4096", KeyFile(512, 2, 516), Status::Ok},
        {"RSA below 128 bytes", KeyFile(127, 0, 131), Status::BadKeySize},
        {"RSA above 512 bytes", KeyFile(513, 0, 517), Status::BadKeySize},
        {"RSA size 0xFFFF", KeyFile(0xFFFF, 0, 600), Status::BadKeySize},
        {"RSA without its exponent", KeyFile(128, 0, 131), Status::BadData},
        {"header only", KeyFile(128, 0, 0), Status::BadData},
        {"shorter than a header", Bytes{0, 1, 0}, Status::BadData},
        {"empty", Bytes{}, Status::BadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        PublicKeyRecord key;
        std::memset(&key, 0xCC, sizeof key);
        EXPECT_EQ(keyaccess::KeyFileToPublicKey(c.file, &key), c.status);
    }
}

TEST(KeyFile, FieldsLandInTheRecord) {
    Bytes sm2 = KeyFile(256, 1, 64);
    for (int i = 0; i < 64; ++i) sm2[4 + i] = static_cast<uint8_t>(i);
    PublicKeyRecord key;
    ASSERT_EQ(keyaccess::KeyFileToPublicKey(sm2, &key), Status::Ok);
    EXPECT_EQ(key.keyType, TZ_KEY_TYPE_SM2);
    EXPECT_EQ(key.keyLength, 32u);
    EXPECT_EQ(key.u.sm2.x[0], 0);
    EXPECT_EQ(key.u.sm2.y[31], 63);

    struct Exponent {
        uint8_t bytes[4];
        uint32_t length;
    };
    for (const Exponent e : {Exponent{{0, 1, 0, 1}, 3}, Exponent{{0, 0, 0, 3}, 1},
                             Exponent{{1, 2, 3, 4}, 4}, Exponent{{0, 0, 0, 0}, 0}}) {
        Bytes rsa = KeyFile(128, 0, 132, 0x77);
        std::memcpy(rsa.data() + 4 + 128, e.bytes, 4);
        ASSERT_EQ(keyaccess::KeyFileToPublicKey(rsa, &key), Status::Ok);
        EXPECT_EQ(key.keyType, TZ_KEY_TYPE_RSA);
        EXPECT_EQ(key.keyLength, 128u);
        EXPECT_EQ(key.u.rsa.modulus[127], 0x77);
        EXPECT_EQ(key.u.rsa.modulus[128], 0);
        ASSERT_EQ(key.u.rsa.exponentLength, e.length);
        EXPECT_EQ(std::memcmp(key.u.rsa.exponent, e.bytes + 4 - e.length, e.length), 0);
    }
}

PublicKeyRecord Rsa(uint32_t length, std::vector<uint8_t> exponent) {
    PublicKeyRecord r{};
    r.keyType = TZ_KEY_TYPE_RSA;
    r.keyLength = length;
    for (uint32_t i = 0; i < length && i < 512; ++i)
        r.u.rsa.modulus[i] = static_cast<uint8_t>(0x80 + i);
    r.u.rsa.exponentLength = static_cast<uint32_t>(exponent.size());
    std::copy(exponent.begin(), exponent.end(), r.u.rsa.exponent);
    return r;
}

PublicKeyRecord Curve(uint32_t type, uint32_t length) {
    PublicKeyRecord r{};
    r.keyType = type;
    r.keyLength = length;
    for (uint32_t i = 0; i < length && i < 256; ++i) {
        r.u.ec.x[i] = static_cast<uint8_t>(i);
        r.u.ec.y[i] = static_cast<uint8_t>(~i);
    }
    return r;
}

TEST(PublicKeys, Equality) {
    const PublicKeyRecord rsa = Rsa(128, {1, 0, 1});
    PublicKeyRecord otherModulus = rsa;
    otherModulus.u.rsa.modulus[100] ^= 1;
    PublicKeyRecord otherY = Curve(TZ_KEY_TYPE_SM2, 32);
    otherY.u.sm2.y[31] ^= 1;
    PublicKeyRecord junkPastLength = Curve(0x104, 48);
    junkPastLength.u.ec.x[100] = 9;
    struct Case {
        const char* name;
        PublicKeyRecord a, b;
        Status status;
    };
    const Case cases[] = {
        {"same RSA", rsa, rsa, Status::Ok},
        {"exponent with leading zero", rsa, Rsa(128, {0, 1, 0, 1}), Status::Ok},
        {"other exponent", rsa, Rsa(128, {3}), Status::BadData},
        {"other modulus", rsa, otherModulus, Status::BadData},
        {"other key length", rsa, Rsa(256, {1, 0, 1}), Status::BadData},
        {"same SM2", Curve(TZ_KEY_TYPE_SM2, 32), Curve(TZ_KEY_TYPE_SM2, 32), Status::Ok},
        {"other SM2 Y", Curve(TZ_KEY_TYPE_SM2, 32), otherY, Status::BadData},
        {"RSA against SM2", rsa, Curve(TZ_KEY_TYPE_SM2, 32), Status::BadData},
        {"P-384, bytes past the length ignored", Curve(0x104, 48), junkPastLength, Status::Ok},
        {"P-256 against SM2", Curve(0x103, 32), Curve(TZ_KEY_TYPE_SM2, 32), Status::BadData},
        {"RSA of 513 bytes", Rsa(513, {3}), Rsa(513, {3}), Status::BadData},
        {"RSA without exponent", Rsa(128, {}), Rsa(128, {}), Status::BadData},
        {"SM2 of 64 bytes", Curve(TZ_KEY_TYPE_SM2, 64), Curve(TZ_KEY_TYPE_SM2, 64),
         Status::BadData},
        {"curve of 257 bytes", Curve(0x105, 257), Curve(0x105, 257), Status::BadData},
        {"unknown type", Curve(0x106, 32), Curve(0x106, 32), Status::BadData},
        {"unnamed curve", Curve(TZ_KEY_TYPE_EC_UNNAMED, 32), Curve(TZ_KEY_TYPE_EC_UNNAMED, 32),
         Status::BadData},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(keyaccess::PublicKeysEqual(c.a, c.b), c.status);
        EXPECT_EQ(keyaccess::PublicKeysEqual(c.b, c.a), c.status);
    }
    // The presence check compares moduli only.
    EXPECT_EQ(keyaccess::PublicKeysEqual(rsa, Rsa(128, {3}), keyaccess::KeyParts::ModulusOrPoint),
              Status::Ok);
    EXPECT_EQ(keyaccess::PublicKeysEqual(rsa, otherModulus, keyaccess::KeyParts::ModulusOrPoint),
              Status::BadData);
}

}  // namespace
}  // namespace corvane
