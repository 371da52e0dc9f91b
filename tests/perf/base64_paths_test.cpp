// The fast Base64 decoders (vector blocks, then groups of four) against the
// plain character loop, on random text good and bad, and the fast encoders
// (vector blocks, then groups of three) against the plain encoding loop,
// into buffers of exact size (so ASan sees any write past them).
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "asn1/base64.h"

namespace corvane::asn1 {
namespace {

using Decoder = size_t (*)(const char*, size_t, uint8_t*, size_t);

struct Outcome {
    size_t result;
    std::vector<uint8_t> bytes;
};

Outcome Decode(Decoder d, const std::string& text, size_t outSize) {
    std::vector<uint8_t> out(outSize);
    // An empty buffer still needs an address the decoder may be handed.
    uint8_t none = 0;
    uint8_t* p = outSize ? out.data() : &none;
    const size_t r = d(text.data(), text.size(), p, outSize);
    out.resize(r <= outSize ? r : 0);
    return {r, out};
}

std::string Encode(const std::vector<uint8_t>& bytes) {
    std::string text(Base64EncodedRoom(bytes.size()), '\0');
    text.resize(Base64EncodePadded(bytes.data(), bytes.size(), text.data(), text.size()));
    return text;
}

// Damage of the kinds the decoder must catch, anywhere in the text.
void Damage(std::string* text, std::mt19937* rng) {
    static const char kBad[] = {'=', '\n', '\r', ' ', '\t',   '\0',   '-',    '_', '.',
                                '@', '[',  '`',  '{', '\x7f', '\x80', '\xff', ':', '*'};
    switch ((*rng)() % 4) {
        case 0:
            (*text)[(*rng)() % text->size()] = kBad[(*rng)() % sizeof kBad];
            break;
        case 1:
            (*text)[(*rng)() % text->size()] = static_cast<char>((*rng)());
            break;
        case 2:
            text->insert(text->begin() + static_cast<std::ptrdiff_t>((*rng)() % text->size()), '=');
            break;
        default:
            text->resize((*rng)() % text->size());
            break;
    }
}

TEST(Base64Paths, AgreeWithPlainLoop) {
    std::mt19937 rng(4648);
    size_t accepted = 0, refused = 0;
    for (int round = 0; round < 4000; ++round) {
        std::vector<uint8_t> bytes(rng() % 300);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        std::string text = Encode(bytes);
        if (text.empty()) continue;
        if (round % 2) Damage(&text, &rng);
        if (round % 7 == 0) text += "==";
        const size_t room = Base64DecodedRoom(text.size());
        // Exact room, a little less, and much less than the text needs.
        for (size_t outSize : {room, room > 3 ? room - 3 : 0, room / 2, bytes.size()}) {
            SCOPED_TRACE(testing::Message()
                         << "round " << round << " size " << outSize << " " << text);
            const Outcome want = Decode(Base64DecodeStrictPlain, text, outSize);
            for (Decoder d : {Base64DecodeStrict, Base64DecodeStrictScalar}) {
                const Outcome got = Decode(d, text, outSize);
                ASSERT_EQ(got.result, want.result);
                ASSERT_EQ(got.bytes, want.bytes);
            }
            (want.result ? accepted : refused)++;
        }
        if (round % 2 == 0 && round % 7 != 0) {
            const Outcome whole = Decode(Base64DecodeStrict, text, room);
            ASSERT_EQ(whole.bytes, bytes);
        }
    }
    // Both kinds of input were met, in numbers.
    EXPECT_GT(accepted, 3000u);
    EXPECT_GT(refused, 3000u);
}

// Each character value at each place of a long block: only the alphabet
// decodes, and to the value the plain loop gives.
TEST(Base64Paths, EveryByteInEveryPlace) {
    const std::string base(64, 'A');
    for (int c = 0; c < 256; ++c) {
        for (size_t at : {0u, 1u, 5u, 31u, 32u, 47u, 63u}) {
            std::string text = base;
            text[at] = static_cast<char>(c);
            SCOPED_TRACE(testing::Message() << "byte " << c << " at " << at);
            const Outcome want = Decode(Base64DecodeStrictPlain, text, 48);
            EXPECT_EQ(Decode(Base64DecodeStrict, text, 48).result, want.result);
            EXPECT_EQ(Decode(Base64DecodeStrict, text, 48).bytes, want.bytes);
            EXPECT_EQ(Decode(Base64DecodeStrictScalar, text, 48).bytes, want.bytes);
        }
    }
}

TEST(Base64Paths, PlainLoopKnownAnswers) {
    struct Case {
        const char* text;
        std::vector<uint8_t> bytes;  // empty: refused
    };
    const Case cases[] = {
        {"QQ==", {0x41}},
        {"QUI=", {0x41, 0x42}},
        {"QUJD", {0x41, 0x42, 0x43}},
        {"+/+/", {0xFB, 0xFF, 0xBF}},
        {"QQ", {}},
        {"QQ=", {}},
        {"QUFB====", {}},
        {"QQ==QQ==", {}},
        {"QUJ", {}},
        {"Q", {}},
        {"QUJD\n", {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        const Outcome got = Decode(Base64DecodeStrictPlain, c.text, 16);
        EXPECT_EQ(got.result, c.bytes.size());
        EXPECT_EQ(got.bytes, c.bytes);
    }
}

using Encoder = size_t (*)(const uint8_t*, size_t, bool, char*, size_t);

size_t EncodeFastest(const uint8_t* bytes, size_t n, bool padding, char* out, size_t capacity) {
    return padding ? Base64EncodePadded(bytes, n, out, capacity)
                   : Base64Encode(bytes, n, padding, out, capacity, nullptr);
}

// The text an encoder writes into exactly the room it asks for; "!" for a
// result that differs from the text's length.
std::string EncodeWith(Encoder e, const std::vector<uint8_t>& bytes, bool padding) {
    std::vector<char> out(Base64EncodedRoom(bytes.size()), '#');
    const size_t r = e(bytes.data(), bytes.size(), padding, out.data(), out.size());
    std::string text(out.data());
    return r == text.size() ? text : "!";
}

// Every length up to a few vector blocks and past them, and two long ones,
// both with and without padding.
TEST(Base64Paths, EncodersAgreeWithPlainLoop) {
    std::mt19937 rng(4648);
    std::vector<size_t> sizes;
    for (size_t n = 1; n <= 200; ++n) sizes.push_back(n);
    sizes.push_back(1024);
    sizes.push_back(65536 + 7);
    for (size_t n : sizes) {
        std::vector<uint8_t> bytes(n);
        for (auto& b : bytes) b = static_cast<uint8_t>(rng());
        for (bool padding : {true, false}) {
            SCOPED_TRACE(testing::Message() << "length " << n << " padding " << padding);
            const std::string want = EncodeWith(Base64EncodePlain, bytes, padding);
            ASSERT_EQ(want.size(), padding ? 4 * ((n + 2) / 3) : (4 * n + 2) / 3);
            ASSERT_EQ(EncodeWith(EncodeFastest, bytes, padding), want);
            ASSERT_EQ(EncodeWith(Base64EncodeScalar, bytes, padding), want);
        }
    }
}

// Each byte value at each place of a long block, so every six-bit value
// meets every character position of the vector path.
TEST(Base64Paths, EncodersOnEveryByteInEveryPlace) {
    for (int v = 0; v < 256; ++v) {
        for (size_t at = 0; at < 48; at += 5) {
            std::vector<uint8_t> bytes(48, 0x5a);
            bytes[at] = static_cast<uint8_t>(v);
            bytes[(at + 1) % 48] = static_cast<uint8_t>(~v);
            SCOPED_TRACE(testing::Message() << "byte " << v << " at " << at);
            EXPECT_EQ(EncodeWith(EncodeFastest, bytes, true),
                      EncodeWith(Base64EncodePlain, bytes, true));
        }
    }
}

TEST(Base64Paths, PlainEncoderKnownAnswers) {
    // RFC 4648, section 10, and the same without padding.
    const char* const kAnswers[][3] = {
        {"f", "Zg==", "Zg"},
        {"fo", "Zm8=", "Zm8"},
        {"foo", "Zm9v", "Zm9v"},
        {"foob", "Zm9vYg==", "Zm9vYg"},
        {"fooba", "Zm9vYmE=", "Zm9vYmE"},
        {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
        {"\xfb\xff\xbf", "+/+/", "+/+/"},
    };
    for (const auto& a : kAnswers) {
        const std::vector<uint8_t> bytes(a[0], a[0] + std::strlen(a[0]));
        EXPECT_EQ(EncodeWith(Base64EncodePlain, bytes, true), a[1]);
        EXPECT_EQ(EncodeWith(Base64EncodePlain, bytes, false), a[2]);
    }
}

}  // namespace
}  // namespace corvane::asn1
