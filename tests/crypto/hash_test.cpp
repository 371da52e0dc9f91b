/*
 * Checks the hash interface against published digests, vector files, OpenSSL and the slow
 * reference compression functions. Most known-answer tests go through Digest, which takes a
 * context through init, update, final and free, while others drive those calls directly to control
 * the split points or supply an initial value. A second group works below that interface, on the
 * SM3 and Keccak cores, comparing the faster variants with the reference loops. The last tests pin
 * down reported sizes, signature prefixes and the exact status of refused calls. The tests share
 * no mutable state, so they can run in any order.
 */
#include "crypto/hash.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <fstream>

#include "crypto/keccak.h"
#include "crypto/sm3.h"
#include "vectors.h"

namespace corvane::crypto {
namespace {

using corvane::testing::Hex;
using corvane::testing::ToHex;
using Bytes = std::vector<uint8_t>;

// Runs one whole context life cycle in a single update. The checks are EXPECT rather than ASSERT
// because gtest's ASSERT macros return without a value and so cannot be used in a function that
// returns Bytes. A failed init is recorded and yields an empty vector, which then also fails the
// caller's comparison with a real digest.
Bytes Digest(uint32_t id, const Bytes& msg) {
    HashContext* c = nullptr;
    EXPECT_EQ(HashInit(&c, id), Status::Ok);
    if (!c) return {};
    // An empty message skips the update altogether, so for it the digest must come out of init
    // followed directly by final.
    if (!msg.empty()) {
        EXPECT_EQ(HashUpdate(c, msg.data(), msg.size()), Status::Ok);
    }
    uint32_t size = 0;
    // The output buffer is sized from the context itself, so one helper serves ids with different
    // digest lengths, and final must write no more than this reported size.
    EXPECT_EQ(HashGetSizes(c, nullptr, nullptr, &size), Status::Ok);
    Bytes out(size);
    EXPECT_EQ(HashFinal(c, out.data()), Status::Ok);
    EXPECT_EQ(HashFree(c), Status::Ok);
    return out;
}

// Copies up to, but not including, the terminating zero, so the terminator is not hashed.
Bytes Text(const char* s) { return Bytes(s, s + std::strlen(s)); }

// Values printed in GB/T 32905, FIPS 202 examples and the Keccak team's
// submission.
TEST(Hash, StandardKnownAnswers) {
    struct Case {
        uint32_t id;
        Bytes msg;
        const char* digest;
    };
    Bytes abcd16;
    // Sixteen times four bytes is 64, exactly one SM3 block. The message leaves no room for
    // padding, which therefore has to go into a second block of its own.
    for (int i = 0; i < 16; ++i) abcd16.insert(abcd16.end(), {'a', 'b', 'c', 'd'});
    const Case cases[] = {
        {kHashSm3, Text("abc"), "66c7f0f462eeedd9d1f2d46bdc10e4e24167c4875cf2f7a2297da02b8f4ba8e0"},
        {kHashSm3, abcd16, "debe9ff92275b8a138604889c18e5a4d6fdb70e5387e5765293dcba39c0c5732"},
        {kHashSha3_256, Text("abc"),
         "3a985da74fe225b2045c172d6bd390bd855f086e3e9d525b46bfe24511431532"},
        {kHashSha3_224, Text("abc"), "e642824c3f8cf24ad09234ee7d3c766fc9a3a5168d0c94ad73b46fdf"},
        {kHashSha3_512, Text("abc"),
         "b751850b1a57168a5693cd924b6b096e08f621827444f70d884f5d0240d2712e10e116e9192af3c91a7ec5764"
         "7e3934057340b4cf408d5a56592f8274eec53f0"},
        {kHashKeccak256, Text("abc"),
         "4e03657aea45a94fc7d47ba826c8d667c0d1e6e33a64a036ec44f58fa12d6c45"},
        {kHashKeccak256, Bytes(),
         "c5d2460186f7233c927e7db2dcc703c0e500b653ca82273b7bfad8045d85a470"},
        {kHashSha3_256, Bytes(),
         "a7ffc6f8bf1ed76651c14756a061d662f580ff4de43b49fa82d80a4b80f8434a"},
        {kHashMd5, Text("abc"), "900150983cd24fb0d6963f7d28e17f72"},
        {kHashSha1, Text("abc"), "a9993e364706816aba3e25717850c26c9cd0d89d"},
        {kHashRipemd160, Text("abc"), "8eb208f7e05d987a9b044a8e98c6b087f15a0bfc"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.id) + " " + ToHex(c.msg));
        EXPECT_EQ(ToHex(Digest(c.id, c.msg)), c.digest);
    }
}

// Runs two files in different formats through the same helper. The first also holds negative
// cases, where the listed digest must not match; the second has only positive ones.
TEST(Hash, Sm3FileVectors) {
    std::vector<corvane::testing::Record> recs;
    std::string path = corvane::testing::TestDataPath("hash/cryptopp/sm3.txt");
    CORVANE_REQUIRE_FILE(corvane::testing::ReadCryptopp(path, &recs), path);
    int verified = 0;
    for (const auto& r : recs) {
        Bytes msg = corvane::testing::CryptoppValue(r.at("Message"));
        // Decoding the expected digest and encoding it again puts both sides into ToHex's form, so
        // the spelling of the hex digits in the file does not affect the comparison.
        std::string want = ToHex(corvane::testing::CryptoppValue(r.at("Digest")));
        std::string got = ToHex(Digest(kHashSm3, msg));
        // Comment is optional in a record, and at() throws on a missing key, hence the count()
        // test first.
        SCOPED_TRACE(r.count("Comment") ? r.at("Comment") : "");
        if (r.at("Test") == "Verify") {
            EXPECT_EQ(got, want);
            ++verified;
        } else {
            EXPECT_NE(got, want);
        }
    }
    // Guards against passing on almost no input: if the reader returned few records, the loop
    // above would succeed without having tested much.
    EXPECT_GT(verified, 50);

    std::vector<corvane::testing::Record> more;
    path = corvane::testing::TestDataPath("hash/tongsuo-mini/sm3.txt");
    ASSERT_TRUE(corvane::testing::ReadStanzas(path, &more));
    ASSERT_FALSE(more.empty());
    for (const auto& r : more) {
        SCOPED_TRACE(r.at("Count"));
        EXPECT_EQ(ToHex(Digest(kHashSm3, Hex(r.at("Input")))), ToHex(Hex(r.at("Output"))));
    }
}

// NIST-form KATs: byte-aligned lengths only.
TEST(Hash, Sha3AndKeccakFileVectors) {
    struct File {
        const char* path;
        uint32_t id;
    };
    const File files[] = {
        {"hash/xkcp/ShortMsgKAT_SHA3-224.txt", kHashSha3_224},
        {"hash/xkcp/ShortMsgKAT_SHA3-256.txt", kHashSha3_256},
        {"hash/xkcp/ShortMsgKAT_SHA3-384.txt", kHashSha3_384},
        {"hash/xkcp/ShortMsgKAT_SHA3-512.txt", kHashSha3_512},
        {"hash/nimcrypto/ShortMsgKAT_224.txt", kHashKeccak224},
        {"hash/nimcrypto/ShortMsgKAT_256.txt", kHashKeccak256},
        {"hash/nimcrypto/ShortMsgKAT_384.txt", kHashKeccak384},
        {"hash/nimcrypto/ShortMsgKAT_512.txt", kHashKeccak512},
    };
    for (const File& f : files) {
        std::vector<corvane::testing::Record> recs;
        std::string path = corvane::testing::TestDataPath(f.path);
        CORVANE_REQUIRE_FILE(corvane::testing::ReadStanzas(path, &recs), path);
        int checked = 0;
        for (const auto& r : recs) {
            // Stanzas without a Len field carry no test case and are passed over.
            if (!r.count("Len")) continue;
            unsigned long bits = std::stoul(r.at("Len"));
            // Len counts bits, while the interface takes whole bytes, so a length such as 13
            // cannot be expressed and is skipped.
            if (bits % 8) continue;
            Bytes msg = Hex(r.at("Msg"));
            // Len decides the message length, not the number of hex digits given. With Len = 0 the
            // message is cut to nothing even if Msg holds a placeholder byte; with Len = 16
            // exactly two bytes are hashed.
            msg.resize(bits / 8);
            SCOPED_TRACE(std::string(f.path) + " Len=" + r.at("Len"));
            EXPECT_EQ(ToHex(Digest(f.id, msg)), ToHex(Hex(r.at("MD"))));
            ++checked;
        }
        // Byte-aligned lengths from 0 to 2040 bits in steps of 8 make 256 cases. An exact count
        // means a truncated file or a reader that drops stanzas fails here.
        EXPECT_EQ(checked, 256) << f.path;
    }
    std::vector<corvane::testing::Record> recs;
    std::string path = corvane::testing::TestDataPath("hash/cryptopp/keccak.txt");
    ASSERT_TRUE(corvane::testing::ReadCryptopp(path, &recs));
    int checked = 0;
    for (const auto& r : recs) {
        const std::string& name = r.at("Name");
        // Names other than the first three fall through to Keccak-512, so a new variant added to
        // the file would be hashed with that id and fail on its digest.
        uint32_t id = name == "Keccak-224"   ? kHashKeccak224
                      : name == "Keccak-256" ? kHashKeccak256
                      : name == "Keccak-384" ? kHashKeccak384
                                             : kHashKeccak512;
        Bytes msg = corvane::testing::CryptoppValue(r.at("Message"));
        SCOPED_TRACE(name + " " + std::to_string(msg.size()));
        EXPECT_EQ(ToHex(Digest(id, msg)), ToHex(corvane::testing::CryptoppValue(r.at("Digest"))));
        ++checked;
    }
    EXPECT_EQ(checked, 283);
}

// HMAC (RFC 2104) over the streaming interface: many message and key
// lengths through SM3.
Bytes HmacSm3(Bytes key, const Bytes& msg) {
    // Only keys longer than the 64-byte block are hashed first. A 65-byte key becomes its 32-byte
    // digest followed by 32 zero bytes, a 64-byte key is used unchanged, and a 10-byte key just
    // gains 54 zeros. Hashing must come before the resize, which would otherwise cut the long key.
    if (key.size() > 64) key = Digest(kHashSm3, key);
    key.resize(64, 0);
    // Both pads start from the same prepared key, so the copies are made before either is XORed.
    Bytes inner(key), outer(key);
    for (auto& b : inner) b ^= 0x36;
    for (auto& b : outer) b ^= 0x5c;
    inner.insert(inner.end(), msg.begin(), msg.end());
    Bytes ih = Digest(kHashSm3, inner);
    outer.insert(outer.end(), ih.begin(), ih.end());
    return Digest(kHashSm3, outer);
}

TEST(Hash, Sm3UnderHmacVectors) {
    std::ifstream in(corvane::testing::TestDataPath("wycheproof/hmac_sm3_test.json"));
    if (!in) GTEST_SKIP() << "test vectors not found: wycheproof/hmac_sm3_test.json";
    nlohmann::json doc = nlohmann::json::parse(in);
    int checked = 0;
    for (const auto& group : doc["testGroups"]) {
        // tagSize is in bits: 128 means that the first 16 bytes of the computed tag are compared.
        const size_t tagBytes = group["tagSize"].get<size_t>() / 8;
        for (const auto& t : group["tests"]) {
            Bytes tag = HmacSm3(Hex(t["key"].get<std::string>()), Hex(t["msg"].get<std::string>()));
            tag.resize(tagBytes);
            const bool same = ToHex(tag) == t["tag"].get<std::string>();
            // Vectors not marked valid are tested too: for them the computed tag has to differ
            // from the listed one, so the match must agree with the result field in both
            // directions.
            EXPECT_EQ(same, t["result"].get<std::string>() == "valid")
                << "tcId " << t["tcId"].get<int>();
            ++checked;
        }
    }
    EXPECT_GT(checked, 150);
}

// Each pair shares the permutation and the rate and differs only in the padding bits added after
// the message. Equal digests would mean that one id had been wired to the other's padding.
TEST(Hash, Sha3AndKeccakDifferOnSameInput) {
    const std::pair<uint32_t, uint32_t> pairs[] = {{kHashSha3_224, kHashKeccak224},
                                                   {kHashSha3_256, kHashKeccak256},
                                                   {kHashSha3_384, kHashKeccak384},
                                                   {kHashSha3_512, kHashKeccak512}};
    for (auto [sha3, keccak] : pairs)
        EXPECT_NE(Digest(sha3, Text("abc")), Digest(keccak, Text("abc")));
}

// Maps an id to OpenSSL's implementation, or to null where this table has none, as for RIPEMD-160
// and the Keccak ids. EvpDigest uses the result without checking it, so pass only ids that have a
// case here.
const EVP_MD* Evp(uint32_t id) {
    switch (id) {
        case kHashMd5:
            return EVP_md5();
        case kHashSha1:
            return EVP_sha1();
        case kHashSha256:
            return EVP_sha256();
        case kHashSha384:
            return EVP_sha384();
        case kHashSha512:
            return EVP_sha512();
        case kHashSm3:
            return EVP_sm3();
        case kHashSha3_224:
            return EVP_sha3_224();
        case kHashSha3_256:
            return EVP_sha3_256();
        case kHashSha3_384:
            return EVP_sha3_384();
        case kHashSha3_512:
            return EVP_sha3_512();
        default:
            return nullptr;
    }
}

// Gives the independent answer in one call. md must not be null, since its size is read before
// anything is hashed.
Bytes EvpDigest(const EVP_MD* md, const Bytes& msg) {
    Bytes out(EVP_MD_get_size(md));
    unsigned int n = 0;
    EXPECT_EQ(EVP_Digest(msg.data(), msg.size(), out.data(), &n, md, nullptr), 1);
    return out;
}

// Each id listed here needs a case in Evp; adding one without it would hand a null digest to
// EvpDigest.
constexpr uint32_t kCompared[] = {kHashMd5,      kHashSha1,    kHashSha256,   kHashSha384,
                                  kHashSha512,   kHashSm3,     kHashSha3_224, kHashSha3_256,
                                  kHashSha3_384, kHashSha3_512};

// Random messages fed in three pieces at random split points.
TEST(Hash, MatchesOpenSslOnRandomSplits) {
    // The seed is fixed, so a failure recurs with the same messages and splits on the next run.
    std::mt19937 rng(20261222);
    for (uint32_t id : kCompared) {
        for (int round = 0; round < 60; ++round) {
            Bytes msg(rng() % 700);
            for (auto& b : msg) b = uint8_t(rng());
            // The split points satisfy 0 <= a <= b <= size. For 100 bytes with a = 30, b lies in
            // 30..100 and the pieces are 30, b - 30 and 100 - b bytes long. Any piece may be
            // empty, so zero-length updates have to succeed, even for an empty message whose
            // data() may be null.
            size_t a = msg.empty() ? 0 : rng() % (msg.size() + 1);
            size_t b = a + (msg.size() == a ? 0 : rng() % (msg.size() - a + 1));
            HashContextPtr c;
            HashContext* raw = nullptr;
            ASSERT_EQ(HashInit(&raw, id), Status::Ok);
            // The smart pointer takes over the context here, which is why this test has no
            // HashFree call, unlike those that keep a raw pointer.
            c.reset(raw);
            ASSERT_EQ(HashUpdate(c.get(), msg.data(), a), Status::Ok);
            ASSERT_EQ(HashUpdate(c.get(), msg.data() + a, b - a), Status::Ok);
            ASSERT_EQ(HashUpdate(c.get(), msg.data() + b, msg.size() - b), Status::Ok);
            // The buffer fits the longest digest and is cut to the real length only after final
            // has written to it.
            Bytes got(kHashMaxDigest);
            ASSERT_EQ(HashFinal(c.get(), got.data()), Status::Ok);
            Bytes want = EvpDigest(Evp(id), msg);
            got.resize(want.size());
            ASSERT_EQ(ToHex(got), ToHex(want))
                << id << " len " << msg.size() << " split " << a << "," << b;
        }
    }
}

TEST(Hash, StreamingPiecesEqualOneShot) {
    Bytes msg(1000);
    // The multiplier is odd, so the pattern takes 256 bytes to repeat and neighbouring 64-byte
    // blocks differ. A block that was dropped or processed twice would change the digest.
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i * 131 + 7);
    const uint32_t ids[] = {kHashMd5,       kHashSha1,      kHashSha256,    kHashSha384,
                            kHashSha512,    kHashSm3,       kHashRipemd160, kHashSha3_224,
                            kHashSha3_256,  kHashSha3_384,  kHashSha3_512,  kHashKeccak224,
                            kHashKeccak256, kHashKeccak384, kHashKeccak512};
    for (uint32_t id : ids) {
        uint8_t once[kHashMaxDigest];
        // HashDigest returns the digest length, with 0 meaning failure, so len serves both as the
        // success check and as the number of bytes to compare.
        uint8_t len = HashDigest(id, msg.data(), msg.size(), once);
        ASSERT_NE(len, 0);
        // The sizes sit around the 64-byte block. Pieces of 64 stay aligned with it, while 63 and
        // 65 shift the boundary by one byte at each call, so the buffer is filled, completed and
        // carried over at many offsets. The last piece is shorter: 1000 bytes in steps of 63 leave
        // 55.
        for (size_t piece : {1, 63, 64, 65}) {
            HashContext* c = nullptr;
            ASSERT_EQ(HashInit(&c, id), Status::Ok);
            for (size_t off = 0; off < msg.size(); off += piece)
                ASSERT_EQ(HashUpdate(c, msg.data() + off, std::min(piece, msg.size() - off)),
                          Status::Ok);
            uint8_t streamed[kHashMaxDigest];
            ASSERT_EQ(HashFinal(c, streamed), Status::Ok);
            ASSERT_EQ(HashFree(c), Status::Ok);
            EXPECT_EQ(ToHex(streamed, len), ToHex(once, len)) << id << " piece " << piece;
        }
    }
}

// The standard chaining value given explicitly equals no initial value: the
// byte and word order of each form is right.
TEST(Hash, StandardInitialValueGivenExplicitly) {
    struct Case {
        uint32_t id;
        const char* iv;
    };
    // MD5 and RIPEMD-160 take their words low byte first, so the word 0x67452301 appears as
    // 01234567; the SHA and SM3 rows are high byte first. SHA-384 needs the full 64-byte state,
    // not 48 bytes, although its digest is shorter.
    const Case cases[] = {
        {kHashMd5, "0123456789abcdeffedcba9876543210"},
        {kHashSha1, "67452301efcdab8998badcfe10325476c3d2e1f0"},
        {kHashRipemd160, "0123456789abcdeffedcba9876543210f0e1d2c3"},
        {kHashSha256, "6a09e667bb67ae853c6ef372a54ff53a510e527f9b05688c1f83d9ab5be0cd19"},
        {kHashSm3, "7380166f4914b2b9172442d7da8a0600a96f30bc163138aae38dee4db0fb0e4e"},
        {kHashSha384,
         "cbbb9d5dc1059ed8629a292a367cd5079159015a3070dd17152fecd8f70e5939"
         "67332667ffc00b318eb44a8768581511db0c2e0d64f98fa747b5481dbefa4fa4"},
        {kHashSha512,
         "6a09e667f3bcc908bb67ae8584caa73b3c6ef372fe94f82ba54ff53a5f1d36f1"
         "510e527fade682d19b05688c2b3e6c1f1f83d9abfb41bd6b5be0cd19137e2179"},
        {kHashSha3_256, nullptr},
    };
    const Bytes msg = Text("the quick brown fox, twice: the quick brown fox");
    for (const Case& c : cases) {
        // A null entry stands for the sponge, whose normal starting state is 200 zero bytes.
        Bytes iv = c.iv ? Hex(c.iv) : Bytes(200, 0);
        HashContext* ctx = nullptr;
        ASSERT_EQ(HashInit(&ctx, iv.data(), iv.size(), c.id), Status::Ok) << c.id;
        ASSERT_EQ(HashUpdate(ctx, msg.data(), msg.size()), Status::Ok);
        uint8_t out[kHashMaxDigest];
        ASSERT_EQ(HashFinal(ctx, out), Status::Ok);
        ASSERT_EQ(HashFree(ctx), Status::Ok);
        uint8_t want[kHashMaxDigest];
        uint8_t len = HashDigest(c.id, msg.data(), msg.size(), want);
        EXPECT_EQ(ToHex(out, len), ToHex(want, len)) << c.id;
    }
}

// Continuing a sponge from its state after the first block gives the digest
// of the whole message.
TEST(Hash, InitialValueContinuesSpongeFromMidState) {
    std::mt19937 rng(7);
    const std::pair<uint32_t, const EVP_MD*> ids[] = {{kHashSha3_256, EVP_sha3_256()},
                                                      {kHashSha3_512, EVP_sha3_512()}};
    for (auto [id, md] : ids) {
        uint32_t rate = 0;
        ASSERT_EQ(HashGetSizesById(id, &rate, nullptr, nullptr), Status::Ok);
        // Two full blocks and 17 bytes more. For SHA3-256, with a rate of 136, that is 289 bytes,
        // of which 153 go through the resumed context.
        Bytes msg(rate * 2 + 17);
        for (auto& b : msg) b = uint8_t(rng());
        uint64_t lanes[25] = {0};
        // Absorbs the first block by hand, low byte first within each 64-bit lane: byte 10 goes
        // into lane 1, shifted left by 16 bits. The state must be written out below in the same
        // order.
        for (uint32_t i = 0; i < rate; ++i) lanes[i / 8] ^= uint64_t(msg[i]) << (8 * (i % 8));
        KeccakF1600Reference(lanes);
        uint8_t state[200];
        for (int i = 0; i < 200; ++i) state[i] = uint8_t(lanes[i / 8] >> (8 * (i % 8)));
        HashContext* c = nullptr;
        ASSERT_EQ(HashInit(&c, state, sizeof state, id), Status::Ok);
        ASSERT_EQ(HashUpdate(c, msg.data() + rate, msg.size() - rate), Status::Ok);
        uint8_t out[kHashMaxDigest];
        ASSERT_EQ(HashFinal(c, out), Status::Ok);
        ASSERT_EQ(HashFree(c), Status::Ok);
        Bytes want = EvpDigest(md, msg);
        EXPECT_EQ(ToHex(out, want.size()), ToHex(want));
    }
}

// SM3 from the chaining value after one block: the padding then counts only
// what was fed after the initial value.
TEST(Hash, InitialValueContinuesSm3FromMidState) {
    Bytes msg(64 + 40);
    for (size_t i = 0; i < msg.size(); ++i) msg[i] = uint8_t(i ^ 0x5a);
    uint32_t v[8] = {0x7380166f, 0x4914b2b9, 0x172442d7, 0xda8a0600,
                     0xa96f30bc, 0x163138aa, 0xe38dee4d, 0xb0fb0e4e};
    Sm3CompressReference(v, msg.data(), 1);
    uint8_t iv[32];
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) iv[4 * i + b] = uint8_t(v[i] >> (24 - 8 * b));
    // Expected: the remaining 40 bytes, padded by hand with length 320 bits.
    uint8_t last[64] = {0};
    std::memcpy(last, msg.data() + 64, 40);
    last[40] = 0x80;
    // The length field is 64 bits, high byte first, in bytes 56 to 63. 320 is 0x0140, so only the
    // last two bytes are set, to 0x01 and 0x40. Counting the first block as well would give 832
    // and another digest.
    last[62] = 320 >> 8;
    last[63] = 320 & 0xff;
    Sm3CompressReference(v, last, 1);
    uint8_t want[32];
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) want[4 * i + b] = uint8_t(v[i] >> (24 - 8 * b));

    HashContext* c = nullptr;
    ASSERT_EQ(HashInit(&c, iv, sizeof iv, kHashSm3), Status::Ok);
    ASSERT_EQ(HashUpdate(c, msg.data() + 64, 40), Status::Ok);
    uint8_t out[32];
    ASSERT_EQ(HashFinal(c, out), Status::Ok);
    ASSERT_EQ(HashFree(c), Status::Ok);
    EXPECT_EQ(ToHex(out, 32), ToHex(want, 32));
}

// A message of 4 GiB and more: the padding's length uses all 64 bits.
TEST(Hash, Sm3LengthCountBeyond4GiB) {
    Sm3State s;
    Sm3Init(&s);
    // 2^26 blocks of 64 bytes are 2^32 bytes. Setting the counter directly reaches that range
    // without hashing the data, and the chaining value stays the one from Sm3Init, which is what v
    // captures below.
    s.blocks = uint64_t(1) << 26;  // as if 4 GiB had been compressed
    uint32_t v[8];
    std::memcpy(v, s.v, sizeof v);
    uint8_t one = 'x';
    Sm3Update(&s, &one, 1);
    uint8_t out[32];
    Sm3Final(&s, out);
    // (2^32 + 1) * 8 is 0x800000008, so bytes 59 and 63 of the last block both become 8. A bit
    // count kept in 32 bits would lose the first of them and fail the comparison.
    uint64_t bits = ((uint64_t(1) << 32) + 1) * 8;
    uint8_t last[64] = {0};
    last[0] = 'x';
    last[1] = 0x80;
    for (int i = 0; i < 8; ++i) last[56 + i] = uint8_t(bits >> (56 - 8 * i));
    Sm3CompressReference(v, last, 1);
    uint8_t want[32];
    for (int i = 0; i < 8; ++i)
        for (int b = 0; b < 4; ++b) want[4 * i + b] = uint8_t(v[i] >> (24 - 8 * b));
    EXPECT_EQ(ToHex(out, 32), ToHex(want, 32));
}

// Feeds the same random input to the reference loop, to each core this machine can run, and to the
// default entry point. Cores that are unavailable are skipped, so a pass covers only those present
// here.
TEST(Hash, FastCoresMatchReferenceLoops) {
    std::mt19937_64 rng(99);
    for (int round = 0; round < 200; ++round) {
        uint8_t block[64 * 5];
        for (auto& b : block) b = uint8_t(rng());
        // Cycles through 1 to 5 blocks, giving odd and even counts as well as a single block, so a
        // core that handles several blocks per step also has leftovers to deal with.
        const size_t nblocks = 1 + round % 5;
        uint32_t start[8], want[8];
        for (int i = 0; i < 8; ++i) start[i] = want[i] = uint32_t(rng());
        Sm3CompressReference(want, block, nblocks);
        for (Sm3Core core : {Sm3Core::Unrolled, Sm3Core::Avx2}) {
            if (!Sm3CoreAvailable(core)) continue;
            uint32_t a[8];
            std::memcpy(a, start, sizeof a);
            Sm3CompressOn(core, a, block, nblocks);
            ASSERT_EQ(0, std::memcmp(a, want, sizeof a)) << int(core);
        }
        uint32_t b[8];
        std::memcpy(b, start, sizeof b);
        Sm3Compress(b, block, nblocks);
        ASSERT_EQ(0, std::memcmp(b, want, sizeof b));
        uint64_t x[25], y[25], z[25];
        // y becomes the reference result, x is scratch for each core, and z keeps the untouched
        // input. x is reloaded from z before each core, so z may be permuted only after that loop.
        for (int i = 0; i < 25; ++i) x[i] = y[i] = z[i] = rng();
        KeccakF1600Reference(y);
        for (KeccakCore core : {KeccakCore::Complemented, KeccakCore::Bmi}) {
            if (!KeccakCoreAvailable(core)) continue;
            std::memcpy(x, z, sizeof x);
            KeccakF1600On(core, x);
            ASSERT_EQ(0, std::memcmp(x, y, sizeof x)) << int(core);
        }
        KeccakF1600(z);
        ASSERT_EQ(0, std::memcmp(z, y, sizeof z));
    }
}

TEST(Hash, Sizes) {
    struct Case {
        uint32_t id, block, state, digest;
    };
    const Case cases[] = {
        {kHashMd5, 64, 16, 16},        {kHashSha1, 64, 20, 20},       {kHashSha256, 64, 32, 32},
        {kHashSha384, 128, 64, 48},    {kHashSha512, 128, 64, 64},    {kHashSm3, 64, 32, 32},
        {kHashMd5Sha1, 64, 36, 36},    {kHashRipemd160, 64, 20, 20},  {kHashSha3_224, 144, 200, 28},
        {kHashSha3_384, 104, 200, 48}, {kHashKeccak512, 72, 200, 64}, {kHashNone, 64, 0, 0},
    };
    for (const Case& c : cases) {
        // The outputs start at 1, a value no row expects, so a size that the call failed to write
        // is noticed, including the zeros due for kHashNone.
        uint32_t b = 1, s = 1, d = 1;
        ASSERT_EQ(HashGetSizesById(c.id, &b, &s, &d), Status::Ok) << c.id;
        EXPECT_EQ(b, c.block) << c.id;
        EXPECT_EQ(s, c.state) << c.id;
        EXPECT_EQ(d, c.digest) << c.id;
    }
    EXPECT_EQ(HashGetSizesById(0x80000011, nullptr, nullptr, nullptr), Status::InvalidArgument);
    // Each output pointer may be null, even all three at once; the call then only tells whether
    // the id is known.
    EXPECT_EQ(HashGetSizesById(kHashSm3, nullptr, nullptr, nullptr), Status::Ok);
}

TEST(Hash, DigestInfoPrefixes) {
    struct Case {
        uint32_t id;
        const char* prefix;
    };
    const Case cases[] = {
        {kHashMd5, "3020300c06082a864886f70d020505000410"},
        {kHashSha1, "3021300906052b0e03021a05000414"},
        {kHashSha256, "3031300d060960864801650304020105000420"},
        {kHashSha384, "3041300d060960864801650304020205000430"},
        {kHashSha512, "3051300d060960864801650304020305000440"},
        {kHashSm3, "3030300c06082a811ccf5501831105000420"},
        {kHashSha3_224, "302d300d06096086480165030402070500041c"},
        {kHashSha3_256, "3031300d060960864801650304020805000420"},
        {kHashSha3_384, "3041300d060960864801650304020905000430"},
        {kHashSha3_512, "3051300d060960864801650304020a05000440"},
        {kHashMd5Sha1, ""},
        {kHashRipemd160, ""},
        {kHashKeccak224, ""},
        {kHashKeccak512, ""},
        {kHashNone, ""},
        {0x12345678, ""},
    };
    // An id without a prefix, even an unknown one, gives length 0 rather than an error status.
    // Passing null returns the same length without writing, so a caller can ask for the size
    // first.
    for (const Case& c : cases) {
        uint8_t buf[kHashMaxDigestInfoPrefix] = {0};
        uint32_t n = HashGetDigestInfoPrefix(c.id, buf);
        EXPECT_EQ(ToHex(buf, n), c.prefix) << c.id;
        EXPECT_EQ(HashGetDigestInfoPrefix(c.id, nullptr), n);
    }
    EXPECT_EQ(HashGetDigestInfoPrefix(kHashSm3, nullptr), 18u);
}

TEST(Hash, Refusals) {
    uint8_t data[4] = {1, 2, 3, 4}, out[kHashMaxDigest];
    // A non-null marker that is only compared, not dereferenced. Finding it still in c after a
    // refused init proves that the out-parameter was not touched, which a null start could not
    // distinguish from being cleared.
    HashContext* keep = reinterpret_cast<HashContext*>(&data);
    HashContext* c = keep;
    // MD5+SHA-1 takes no initial value and leaves the out-parameter alone.
    uint8_t iv[36] = {0};
    EXPECT_EQ(HashInit(&c, iv, sizeof iv, kHashMd5Sha1), Status::InvalidArgument);
    EXPECT_EQ(c, keep);
    EXPECT_EQ(HashInit(&c, 0x80000000), Status::InvalidArgument);
    EXPECT_EQ(c, keep);
    EXPECT_EQ(HashInit(nullptr, kHashSm3), Status::InvalidArgument);
    // SM3's state is 32 bytes, so an initial value one byte short is refused instead of being
    // padded.
    EXPECT_EQ(HashInit(&c, iv, 31, kHashSm3), Status::InvalidArgument);  // wrong form
    EXPECT_EQ(c, keep);
    // MD5+SHA-1 and the placeholder: sizes only.
    for (uint32_t id : {kHashMd5Sha1, kHashNone}) {
        // These ids can be opened and freed but not used to hash: a zero-length update passes, one
        // byte is refused, and final fails. Freeing still succeeds after those failures, so the
        // context remains the caller's to release.
        ASSERT_EQ(HashInit(&c, id), Status::Ok);
        EXPECT_EQ(HashUpdate(c, data, 0), Status::Ok);
        EXPECT_EQ(HashUpdate(c, data, 1), Status::InvalidArgument);
        EXPECT_EQ(HashFinal(c, out), Status::InvalidArgument);
        EXPECT_EQ(HashFree(c), Status::Ok);
        EXPECT_EQ(HashDigest(id, data, 4, out), 0);
    }
    ASSERT_EQ(HashInit(&c, iv, 7, kHashNone), Status::Ok);  // accepted, ignored
    EXPECT_EQ(HashFree(c), Status::Ok);
    EXPECT_EQ(HashUpdate(nullptr, data, 1), Status::InvalidArgument);
    EXPECT_EQ(HashFinal(nullptr, out), Status::InvalidArgument);
    EXPECT_EQ(HashFree(nullptr), Status::InvalidArgument);
    EXPECT_EQ(HashGetSizes(nullptr, nullptr, nullptr, nullptr), Status::InvalidArgument);
    // One-shot of nothing fails; the streaming form gives the empty digest.
    EXPECT_EQ(HashDigest(kHashSm3, data, 0, out), 0);
    EXPECT_EQ(HashDigest(kHashSm3, nullptr, 4, out), 0);
    EXPECT_EQ(HashDigest(kHashSm3, data, 4, nullptr), 0);
    // The same four bytes with valid arguments return 48, the SHA3-384 digest size, showing that
    // the zeros above come from the bad arguments.
    EXPECT_EQ(HashDigest(kHashSha3_384, data, 4, out), 48);
    EXPECT_EQ(ToHex(Digest(kHashSm3, Bytes())),
              "1ab21d8355cfa17f8e61194831e81a8f22bec8c728fefb747ed035eb5082aa2b");
}

}  // namespace
}  // namespace corvane::crypto
