#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "asn1/base64.h"
#include "util.h"

namespace corvane::asn1::test {
namespace {

TEST(Base64Encode, Table) {
    struct Case {
        const char* hex;
        bool padding;
        const char* alphabet;
        const char* text;
    } cases[] = {
        {"41", true, nullptr, "QQ=="},
        {"4142", true, nullptr, "QUI="},
        {"414243", true, nullptr, "QUJD"},
        {"41424344", true, nullptr, "QUJDRA=="},
        {"41", false, nullptr, "QQ"},
        {"4142", false, nullptr, "QUI"},
        {"FBFF", true, "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_", "-_8="},
        {"FBFF", true, nullptr, "+/8="},
        {"000000", true, nullptr, "AAAA"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        Bytes b = Hex(c.hex);
        char out[32];
        EXPECT_EQ(Base64Encode(b.data(), b.size(), c.padding, out, sizeof out, c.alphabet),
                  std::strlen(c.text));
        EXPECT_STREQ(out, c.text);
    }
}

TEST(Base64Encode, Capacity) {
    for (size_t n = 1; n <= 7; ++n) {
        SCOPED_TRACE(n);
        Bytes b(n, 0x5A);
        size_t room = 4 * ((n + 2) / 3) + 1;
        EXPECT_EQ(Base64EncodedRoom(n), room);
        std::vector<char> out(room, 'x');
        EXPECT_EQ(Base64EncodePadded(b.data(), n, out.data(), room), room - 1);
        EXPECT_EQ(out[room - 1], '\0');
        EXPECT_EQ(Base64EncodePadded(b.data(), n, out.data(), room - 1), 0u);
        EXPECT_EQ(out[0], '\0') << "left an empty text";
    }
    char out[8];
    uint8_t one = 1;
    EXPECT_EQ(Base64EncodePadded(nullptr, 1, out, sizeof out), 0u);
    EXPECT_EQ(Base64EncodePadded(&one, 0, out, sizeof out), 0u);
    EXPECT_EQ(Base64EncodePadded(&one, 1, nullptr, 8), 0u);
    EXPECT_EQ(Base64EncodePadded(&one, 1, out, 0), 0u);
}

TEST(Base64DecodeStrict, Table) {
    struct Case {
        std::string text;
        const char* hex;  // null: fails
    } cases[] = {
        {"QQ==", "41"},           {"QUI=", "4142"},      {"QUJD", "414243"},
        {"QUJDQQ==", "41424341"}, {"QUJD=", "414243"},   {"QUJD==", "414243"},
        {"QUJD===", nullptr},     {"QUFB====", nullptr}, {"QQ", nullptr},
        {"QQ=", nullptr},         {"Q", nullptr},        {"Q===", nullptr},
        {"QUI==", nullptr},       {"QQ==QQ==", nullptr}, {"QQ=A", nullptr},
        {"====", nullptr},        {"QQ\n==", nullptr},   {"QUJD\r\n", nullptr},
        {" QQ==", nullptr},       {"QQ==\t", nullptr},   {std::string("QQ==\0", 5), nullptr},
        {"QU*D", nullptr},        {"-_8=", nullptr},     {"+/8=", "FBFF"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        uint8_t out[16];
        size_t n = Base64DecodeStrict(c.text.data(), c.text.size(), out, sizeof out);
        if (!c.hex) {
            EXPECT_EQ(n, 0u);
            continue;
        }
        EXPECT_EQ(ToHex(out, n), c.hex);
    }
    uint8_t out[4];
    EXPECT_EQ(Base64DecodeStrict(nullptr, 4, out, sizeof out), 0u);
    EXPECT_EQ(Base64DecodeStrict("QQ==", 0, out, sizeof out), 0u);
    EXPECT_EQ(Base64DecodeStrict("QQ==", 4, nullptr, 4), 0u);
}

TEST(Base64DecodeStrict, BoundedByOutputSize) {
    const std::string text = "QUJDQUJDQUI=";  // 8 bytes
    for (size_t size = 0; size <= 9; ++size) {
        SCOPED_TRACE(size);
        std::vector<uint8_t> out(size + 4, 0xEE);
        size_t n = Base64DecodeStrict(text.data(), text.size(), out.data(), size);
        EXPECT_EQ(n, size >= 8 ? 8u : 0u);
        for (size_t i = size; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xEE) << "written past the output";
    }
}

TEST(Base64, AgreesWithOpenssl) {
    std::mt19937 rng(4242);
    for (size_t n = 1; n < 400; n += 1 + n / 16) {
        SCOPED_TRACE(n);
        Bytes b(n);
        for (auto& x : b) x = static_cast<uint8_t>(rng());
        std::vector<char> text(Base64EncodedRoom(n));
        size_t len = Base64EncodePadded(b.data(), n, text.data(), text.size());
        std::vector<unsigned char> ref(Base64EncodedRoom(n));
        int refLen = EVP_EncodeBlock(ref.data(), b.data(), static_cast<int>(n));
        ASSERT_EQ(len, static_cast<size_t>(refLen));
        ASSERT_EQ(std::string(text.data()), std::string(reinterpret_cast<char*>(ref.data())));
        Bytes back(Base64DecodedRoom(len));
        ASSERT_EQ(Base64DecodeStrict(text.data(), len, back.data(), back.size()), n);
        back.resize(n);
        ASSERT_EQ(back, b);
    }
}

TEST(HexEncodeUpper, Table) {
    char out[16];
    Bytes b = Hex("009AFF");
    EXPECT_EQ(HexEncodeUpper(b.data(), 3, out), 6u);
    EXPECT_STREQ(out, "009AFF");
    EXPECT_EQ(HexEncodeUpper(b.data(), 0, out), 0u);
    EXPECT_STREQ(out, "");
    Bytes all(256);
    for (int i = 0; i < 256; ++i) all[i] = static_cast<uint8_t>(i);
    std::vector<char> big(513);
    ASSERT_EQ(HexEncodeUpper(all.data(), 256, big.data()), 512u);
    EXPECT_EQ(std::string(big.data() + 2 * 0xAB, 2), "AB");
    EXPECT_EQ(ToHex(all), std::string(big.data()));
}

}  // namespace
}  // namespace corvane::asn1::test
