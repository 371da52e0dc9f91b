// Own primitives and services beside OpenSSL's EVP, in one run.
#include <cstring>
#include <vector>

#include <benchmark/benchmark.h>
#include <openssl/ec.h>
#include <openssl/ecdsa.h>
#include <openssl/evp.h>
#include <openssl/provider.h>
#include <openssl/core_names.h>
#include <openssl/rsa.h>

#include "base/ossl.h"
#include "crypto/cipher.h"
#include "crypto/hash.h"
#include "crypto/verify.h"
#include "runtime/runtime.h"

namespace {

using namespace corvane;
using namespace corvane::crypto;
using Bytes = std::vector<uint8_t>;

// A fixed pattern in place of random data: 3, 154, 49, 200 and so on, modulo 256. As 151 is odd,
// all 256 byte values occur before it repeats. Both sides of a pair get the same input.
Bytes Data(size_t n) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i * 151 + 3);
    return b;
}

// OpenSSL with a library context of the benchmark's own (legacy provider
// for single DES), leaving the default context alone.
struct Evp {
    // The members are initialised in the order declared, so the context has to stay first: both
    // loads use it.
    OSSL_LIB_CTX* ctx = OSSL_LIB_CTX_new();
    // Loading any provider by hand turns off the automatic fallback to the default one, so it is
    // loaded explicitly beside the legacy provider.
    OSSL_PROVIDER* base = OSSL_PROVIDER_load(ctx, "default");
    OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(ctx, "legacy");
    static Evp& Get() {
        // Created on first use and kept until the process ends, so fetched algorithms can rely on
        // the context.
        static Evp e;
        return e;
    }
};

void OwnHash(benchmark::State& state, uint32_t id, size_t size) {
    Bytes in = Data(size);
    uint8_t out[kHashMaxDigest];
    for (auto _ : state) {
        // The result is kept alive, and the clobber after it makes the compiler treat the digest
        // bytes as read.
        benchmark::DoNotOptimize(HashDigest(id, in.data(), in.size(), out));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
}

void EvpHash(benchmark::State& state, const char* name, size_t size) {
    Bytes in = Data(size);
    // The algorithm is looked up once and the context is reused, so the loop times only init,
    // update and final.
    EVP_MD* md = EVP_MD_fetch(Evp::Get().ctx, name, nullptr);
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    uint8_t out[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    for (auto _ : state) {
        EVP_DigestInit_ex2(c, md, nullptr);
        EVP_DigestUpdate(c, in.data(), in.size());
        EVP_DigestFinal_ex(c, out, &n);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(size));
    EVP_MD_CTX_free(c);
    EVP_MD_free(md);
}

// The name is turned into a string, so both halves share it and differ only in the "/own" or
// "/openssl" ending. The expansion brings its own semicolons; uses have none.
#define HASH_PAIR(what, id, evpName, size)                                \
    BENCHMARK_CAPTURE(OwnHash, what, id, size)->Name("BM_" #what "/own"); \
    BENCHMARK_CAPTURE(EvpHash, what, evpName, size)->Name("BM_" #what "/openssl");

#if defined(__x86_64__)
// The core's clock as it runs the benchmarks (no cycle counter is needed):
// a chain of dependent additions retires one per cycle. Cycles per byte of
// a pair are this rate over its bytes per second.
void CoreClock(benchmark::State& state) {
    uint64_t x = 0;
    constexpr int kAdds = 1000;
    for (auto _ : state) {
        // 100 rounds of ten additions make up kAdds. The ten in the assembly and the divisor must
        // change together, or the reported clock is wrong. Each addition needs the result of the
        // one before, so they cannot overlap.
        for (int i = 0; i < kAdds / 10; ++i)
            __asm__ volatile(
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\t"
                "add $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0\n\tadd $1, %0"
                : "+r"(x));
    }
    // The counter is multiplied by the iterations and divided by the time: 1000 additions in 250
    // ns give 4e9 per second. A hash running at 2e9 bytes per second then costs 2 cycles per byte.
    state.counters["cycles_per_second"] =
        benchmark::Counter(double(kAdds), benchmark::Counter::kIsIterationInvariantRate);
}
BENCHMARK(CoreClock)->Name("BM_CoreClock");
#endif

// The short size weighs setup and padding, the long one bulk throughput. SM3 has 64-byte blocks,
// so a 64-byte message needs a second block for its padding, while 16 KiB takes 257. SHA3-256
// absorbs 136 bytes at a time: one permutation against 121.
HASH_PAIR(SM3_64B, kHashSm3, "SM3", 64)
HASH_PAIR(SM3_16KiB, kHashSm3, "SM3", 16384)
HASH_PAIR(SHA3_256_64B, kHashSha3_256, "SHA3-256", 64)
HASH_PAIR(SHA3_256_16KiB, kHashSha3_256, "SHA3-256", 16384)
HASH_PAIR(SHA3_512_64B, kHashSha3_512, "SHA3-512", 64)
HASH_PAIR(SHA3_512_16KiB, kHashSha3_512, "SHA3-512", 16384)

constexpr size_t kCipherBytes = 16384;

void OwnCipher(benchmark::State& state, uint32_t id, uint32_t mode, uint32_t dir) {
    // 24 key bytes are enough for the longest key here, three-key triple DES; SM4 needs 16 and
    // single DES 8. The input is a whole number of 8- and 16-byte blocks.
    Bytes key = Data(24), iv = Data(16), in = Data(kCipherBytes), out(kCipherBytes);
    for (auto _ : state) {
        // The length is passed by address, so it is set back to the full room before each call. A
        // mode of zero gets no IV.
        uint32_t n = uint32_t(out.size());
        benchmark::DoNotOptimize(CipherRun(id, mode, dir, key.data(), mode ? iv.data() : nullptr,
                                           in.data(), uint32_t(in.size()), out.data(), &n));
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCipherBytes));
}

void EvpCipher(benchmark::State& state, const char* name, uint32_t dir) {
    Bytes key = Data(24), iv = Data(16), in = Data(kCipherBytes), out(kCipherBytes + 32);
    EVP_CIPHER* cipher = EVP_CIPHER_fetch(Evp::Get().ctx, name, nullptr);
    // The fetch gives null when no loaded provider has the cipher, as for DES without the legacy
    // provider. The benchmark then reports an error, with nothing yet to free.
    if (!cipher) {
        state.SkipWithError("cipher not available");
        return;
    }
    EVP_CIPHER_CTX* c = EVP_CIPHER_CTX_new();
    const bool usesIv = EVP_CIPHER_get_iv_length(cipher) > 0;
    for (auto _ : state) {
        int n1 = 0, n2 = 0;
        // The comparison turns the direction into OpenSSL's flag, where 1 encrypts: direction 0
        // encrypts and any other decrypts. The key is set up again in each iteration.
        EVP_CipherInit_ex2(c, cipher, key.data(), usesIv ? iv.data() : nullptr, dir == 0, nullptr);
        // With padding on, encryption would add a block, and decryption would fail at the end
        // because its input is the plain pattern and not a real ciphertext.
        EVP_CIPHER_CTX_set_padding(c, 0);
        EVP_CipherUpdate(c, out.data(), &n1, in.data(), int(in.size()));
        EVP_CipherFinal_ex(c, out.data() + n1, &n2);
        benchmark::ClobberMemory();
    }
    state.SetBytesProcessed(int64_t(state.iterations()) * int64_t(kCipherBytes));
    EVP_CIPHER_CTX_free(c);
    EVP_CIPHER_free(cipher);
}

// The mode goes only to the library's side; for OpenSSL it is part of the name, so the two
// arguments must agree.
#define CIPHER_PAIR(what, id, mode, dir, evpName)                                \
    BENCHMARK_CAPTURE(OwnCipher, what, id, mode, dir)->Name("BM_" #what "/own"); \
    BENCHMARK_CAPTURE(EvpCipher, what, evpName, dir)->Name("BM_" #what "/openssl");

CIPHER_PAIR(SM4_ECB_Encrypt_16KiB, kCipherSm4, kCipherModeEcb, kCipherEncrypt, "SM4-ECB")
CIPHER_PAIR(SM4_ECB_Decrypt_16KiB, kCipherSm4, kCipherModeEcb, kCipherDecrypt, "SM4-ECB")
CIPHER_PAIR(SM4_CBC_Encrypt_16KiB, kCipherSm4, kCipherModeCbc, kCipherEncrypt, "SM4-CBC")
CIPHER_PAIR(SM4_CBC_Decrypt_16KiB, kCipherSm4, kCipherModeCbc, kCipherDecrypt, "SM4-CBC")
CIPHER_PAIR(DES_ECB_Encrypt_16KiB, kCipherDes, kCipherModeEcb, kCipherEncrypt, "DES-ECB")
CIPHER_PAIR(TDES_ECB_Encrypt_16KiB, kCipherDes3ThreeKey, kCipherModeEcb, kCipherEncrypt,
            "DES-EDE3-ECB")
CIPHER_PAIR(TDES_ECB_Decrypt_16KiB, kCipherDes3ThreeKey, kCipherModeEcb, kCipherDecrypt,
            "DES-EDE3-ECB")

// Signature checks over a 256-byte message: the library's SignatureVerify
// (key from a PublicKeyRecord each call) against EVP_DigestVerify.
struct SignedMessage {
    // The same key twice: here for EVP, and in the record for the library.
    EvpPkeyPtr pkey;
    PublicKeyRecord record;
    Bytes message = Data(256);
    Bytes raw;  // the signature as the library takes it
    Bytes der;  // as EVP takes it
    // Points at OpenSSL's static method table, so it is not freed.
    const EVP_MD* md = nullptr;
    uint32_t hash = 0;
    bool sm2 = false;
};

// Writes the number big-endian, with zeros in front up to n bytes. A value that happens to need
// only 31 bytes still fills 32, which the fixed-width fields and the raw signature rely on.
Bytes Bn(const BIGNUM* b, size_t n) {
    Bytes out(n);
    BN_bn2binpad(b, out.data(), int(n));
    return out;
}

// Makes a fresh key, its record and one signature in both forms. Any kind other than "rsa" and
// "sm2" gives a P-256 key.
SignedMessage Make(const char* kind) {
    SignedMessage s;
    // Clears the fields and the parts of the union that this kind does not fill.
    std::memset(&s.record, 0, sizeof s.record);
    if (std::strcmp(kind, "rsa") == 0) {
        // The key size is a variadic argument read as a size_t, so the cast is needed.
        s.pkey.reset(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(2048)));
        s.md = EVP_sha1();
        s.hash = kHashSha1;
        // They start as null so that OpenSSL allocates the numbers; they are freed below once
        // copied.
        BIGNUM *n = nullptr, *e = nullptr;
        EVP_PKEY_get_bn_param(s.pkey.get(), OSSL_PKEY_PARAM_RSA_N, &n);
        EVP_PKEY_get_bn_param(s.pkey.get(), OSSL_PKEY_PARAM_RSA_E, &e);
        s.record.keyType = TZ_KEY_TYPE_RSA;
        s.record.keyLength = 256;
        // 256 bytes are the 2048-bit modulus. The exponent OpenSSL uses by default, 65537, is 01
        // 00 01 and fits three bytes.
        Bytes nb = Bn(n, 256), eb = Bn(e, 3);
        std::memcpy(s.record.u.rsa.modulus, nb.data(), 256);
        std::memcpy(s.record.u.rsa.exponent, eb.data(), 3);
        s.record.u.rsa.exponentLength = 3;
        BN_free(n);
        BN_free(e);
    } else {
        s.sm2 = std::strcmp(kind, "sm2") == 0;
        s.pkey.reset(s.sm2 ? EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2")
                           : EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "prime256v1"));
        s.md = s.sm2 ? EVP_sm3() : EVP_sha256();
        s.hash = s.sm2 ? kHashSm3 : kHashSha256;
        BIGNUM *x = nullptr, *y = nullptr;
        EVP_PKEY_get_bn_param(s.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_X, &x);
        EVP_PKEY_get_bn_param(s.pkey.get(), OSSL_PKEY_PARAM_EC_PUB_Y, &y);
        s.record.keyType = s.sm2 ? TZ_KEY_TYPE_SM2 : 0x103;
        s.record.keyLength = 32;
        Bytes xb = Bn(x, 32), yb = Bn(y, 32);
        std::memcpy(s.sm2 ? s.record.u.sm2.x : s.record.u.ec.x, xb.data(), 32);
        std::memcpy(s.sm2 ? s.record.u.sm2.y : s.record.u.ec.y, yb.data(), 32);
        BN_free(x);
        BN_free(y);
    }
    EvpMdCtxPtr c(EVP_MD_CTX_new());
    EVP_PKEY_CTX* pctx = nullptr;
    EVP_DigestSignInit(c.get(), &pctx, s.md, nullptr, s.pkey.get());
    // SM2 hashes the signer's ID ahead of the message, so it must be set before signing, and
    // EvpVerify has to set the same one. The key context belongs to the digest context and is not
    // freed separately.
    if (s.sm2) EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    size_t n = 0;
    // The first call only reports the largest possible length. The second sets the real one, which
    // for DER varies with the values of r and s, hence the second resize.
    EVP_DigestSign(c.get(), nullptr, &n, s.message.data(), s.message.size());
    s.der.resize(n);
    EVP_DigestSign(c.get(), s.der.data(), &n, s.message.data(), s.message.size());
    s.der.resize(n);
    if (std::strcmp(kind, "rsa") == 0) {
        s.raw = s.der;
    } else {
        // The library takes r and s as 32 bytes each, 64 in all, so they are unpacked from the
        // DER. Both numbers belong to sig and are copied before it is freed.
        const uint8_t* p = s.der.data();
        ECDSA_SIG* sig = d2i_ECDSA_SIG(nullptr, &p, long(s.der.size()));
        s.raw = Bn(ECDSA_SIG_get0_r(sig), 32);
        Bytes sb = Bn(ECDSA_SIG_get0_s(sig), 32);
        s.raw.insert(s.raw.end(), sb.begin(), sb.end());
        ECDSA_SIG_free(sig);
    }
    return s;
}

void OwnVerify(benchmark::State& state, const char* kind) {
    // The runtime is held across the loop, so its start and stop are not timed.
    if (!Ok(runtime::RuntimeStart())) {
        state.SkipWithError("runtime did not start");
        return;
    }
    SignedMessage s = Make(kind);
    for (auto _ : state) {
        Status r = SignatureVerify(&s.record, 1, s.hash, s.message.data(), s.message.size(),
                                   s.raw.data(), s.raw.size());
        if (r != Status::Ok) state.SkipWithError("signature did not verify");
    }
    (void)runtime::RuntimeStop();
}

void EvpVerify(benchmark::State& state, const char* kind) {
    // Makes its own key, so the two halves of a pair check different keys of the same kind.
    SignedMessage s = Make(kind);
    EvpMdCtxPtr c(EVP_MD_CTX_new());
    for (auto _ : state) {
        EVP_PKEY_CTX* pctx = nullptr;
        EVP_DigestVerifyInit(c.get(), &pctx, s.md, nullptr, s.pkey.get());
        if (s.sm2) EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
        // Only 1 means a match: 0 is a bad signature and negative values are errors, so a plain
        // truth test would not do.
        if (EVP_DigestVerify(c.get(), s.der.data(), s.der.size(), s.message.data(),
                             s.message.size()) != 1)
            state.SkipWithError("signature did not verify");
    }
}

#define VERIFY_PAIR(what, kind)                                         \
    BENCHMARK_CAPTURE(OwnVerify, what, kind)->Name("BM_" #what "/own"); \
    BENCHMARK_CAPTURE(EvpVerify, what, kind)->Name("BM_" #what "/openssl");

VERIFY_PAIR(SignatureVerify_RSA2048_SHA1, "rsa")

// Eight keys in turn: more than the library keeps Montgomery contexts for,
// so each of its checks sets one up, while each OpenSSL key keeps its own.
constexpr int kKeys = 8;

void OwnVerifyKeys(benchmark::State& state) {
    std::vector<SignedMessage> keys;
    // All keys are made before the loop, as RSA key generation would otherwise swamp the checks.
    for (int i = 0; i < kKeys; ++i) keys.push_back(Make("rsa"));
    size_t i = 0;
    for (auto _ : state) {
        // Indices run 0 to 7 and start over, so a key returns only after the seven others.
        const SignedMessage& s = keys[i++ % kKeys];
        if (SignatureVerify(&s.record, 1, s.hash, s.message.data(), s.message.size(), s.raw.data(),
                            s.raw.size()) != Status::Ok)
            state.SkipWithError("signature did not verify");
    }
}

void EvpVerifyKeys(benchmark::State& state) {
    std::vector<SignedMessage> keys;
    for (int i = 0; i < kKeys; ++i) keys.push_back(Make("rsa"));
    EvpMdCtxPtr c(EVP_MD_CTX_new());
    size_t i = 0;
    for (auto _ : state) {
        const SignedMessage& s = keys[i++ % kKeys];
        // The key changes each turn. Without the reset the context would hold on to the key
        // context of the previous turn.
        EVP_MD_CTX_reset(c.get());
        EVP_DigestVerifyInit(c.get(), nullptr, s.md, nullptr, s.pkey.get());
        if (EVP_DigestVerify(c.get(), s.der.data(), s.der.size(), s.message.data(),
                             s.message.size()) != 1)
            state.SkipWithError("signature did not verify");
    }
}

BENCHMARK(OwnVerifyKeys)->Name("BM_SignatureVerify_RSA2048_SHA1_8Keys/own");
BENCHMARK(EvpVerifyKeys)->Name("BM_SignatureVerify_RSA2048_SHA1_8Keys/openssl");
VERIFY_PAIR(SignatureVerify_SM2_SM3, "sm2")
VERIFY_PAIR(SignatureVerify_ECDSA_P256, "p256")

}  // namespace
