/*
 * Checks CipherRun and the block functions beneath it against recorded vector files, slower
 * reference routines, OpenSSL, and their own inverses. Vector tests parse a file into keys and
 * texts and hand them to CheckVector, which calls Crypt in both directions; Crypt expects success
 * and an output as long as the input. Tests of the block functions skip that path and compare an
 * expected buffer, built block by block, with a run over many blocks at once. Random inputs come
 * from generators with constant seeds, so a failing case repeats on the next run. Where a test
 * also works in place, the separate-buffer run comes first, because the in-place run destroys the
 * input.
 */
#include "crypto/cipher.h"

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include "crypto/des.h"
#include "crypto/sm4.h"
#include "vectors.h"

namespace corvane::crypto {
namespace {

using corvane::testing::Hex;
using corvane::testing::Record;
using corvane::testing::ToHex;
using Bytes = std::vector<uint8_t>;

// Wraps CipherRun for cases that must succeed. The checks here are EXPECT, since gtest's ASSERT
// macros return without a value and can't be used in a function that returns Bytes. After a
// failure the full-size buffer still goes back to the caller. A null iv pointer is passed on as a
// null IV.
Bytes Crypt(uint32_t id, uint32_t mode, uint32_t dir, const Bytes& key, const Bytes* iv,
            const Bytes& in) {
    Bytes out(in.size());
    // The length argument works both ways: it carries the capacity of out into the call and the
    // number of bytes produced back out. No padding is added, so the input's size is enough room.
    uint32_t n = uint32_t(out.size());
    Status s = CipherRun(id, mode, dir, key.data(), iv ? iv->data() : nullptr, in.data(),
                         uint32_t(in.size()), out.data(), &n);
    EXPECT_EQ(s, Status::Ok) << id;
    EXPECT_EQ(n, in.size());
    return out;
}

// Checks one vector both ways.
void CheckVector(uint32_t id, uint32_t mode, const Bytes& key, const Bytes& iv, const Bytes& pt,
                 const Bytes& ct, const std::string& name) {
    SCOPED_TRACE(name);
    // ECB gets a null IV whatever the caller gave, so callers may pass an empty or made-up iv for
    // ECB vectors.
    const Bytes* ivp = mode == kCipherModeCbc ? &iv : nullptr;
    // Both sides are compared as hex so that a mismatch prints readable text. Decryption starts
    // from the recorded ciphertext, not from the result of the first call, so an encryption error
    // can't hide or cause a decryption error.
    EXPECT_EQ(ToHex(Crypt(id, mode, kCipherEncrypt, key, ivp, pt)), ToHex(ct));
    EXPECT_EQ(ToHex(Crypt(id, mode, kCipherDecrypt, key, ivp, ct)), ToHex(pt));
}

TEST(Cipher, DesFileVectors) {
    std::vector<std::string> lines;
    std::string path = corvane::testing::TestDataPath("cipher/cryptopp/descert.dat");
    CORVANE_REQUIRE_FILE(corvane::testing::ReadLines(path, &lines), path);
    int n = 0;
    for (const std::string& line : lines) {
        std::istringstream in(line);
        std::string k, p, c;
        // Lines with fewer than three fields, such as blank ones, are passed over rather than
        // failing the test.
        if (!(in >> k >> p >> c)) continue;
        CheckVector(kCipherDes, kCipherModeEcb, Hex(k), {}, Hex(p), Hex(c), line);
        ++n;
    }
    // The exact count guards the skipping above: a file that parsed into nothing would otherwise
    // pass without checking a single vector.
    EXPECT_EQ(n, 171);

    std::vector<Record> evp;
    ASSERT_TRUE(corvane::testing::ReadStanzas(
        corvane::testing::TestDataPath("cipher/tongsuo/evpciph_des.txt"), &evp));
    ASSERT_TRUE(corvane::testing::ReadStanzas(
        corvane::testing::TestDataPath("cipher/tongsuo/evpciph_des3_common.txt"), &evp));
    n = 0;
    for (const Record& r : evp) {
        // Stanzas that carry a Result are left out, since CheckVector can only express success in
        // both directions.
        if (!r.count("Cipher") || r.count("Result")) continue;
        const std::string& name = r.at("Cipher");
        uint32_t id, mode;
        if (name == "DES-ECB")
            id = kCipherDes, mode = kCipherModeEcb;
        else if (name == "DES-CBC")
            id = kCipherDes, mode = kCipherModeCbc;
        else if (name == "DES-EDE3-ECB")
            id = kCipherDes3ThreeKey, mode = kCipherModeEcb;
        else if (name == "DES-EDE3-CBC")
            id = kCipherDes3ThreeKey, mode = kCipherModeCbc;
        else if (name == "DES-EDE-ECB")
            id = kCipherDes3TwoKey, mode = kCipherModeEcb;
        else
            continue;
        // A stanza without an IV gets eight zero bytes, one DES block. This matters for CBC alone,
        // as CheckVector drops the IV for ECB.
        Bytes iv = r.count("IV") ? Hex(r.at("IV")) : Bytes(8, 0);
        CheckVector(id, mode, Hex(r.at("Key")), iv, Hex(r.at("Plaintext")), Hex(r.at("Ciphertext")),
                    name + " " + r.at("Key"));
        ++n;
    }
    // Only a lower bound, because stanzas for other ciphers are skipped by the name chain above.
    EXPECT_GE(n, 10);

    // The assignment empties lines and yields the vector itself, whose address is then passed.
    // Without it the lines of descert.dat could still be at the front, and indexes 0 and 1 below
    // must refer to this file.
    ASSERT_TRUE(corvane::testing::ReadLines(
        corvane::testing::TestDataPath("cipher/cryptopp/3desval.dat"), &(lines = {})));
    // Line 1: two keys, line 2: three keys; line 3 is DESX.
    for (int i = 0; i < 2; ++i) {
        std::istringstream in(lines[i]);
        std::string k, p, c;
        ASSERT_TRUE(in >> k >> p >> c);
        CheckVector(i == 0 ? kCipherDes3TwoKey : kCipherDes3ThreeKey, kCipherModeEcb, Hex(k), {},
                    Hex(p), Hex(c), lines[i]);
    }
}

// The CAVP triple-DES KATs use K1 = K2 = K3, so each is a single-DES KAT too.
TEST(Cipher, TripleDesCavpVectors) {
    for (const char* file : {"cipher/boringssl/tdes_ecb.txt", "cipher/boringssl/tdes_cbc.txt"}) {
        std::vector<std::string> lines;
        std::string path = corvane::testing::TestDataPath(file);
        CORVANE_REQUIRE_FILE(corvane::testing::ReadLines(path, &lines), path);
        const uint32_t mode = std::strstr(file, "cbc") ? kCipherModeCbc : kCipherModeEcb;
        Record r;
        int n = 0;
        // Checks the stanza gathered so far and empties the record, so an IV or text from one
        // stanza can't leak into the next. With no Key present it does nothing, which makes
        // repeated blank lines harmless and keeps them out of the count.
        auto flush = [&] {
            if (!r.count("Key")) return;
            Bytes key = Hex(r.at("Key")), iv = r.count("IV") ? Hex(r.at("IV")) : Bytes(8, 0);
            Bytes pt = Hex(r.at("Plaintext")), ct = Hex(r.at("Ciphertext"));
            CheckVector(kCipherDes3ThreeKey, mode, key, iv, pt, ct, r.at("Key"));
            // With K1 = K2 = K3 the first two stages of encrypt-decrypt-encrypt cancel out and one
            // DES encryption under K1 remains. The first 8 of the 24 key bytes must therefore give
            // the same ciphertext.
            CheckVector(kCipherDes, mode, Bytes(key.begin(), key.begin() + 8), iv, pt, ct,
                        r.at("Key"));
            ++n;
            r.clear();
        };
        for (const std::string& line : lines) {
            if (line.empty()) {
                flush();
                continue;
            }
            // The line is split at its first colon, name before and trimmed value after; comments
            // and lines without a colon are ignored.
            size_t colon = line.find(':');
            if (line[0] == '#' || colon == std::string::npos) continue;
            r[line.substr(0, colon)] = corvane::testing::Trim(line.substr(colon + 1));
        }
        // The last stanza need not be followed by a blank line. If it was, the record is already
        // empty and this call adds nothing.
        flush();
        EXPECT_EQ(n, 470) << file;
    }
}

TEST(Cipher, Sm4FileVectors) {
    std::vector<std::string> lines;
    std::string path = corvane::testing::TestDataPath("cipher/own/sm4_gbt32907_examples.txt");
    CORVANE_REQUIRE_FILE(corvane::testing::ReadLines(path, &lines), path);
    int n = 0;
    for (const std::string& line : lines) {
        if (line.empty() || line[0] == '#') continue;
        std::istringstream in(line);
        std::string k, p, c;
        unsigned long iterations = 0;
        ASSERT_TRUE(in >> k >> p >> iterations >> c);
        Bytes key = Hex(k), block = Hex(p);
        Sm4Key rk;
        // The last argument selects the decryption schedule; false prepares the key for
        // encryption.
        Sm4SetKey(&rk, key.data(), false);
        // Each pass encrypts the block in place, so its output is the next pass's input. A line
        // with 1 iteration is an ordinary one-block vector; a larger count chains that many
        // encryptions under one key schedule.
        for (unsigned long i = 0; i < iterations; ++i)
            Sm4CryptBlocks(rk, block.data(), block.data(), 1);
        EXPECT_EQ(ToHex(block), ToHex(Hex(c))) << iterations;
        // Only for a single iteration is the recorded result the direct encryption of the
        // plaintext, so only that line can also go through CipherRun.
        if (iterations == 1) CheckVector(kCipherSm4, kCipherModeEcb, key, {}, Hex(p), Hex(c), line);
        ++n;
    }
    EXPECT_EQ(n, 2);

    std::vector<Record> evp;
    ASSERT_TRUE(corvane::testing::ReadStanzas(
        corvane::testing::TestDataPath("cipher/tongsuo/evpciph_sm4.txt"), &evp));
    n = 0;
    for (const Record& r : evp) {
        if (!r.count("Cipher")) continue;
        const std::string& name = r.at("Cipher");
        if (name != "SM4-ECB" && name != "SM4-CBC") continue;
        uint32_t mode = name == "SM4-CBC" ? kCipherModeCbc : kCipherModeEcb;
        Bytes iv = r.count("IV") ? Hex(r.at("IV")) : Bytes(16, 0);
        CheckVector(kCipherSm4, mode, Hex(r.at("Key")), iv, Hex(r.at("Plaintext")),
                    Hex(r.at("Ciphertext")), name);
        ++n;
    }
    EXPECT_EQ(n, 4);

    std::vector<Record> cpp;
    ASSERT_TRUE(corvane::testing::ReadCryptopp(
        corvane::testing::TestDataPath("cipher/cryptopp/sm4.txt"), &cpp));
    n = 0;
    for (const Record& r : cpp) {
        uint32_t mode = r.at("Name") == "SM4/CBC" ? kCipherModeCbc : kCipherModeEcb;
        // The IV is read only for CBC, where at() throws if the record has none; the zero block
        // for ECB is a filler that CheckVector doesn't pass on.
        Bytes iv = mode == kCipherModeCbc ? Hex(r.at("IV")) : Bytes(16, 0);
        CheckVector(kCipherSm4, mode, Hex(r.at("Key")), iv, Hex(r.at("Plaintext")),
                    Hex(r.at("Ciphertext")), r.at("Name") + " " + r.at("Key"));
        ++n;
    }
    EXPECT_EQ(n, 51);
}

// Checks two identities of triple DES over eight blocks: a two-key K1,K2 acts as the three-key
// K1,K2,K1, and a two-key K1,K1 collapses to single DES under K1. This catches a wrong order of
// the key parts without needing recorded vectors.
TEST(Cipher, TripleDesKeyEquivalences) {
    std::mt19937 rng(3);
    for (int round = 0; round < 20; ++round) {
        Bytes k1(8), k2(8), data(64);
        for (auto& b : k1) b = uint8_t(rng());
        for (auto& b : k2) b = uint8_t(rng());
        for (auto& b : data) b = uint8_t(rng());
        Bytes two = k1, three = k1;
        two.insert(two.end(), k2.begin(), k2.end());
        three.insert(three.end(), k2.begin(), k2.end());
        three.insert(three.end(), k1.begin(), k1.end());
        for (uint32_t mode : {kCipherModeEcb, kCipherModeCbc}) {
            // Every IV byte holds the round number, so round 0 runs CBC with a zero IV and the
            // later rounds with a non-zero one.
            Bytes iv(8, uint8_t(round));
            EXPECT_EQ(Crypt(kCipherDes3TwoKey, mode, kCipherEncrypt, two, &iv, data),
                      Crypt(kCipherDes3ThreeKey, mode, kCipherEncrypt, three, &iv, data));
            Bytes same = k1;
            same.insert(same.end(), k1.begin(), k1.end());
            EXPECT_EQ(Crypt(kCipherDes3TwoKey, mode, kCipherEncrypt, same, &iv, data),
                      Crypt(kCipherDes, mode, kCipherEncrypt, k1, &iv, data));
        }
    }
}

// The table-driven DES and triple DES, two blocks at a time and the odd one,
// against the bit-by-bit reference (triple DES as its three single stages).
TEST(Cipher, FastBlocksMatchReference) {
    std::mt19937 rng(11);
    for (int round = 0; round < 300; ++round) {
        // Runs go from 1 to 5 blocks: round 0 gives 1, round 4 gives 5, round 5 gives 1 again. Odd
        // counts end in a lone block after the pairs, and 1 has no pair at all.
        const size_t n = 1 + round % 5;
        uint8_t key[24];
        for (auto& x : key) x = uint8_t(rng());
        Bytes in(8 * n);
        for (auto& x : in) x = uint8_t(rng());
        DesKey k[3];
        for (int i = 0; i < 3; ++i) DesSetKey(&k[i], key + 8 * i);
        Bytes want(in.size()), got(in.size());
        for (bool decrypt : {false, true}) {
            for (size_t b = 0; b < n; ++b)
                DesCryptBlockReference(k[0], &in[8 * b], &want[8 * b], decrypt);
            (decrypt ? DesDecryptBlocks : DesEncryptBlocks)(k[0], in.data(), got.data(), n);
            ASSERT_EQ(ToHex(got), ToHex(want)) << n << decrypt;
            // Triple DES encryption is encrypt with k[0], decrypt with k[1], encrypt with k[2].
            // Decryption undoes this from the back: decrypt with k[2], encrypt with k[1], decrypt
            // with k[0]. That is why the outer keys swap and the middle stage takes the opposite
            // direction. The fast functions get the keys in the same order both ways and must do
            // the swap themselves.
            for (size_t b = 0; b < n; ++b) {
                uint8_t t[8], u[8];
                const DesKey& first = decrypt ? k[2] : k[0];
                const DesKey& last = decrypt ? k[0] : k[2];
                DesCryptBlockReference(first, &in[8 * b], t, decrypt);
                DesCryptBlockReference(k[1], t, u, !decrypt);
                DesCryptBlockReference(last, u, &want[8 * b], decrypt);
            }
            (decrypt ? Des3DecryptBlocks : Des3EncryptBlocks)(k[0], k[1], k[2], in.data(),
                                                              got.data(), n);
            ASSERT_EQ(ToHex(got), ToHex(want)) << n << decrypt;
            // A copy is used because in is needed again for the other direction.
            Bytes inPlace = in;
            (decrypt ? Des3DecryptBlocks : Des3EncryptBlocks)(k[0], k[1], k[2], inPlace.data(),
                                                              inPlace.data(), n);
            ASSERT_EQ(ToHex(inPlace), ToHex(want)) << n << decrypt;
        }
    }
}

// Every SM4 core against the reference on runs of 1 to 40 blocks (whole
// groups of sixteen, eight and four and every tail), out of place and in place.
TEST(Cipher, Sm4CoresMatchReference) {
    std::mt19937 rng(12);
    int cores = 0;
    for (Sm4Core core : {Sm4Core::Tables, Sm4Core::AesNi, Sm4Core::Avx2}) {
        if (!Sm4CoreAvailable(core)) continue;
        ++cores;
        SCOPED_TRACE(int(core));
        for (size_t n = 1; n <= 40; ++n)
            for (bool decrypt : {false, true}) {
                uint8_t key[16];
                for (auto& x : key) x = uint8_t(rng());
                Sm4Key sk;
                // The direction is fixed here by the key schedule. Neither the reference nor
                // Sm4CryptBlocksOn takes a direction, so the same calls below serve both.
                Sm4SetKey(&sk, key, decrypt);
                Bytes in(16 * n), want(16 * n), got(16 * n);
                for (auto& x : in) x = uint8_t(rng());
                for (size_t b = 0; b < n; ++b)
                    Sm4CryptBlockReference(sk, &in[16 * b], &want[16 * b]);
                Sm4CryptBlocksOn(core, sk, in.data(), got.data(), n);
                ASSERT_EQ(ToHex(got), ToHex(want)) << n;
                // This must be the last run, as it overwrites in, from which both want and got
                // were computed.
                Sm4CryptBlocksOn(core, sk, in.data(), in.data(), n);
                ASSERT_EQ(ToHex(in), ToHex(want)) << n;
            }
    }
    // Unavailable cores are skipped, so without this check a machine reporting none would pass
    // having compared nothing.
    EXPECT_GE(cores, 1);
}

// The SM4 S-box through the AES instruction, over all 256 byte values: block
// v is chosen so that the first round's S-box input is v in every byte.
TEST(Cipher, Sm4AesNiCoversEverySboxEntry) {
    if (!Sm4CoreAvailable(Sm4Core::AesNi)) GTEST_SKIP() << "no AES-NI on this CPU";
    Sm4Key sk;
    const uint8_t key[16] = {0x55};
    Sm4SetKey(&sk, key, false);
    Bytes in(16 * 256), want(in.size()), got(in.size());
    // x0 enters an SM4 round only in the final XOR, so its value doesn't affect which S-box
    // entries are looked up. Bytes 4 to 11 of each block, x1 and x2, keep the zeros the vector was
    // created with.
    for (size_t v = 0; v < 256; ++v) {
        // x0 arbitrary, x1 = x2 = 0, x3 = (v v v v) ^ rk0.
        for (size_t i = 0; i < 4; ++i) in[16 * v + i] = uint8_t(v * 7 + i);
        // The round's S-box input is x1 ^ x2 ^ x3 ^ rk0, and words are big-endian, so byte i of
        // rk0 is found by shifting right by 24, 16, 8 and 0. For example, with v = 0x10 and a top
        // key byte of 0x3C, the stored byte is 0x2C, and XOR with 0x3C gives 0x10 again.
        for (size_t i = 0; i < 4; ++i)
            in[16 * v + 12 + i] = uint8_t(v ^ (sk.rk[0] >> (24 - 8 * i)));
    }
    for (size_t b = 0; b < 256; ++b) Sm4CryptBlockReference(sk, &in[16 * b], &want[16 * b]);
    // AES-NI is known to be present at this point; AVX2 is checked as well when the CPU has it.
    // All 256 blocks go in one call, which makes sixteen full groups of sixteen.
    for (Sm4Core core : {Sm4Core::AesNi, Sm4Core::Avx2}) {
        if (!Sm4CoreAvailable(core)) continue;
        Sm4CryptBlocksOn(core, sk, in.data(), got.data(), 256);
        EXPECT_EQ(ToHex(got), ToHex(want)) << int(core);
    }
}

// CBC decryption several blocks at a time against the block-by-block chain,
// over chunk boundaries, out of place and in place.
TEST(Cipher, Sm4CbcDecryptMatchesChainedReference) {
    std::mt19937 rng(13);
    for (size_t n : {1, 2, 3, 4, 7, 8, 9, 31, 32, 33, 64, 65, 100}) {
        uint8_t key[16], iv[16];
        for (auto& x : key) x = uint8_t(rng());
        for (auto& x : iv) x = uint8_t(rng());
        Sm4Key sk;
        Sm4SetKey(&sk, key, true);
        Bytes in(16 * n), want(16 * n);
        for (auto& x : in) x = uint8_t(rng());
        for (size_t b = 0; b < n; ++b) {
            Sm4CryptBlockReference(sk, &in[16 * b], &want[16 * b]);
            // CBC decryption XORs each decrypted block with the ciphertext block before it, and
            // the first with the IV. The chain is read from in, so want has to be complete before
            // the in-place run replaces the ciphertext.
            const uint8_t* chain = b ? &in[16 * (b - 1)] : iv;
            for (size_t i = 0; i < 16; ++i) want[16 * b + i] ^= chain[i];
        }
        uint8_t chain[16];
        std::memcpy(chain, iv, 16);
        Bytes got(16 * n);
        Sm4CbcDecrypt(sk, chain, in.data(), got.data(), n);
        ASSERT_EQ(ToHex(got), ToHex(want)) << n;
        // The chaining value must end as the last ciphertext block, so that a following call could
        // continue the message. This check reads in and therefore has to come before the in-place
        // run.
        ASSERT_EQ(ToHex(chain, 16), ToHex(&in[16 * (n - 1)], 16)) << n;
        // The first call advanced chain, so the IV is restored before the second one.
        std::memcpy(chain, iv, 16);
        Sm4CbcDecrypt(sk, chain, in.data(), in.data(), n);
        ASSERT_EQ(ToHex(in), ToHex(want)) << n;
    }
}

// CBC encryption with the chain in registers against the reference block
// function chained by hand, out of place and in place, the chaining value
// left as the last ciphertext block.
TEST(Cipher, Sm4CbcEncryptMatchesChainedReference) {
    std::mt19937 rng(14);
    for (size_t n : {1, 2, 3, 17, 64, 65}) {
        uint8_t key[16], iv[16];
        for (auto& x : key) x = uint8_t(rng());
        for (auto& x : iv) x = uint8_t(rng());
        Sm4Key sk;
        Sm4SetKey(&sk, key, false);
        Bytes in(16 * n), want(16 * n);
        for (auto& x : in) x = uint8_t(rng());
        for (size_t b = 0; b < n; ++b) {
            uint8_t block[16];
            // In encryption the chain is the previous output block, so blocks depend on each other
            // and want is built strictly in order.
            const uint8_t* chain = b ? &want[16 * (b - 1)] : iv;
            for (size_t i = 0; i < 16; ++i) block[i] = in[16 * b + i] ^ chain[i];
            Sm4CryptBlockReference(sk, block, &want[16 * b]);
        }
        uint8_t chain[16];
        std::memcpy(chain, iv, 16);
        Bytes got(16 * n);
        Sm4CbcEncrypt(sk, chain, in.data(), got.data(), n);
        ASSERT_EQ(ToHex(got), ToHex(want)) << n;
        // The last ciphertext block is taken from want, already shown equal to got.
        ASSERT_EQ(ToHex(chain, 16), ToHex(&want[16 * (n - 1)], 16)) << n;
        std::memcpy(chain, iv, 16);
        Sm4CbcEncrypt(sk, chain, in.data(), in.data(), n);
        ASSERT_EQ(ToHex(in), ToHex(want)) << n;
    }
}

// OpenSSL's legacy ciphers live in a library context of the test's own.
struct EvpCiphers {
    // Members are initialised in the order declared, so the context exists before the two
    // providers are loaded into it.
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
    // Loading a provider by hand turns off OpenSSL's automatic loading of the default one, so it
    // is loaded explicitly; the modern ciphers such as AES come from it.
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(ctx, "default");
    // The providers belong to the context and are unloaded before it is freed; a load that failed
    // left a null pointer, which is skipped.
    ~EvpCiphers() {
        if (legacy) OSSL_PROVIDER_unload(legacy);
        if (base) OSSL_PROVIDER_unload(base);
        OSSL_LIB_CTX_free(ctx);
    }
    // Runs one whole message through OpenSSL without padding. An empty result means that the
    // cipher couldn't be fetched or a step failed; the inputs used here are never empty, so it
    // can't be mistaken for a real output.
    Bytes Run(const char* name, bool decrypt, const Bytes& key, const Bytes& iv, const Bytes& in) {
        EVP_CIPHER* c = EVP_CIPHER_fetch(ctx, name, nullptr);
        if (!c) return {};
        EVP_CIPHER_CTX* x = EVP_CIPHER_CTX_new();
        Bytes out(in.size() + 32);
        int n1 = 0, n2 = 0;
        // The order matters. The first init selects the cipher without a key, because the key
        // length and, for RC2, the effective key bits must be set before the key is expanded; a
        // 16-byte key asks for 128 bits. The second init then supplies key and IV. Padding is
        // turned off so that the output has the input's length, as with CipherRun. The first
        // failing step stops the chain, and both objects are still freed below.
        bool ok = EVP_CipherInit_ex2(x, c, nullptr, nullptr, decrypt ? 0 : 1, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_key_length(x, int(key.size())) == 1 &&
                  (std::strncmp(name, "RC2", 3) != 0 ||
                   EVP_CIPHER_CTX_ctrl(x, EVP_CTRL_SET_RC2_KEY_BITS, int(key.size() * 8),
                                       nullptr) == 1) &&
                  EVP_CipherInit_ex2(x, nullptr, key.data(), iv.empty() ? nullptr : iv.data(),
                                     decrypt ? 0 : 1, nullptr) == 1 &&
                  EVP_CIPHER_CTX_set_padding(x, 0) == 1 &&
                  EVP_CipherUpdate(x, out.data(), &n1, in.data(), int(in.size())) == 1 &&
                  EVP_CipherFinal_ex(x, out.data() + n1, &n2) == 1;
        EVP_CIPHER_CTX_free(x);
        EVP_CIPHER_free(c);
        if (!ok) return {};
        out.resize(size_t(n1 + n2));
        return out;
    }
};

TEST(Cipher, MatchesOpenSslOnRandomInputs) {
    struct Case {
        uint32_t id, mode;
        const char* evp;
    };
    const Case cases[] = {
        {kCipherSm4, kCipherModeEcb, "SM4-ECB"},
        {kCipherSm4, kCipherModeCbc, "SM4-CBC"},
        {kCipherDes3ThreeKey, kCipherModeEcb, "DES-EDE3-ECB"},
        {kCipherDes3ThreeKey, kCipherModeCbc, "DES-EDE3-CBC"},
        {kCipherDes3TwoKey, kCipherModeEcb, "DES-EDE-ECB"},
        {kCipherDes3TwoKey, kCipherModeCbc, "DES-EDE-CBC"},
        {kCipherDes, kCipherModeEcb, "DES-ECB"},
        {kCipherDes, kCipherModeCbc, "DES-CBC"},
        {kCipherAes128, kCipherModeEcb, "AES-128-ECB"},
        {kCipherAes192, kCipherModeCbc, "AES-192-CBC"},
        {kCipherAes256, kCipherModeCbc, "AES-256-CBC"},
        {kCipherRc2_128, kCipherModeCbc, "RC2-CBC"},
        {kCipherRc2_64, kCipherModeEcb, "RC2-ECB"},
        {kCipherRc4, kCipherModeEcb, "RC4"},
    };
    EvpCiphers evp;
    std::mt19937 rng(5);
    for (const Case& c : cases) {
        uint32_t keyLen = 0, block = 0;
        ASSERT_EQ(CipherGetSizes(c.id, &keyLen, &block), Status::Ok);
        // A trial run on two zero blocks shows whether OpenSSL can serve this cipher at all. If
        // not, a failure is recorded and the remaining ciphers are still compared. A block size of
        // 1 marks a stream cipher, which gets no IV.
        if (evp.Run(c.evp, false, Bytes(keyLen, 1), Bytes(block == 1 ? 0 : block, 0),
                    Bytes(block * 2, 0))
                .empty()) {
            ADD_FAILURE() << "OpenSSL lacks " << c.evp;
            continue;
        }
        for (int round = 0; round < 25; ++round) {
            // The data is 1 to 40 whole blocks, as unpadded block ciphers need; for RC4, with
            // block size 1, that is 1 to 40 bytes.
            Bytes key(keyLen), iv(block == 1 ? 0 : block), data(block * (1 + rng() % 40));
            for (auto& b : key) b = uint8_t(rng());
            for (auto& b : iv) b = uint8_t(rng());
            for (auto& b : data) b = uint8_t(rng());
            Bytes evpKey = key;
            const Bytes* ivp = c.mode == kCipherModeCbc ? &iv : nullptr;
            Bytes evpIv = c.mode == kCipherModeCbc ? iv : Bytes();
            Bytes enc = Crypt(c.id, c.mode, kCipherEncrypt, key, ivp, data);
            ASSERT_EQ(ToHex(enc), ToHex(evp.Run(c.evp, false, evpKey, evpIv, data))) << c.evp;
            // RC4 XORs the data with a keystream, so decryption is the same operation as the
            // encryption just compared.
            if (c.id == kCipherRc4) continue;
            ASSERT_EQ(ToHex(Crypt(c.id, c.mode, kCipherDecrypt, key, ivp, enc)), ToHex(data))
                << c.evp;
            // OpenSSL also decrypts the ciphertext made here, which checks the two implementations
            // across, not just each against itself.
            ASSERT_EQ(ToHex(evp.Run(c.evp, true, evpKey, evpIv, enc)), ToHex(data)) << c.evp;
        }
    }
}

// The block ciphers that run in both ECB and CBC. RC4 is absent because it refuses an IV and
// ignores the mode, which the round-trip test below depends on.
constexpr uint32_t kServed[] = {
    kCipherDes,    kCipherDes3TwoKey, kCipherDes3ThreeKey, kCipherAes128, kCipherAes192,
    kCipherAes256, kCipherSm4,        kCipherRc2_128,      kCipherRc2_64, kCipherRc2_40};

TEST(Cipher, RoundTripsAndInPlaceForEveryServedId) {
    std::mt19937 rng(17);
    for (uint32_t id : kServed) {
        uint32_t keyLen = 0, block = 0;
        ASSERT_EQ(CipherGetSizes(id, &keyLen, &block), Status::Ok);
        Bytes key(keyLen), iv(block), data(block * 5);
        for (auto& b : key) b = uint8_t(rng());
        for (auto& b : iv) b = uint8_t(rng());
        for (auto& b : data) b = uint8_t(rng());
        for (uint32_t mode : {kCipherModeEcb, kCipherModeCbc}) {
            SCOPED_TRACE(std::to_string(id) + " mode " + std::to_string(mode));
            Bytes enc = Crypt(id, mode, kCipherEncrypt, key, &iv, data);
            EXPECT_NE(enc, data);
            EXPECT_EQ(Crypt(id, mode, kCipherDecrypt, key, &iv, enc), data);
            // Decrypting data, which isn't ciphertext, is valid too: without padding, any whole
            // number of blocks is acceptable input.
            for (uint32_t dir : {kCipherEncrypt, kCipherDecrypt}) {
                Bytes separate = Crypt(id, mode, dir, key, &iv, data);
                Bytes inplace = data;
                uint32_t n = uint32_t(inplace.size());
                // n serves as the input length, passed by value, and through its address as the
                // output capacity, so input and output are the same buffer of the same size.
                ASSERT_EQ(CipherRun(id, mode, dir, key.data(), iv.data(), inplace.data(), n,
                                    inplace.data(), &n),
                          Status::Ok);
                EXPECT_EQ(inplace, separate);
            }
            // An absent IV is all zeros; the caller's IV is never changed.
            Bytes zero(block, 0), ivCopy = iv;
            EXPECT_EQ(Crypt(id, mode, kCipherEncrypt, key, nullptr, data),
                      Crypt(id, mode, kCipherEncrypt, key, &zero, data));
            EXPECT_EQ(iv, ivCopy);
        }
        // CBC with a zero IV starts like ECB.
        Bytes zero(block, 0);
        Bytes cbc = Crypt(id, kCipherModeCbc, kCipherEncrypt, key, &zero, data);
        Bytes ecb = Crypt(id, kCipherModeEcb, kCipherEncrypt, key, nullptr, data);
        // The first CBC block is E(P1 ^ IV), which with a zero IV is E(P1), the ECB result. Only
        // that block is compared, as the later ones are chained.
        EXPECT_TRUE(std::equal(ecb.begin(), ecb.begin() + block, cbc.begin())) << id;
    }
}

TEST(Cipher, LengthAndArgumentRules) {
    uint8_t key[32] = {1}, in[32] = {2}, out[32] = {0};
    struct Case {
        const char* name;
        uint32_t id;
        const uint8_t* key;
        const uint8_t* input;
        uint32_t length;
        bool outLength;
        Status want;
    };
    // The early rows each spoil one argument of a valid call. Length 0 counts as a bad argument,
    // while a length that isn't a whole number of blocks is BadLength: 15 for triple DES, or 8 for
    // SM4, whose block is 16 bytes.
    const Case cases[] = {
        {"unknown id", 0x0003, key, in, 16, true, Status::InvalidArgument},
        {"no key", kCipherDes3TwoKey, nullptr, in, 16, true, Status::InvalidArgument},
        {"no input", kCipherDes3TwoKey, key, nullptr, 16, true, Status::InvalidArgument},
        {"no out length", kCipherDes3TwoKey, key, in, 16, false, Status::InvalidArgument},
        {"length 0", kCipherDes3TwoKey, key, in, 0, true, Status::InvalidArgument},
        {"15 bytes", kCipherDes3TwoKey, key, in, 15, true, Status::BadLength},
        {"SM4 8 bytes", kCipherSm4, key, in, 8, true, Status::BadLength},
        {"external 1", kCipherExternal1, key, in, 16, true, Status::NotSupported},
        {"external 2", kCipherExternal2, key, in, 16, true, Status::NotSupported},
        {"5-byte stream", kCipherStream5, key, in, 7, true, Status::InvalidArgument},
    };
    for (const Case& c : cases) {
        uint32_t n = sizeof out;
        // The fill pattern makes a write to the output visible. n is also set again for each case,
        // since it is both input and result.
        std::memset(out, 0xAB, sizeof out);
        EXPECT_EQ(CipherRun(c.id, kCipherModeEcb, kCipherEncrypt, c.key, nullptr, c.input, c.length,
                            out, c.outLength ? &n : nullptr),
                  c.want)
            << c.name;
        if (c.want != Status::NotSupported) {
            EXPECT_EQ(out[0], 0xAB) << c.name << ": output touched";
        }
    }
    // Size query, then too small a buffer.
    uint32_t n = 0;
    // A null output asks for the size: the call succeeds and sets n to 16, although n came in as
    // 0.
    EXPECT_EQ(CipherRun(kCipherDes3TwoKey, 0, 0, key, nullptr, in, 16, nullptr, &n), Status::Ok);
    EXPECT_EQ(n, 16u);
    n = 8;
    std::memset(out, 0xAB, sizeof out);
    // With room for 8 bytes and 16 needed, the call reports the required size in n and leaves the
    // output alone, so the caller can retry with a larger buffer.
    EXPECT_EQ(CipherRun(kCipherDes3TwoKey, 0, 0, key, nullptr, in, 16, out, &n),
              Status::BufferTooSmall);
    EXPECT_EQ(n, 16u);
    EXPECT_EQ(out[0], 0xAB);
    n = 32;
    EXPECT_EQ(CipherEncryptEcb(kCipherDes3TwoKey, key, in, 16, out, &n), Status::Ok);
    EXPECT_EQ(n, 16u);
    // CBC from an external slot is refused the same way.
    n = 32;
    EXPECT_EQ(CipherRun(kCipherExternal1, kCipherModeCbc, 0, key, nullptr, in, 16, out, &n),
              Status::NotSupported);
}

TEST(Cipher, Rc4Rules) {
    uint8_t key[16] = {9, 8, 7}, iv[16] = {0}, in[13] = {1, 2, 3}, out[13], back[13];
    uint32_t n = sizeof out;
    // RC4 has no use for an IV, and giving one is an error even if it is all zeros.
    EXPECT_EQ(CipherRun(kCipherRc4, 0, 0, key, iv, in, 13, out, &n), Status::Failed);
    n = sizeof out;
    ASSERT_EQ(CipherRun(kCipherRc4, 1, 1, key, nullptr, in, 13, out, &n),
              Status::Ok);  // any length, mode ignored
    n = sizeof back;
    // The mode and direction values differ from those of the call before, yet the plaintext comes
    // back, which shows that neither affects RC4.
    ASSERT_EQ(CipherRun(kCipherRc4, 0, 0, key, nullptr, out, 13, back, &n), Status::Ok);
    EXPECT_EQ(0, std::memcmp(in, back, 13));
    EXPECT_NE(0, std::memcmp(in, out, 13));
    EXPECT_EQ(Rc4Crypt(key, 0, in, 13, out), Status::InvalidArgument);
    EXPECT_EQ(Rc4Crypt(key, 257, in, 13, out), Status::InvalidArgument);
    EXPECT_EQ(Rc4Crypt(key, 1, in, 0, out), Status::InvalidArgument);
    EXPECT_EQ(Rc4Crypt(nullptr, 1, in, 1, out), Status::InvalidArgument);
    EXPECT_EQ(Rc4Crypt(key, 256, in, 1, nullptr), Status::InvalidArgument);
    EXPECT_EQ(Rc4Crypt(key, 256, in, 1, out), Status::Ok);
}

TEST(Cipher, Sizes) {
    struct Case {
        uint32_t id, key, block;
        Status want;
    };
    const Case cases[] = {
        {kCipherDes, 8, 8, Status::Ok},           {kCipherDes3TwoKey, 16, 8, Status::Ok},
        {kCipherDes3ThreeKey, 24, 8, Status::Ok}, {kCipherAes192, 24, 16, Status::Ok},
        {kCipherExternal2, 16, 16, Status::Ok},   {kCipherSm4, 16, 16, Status::Ok},
        {kCipherRc4, 16, 1, Status::Ok},          {kCipherStream5, 5, 1, Status::Ok},
        {kCipherRc2_40, 5, 8, Status::Ok},        {0x10000, 0, 0, Status::InvalidArgument},
    };
    for (const Case& c : cases) {
        // Starting from 99 shows that both outputs are written in every case; for the unknown id
        // they must become 0.
        uint32_t k = 99, b = 99;
        EXPECT_EQ(CipherGetSizes(c.id, &k, &b), c.want) << c.id;
        EXPECT_EQ(k, c.key) << c.id;
        EXPECT_EQ(b, c.block) << c.id;
    }
    // Both output pointers are optional.
    EXPECT_EQ(CipherGetSizes(kCipherSm4, nullptr, nullptr), Status::Ok);
}

TEST(Cipher, XorBytes) {
    uint8_t a[4] = {1, 2, 3, 4}, b[4] = {0xff, 0, 0xf0, 4};
    // XORs the first buffer into the second for the given length: 01^ff = fe, 02^00 = 02, 03^f0 =
    // f3. The fourth byte lies beyond the length of 3 and stays 04.
    XorBytes(a, b, 3);
    EXPECT_EQ(ToHex(b, 4), "fe02f304");
    // A null on either side makes the call do nothing, so b still holds the earlier result.
    XorBytes(nullptr, b, 4);
    XorBytes(a, nullptr, 4);
    EXPECT_EQ(ToHex(b, 4), "fe02f304");
}

}  // namespace
}  // namespace corvane::crypto
