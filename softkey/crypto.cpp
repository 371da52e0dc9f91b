#include "crypto.h"

#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/crypto.h>
#include <openssl/pem.h>
#include <openssl/rand.h>
#include <openssl/rsa.h>
#include <openssl/ec.h>

#include <cstring>

namespace corvane::softkey {
namespace {

struct MdCtxFree {
    void operator()(EVP_MD_CTX* p) const { EVP_MD_CTX_free(p); }
};
struct PkeyCtxFree {
    void operator()(EVP_PKEY_CTX* p) const { EVP_PKEY_CTX_free(p); }
};
struct CipherCtxFree {
    void operator()(EVP_CIPHER_CTX* p) const { EVP_CIPHER_CTX_free(p); }
};
struct BioFree {
    void operator()(BIO* p) const { BIO_free(p); }
};
struct BnFree {
    void operator()(BIGNUM* p) const { BN_free(p); }
};
struct SigFree {
    void operator()(ECDSA_SIG* p) const { ECDSA_SIG_free(p); }
};
using Bn = std::unique_ptr<BIGNUM, BnFree>;

Bn GetBn(const EVP_PKEY* key, const char* name) {
    BIGNUM* bn = nullptr;
    if (EVP_PKEY_get_bn_param(key, name, &bn) != 1) return nullptr;
    return Bn(bn);
}

// DigestInfo ::= SEQUENCE { AlgorithmIdentifier { OID, NULL }, OCTET STRING digest }.
// Built here rather than by the provider, which refuses some digests (SM3)
// for RSA signatures.
Bytes DigestInfo(const EVP_MD* md, ByteSpan digest) {
    static const struct {
        int nid;
        Bytes oid;
    } kOids[] = {
        {NID_md5, {0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x02, 0x05}},
        {NID_sha1, {0x2b, 0x0e, 0x03, 0x02, 0x1a}},
        {NID_sha256, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x01}},
        {NID_sha384, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x02}},
        {NID_sha512, {0x60, 0x86, 0x48, 0x01, 0x65, 0x03, 0x04, 0x02, 0x03}},
        {NID_sm3, {0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x11}},
    };
    for (const auto& row : kOids) {
        if (row.nid != EVP_MD_get_type(md)) continue;
        Bytes alg = der::Tlv(0x06, row.oid);
        PutBytes(&alg, Bytes{0x05, 0x00});
        Bytes body = der::Tlv(0x30, alg);
        PutBytes(&body, der::Tlv(0x04, digest));
        return der::Tlv(0x30, body);
    }
    return {};
}

// RSA PKCS#1 v1.5 signature of data hashed with md.
Bytes RsaSign(EVP_PKEY* key, const EVP_MD* md, ByteSpan data) {
    uint8_t digest[EVP_MAX_MD_SIZE];
    unsigned int dlen = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &dlen, md, nullptr) != 1) return {};
    Bytes info = DigestInfo(md, ByteSpan(digest, dlen));
    if (info.empty()) return {};
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> ctx(EVP_PKEY_CTX_new(key, nullptr));
    size_t len = 0;
    if (!ctx || EVP_PKEY_sign_init(ctx.get()) != 1 ||
        EVP_PKEY_CTX_set_rsa_padding(ctx.get(), RSA_PKCS1_PADDING) != 1 ||
        EVP_PKEY_sign(ctx.get(), nullptr, &len, info.data(), info.size()) != 1)
        return {};
    Bytes sig(len);
    if (EVP_PKEY_sign(ctx.get(), sig.data(), &len, info.data(), info.size()) != 1) return {};
    sig.resize(len);
    return sig;
}

}  // namespace

Pkey GenerateKeyPair(KeyFamily family, uint32_t bits) {
    if (family == KeyFamily::rsa && (bits == 1024 || bits == 2048))
        return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t(bits)));
    if (family == KeyFamily::sm2 && bits == 256)
        return Pkey(EVP_PKEY_Q_keygen(nullptr, nullptr, "SM2"));
    return nullptr;
}

KeyFamily FamilyOf(const EVP_PKEY* key) {
    if (key == nullptr) return KeyFamily::none;
    if (EVP_PKEY_is_a(key, "RSA")) return KeyFamily::rsa;
    if (EVP_PKEY_is_a(key, "SM2")) return KeyFamily::sm2;
    if (EVP_PKEY_is_a(key, "EC")) {
        char group[64] = {};
        size_t len = 0;
        if (EVP_PKEY_get_utf8_string_param(key, OSSL_PKEY_PARAM_GROUP_NAME, group, sizeof group,
                                           &len) == 1 &&
            std::strcmp(group, "SM2") == 0)
            return KeyFamily::sm2;
    }
    return KeyFamily::none;
}

std::string PrivateKeyPem(const EVP_PKEY* key) {
    std::unique_ptr<BIO, BioFree> bio(BIO_new(BIO_s_mem()));
    if (!bio || PEM_write_bio_PKCS8PrivateKey(bio.get(), const_cast<EVP_PKEY*>(key), nullptr,
                                              nullptr, 0, nullptr, nullptr) != 1)
        return {};
    char* data = nullptr;
    long n = BIO_get_mem_data(bio.get(), &data);
    if (n <= 0) return {};
    std::string pem(data, size_t(n));
    OPENSSL_cleanse(data, size_t(n));
    return pem;
}

Pkey PrivateKeyFromPem(std::string_view pem) {
    if (pem.empty() || pem.size() > 1 << 16) return nullptr;
    std::unique_ptr<BIO, BioFree> bio(BIO_new_mem_buf(pem.data(), int(pem.size())));
    if (!bio) return nullptr;
    Pkey key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (key && FamilyOf(key.get()) == KeyFamily::none) return nullptr;
    return key;
}

Bytes EcSignatureDer(ByteSpan raw) {
    size_t half = raw.size() / 2;
    Bytes body = der::UnsignedInteger(raw.first(half));
    PutBytes(&body, der::UnsignedInteger(raw.subspan(half)));
    return der::Tlv(0x30, body);
}

Bytes SignRaw(EVP_PKEY* key, const EVP_MD* md, ByteSpan data) {
    KeyFamily family = FamilyOf(key);
    if (family == KeyFamily::none || md == nullptr) return {};
    if (family == KeyFamily::rsa) return RsaSign(key, md, data);
    // Z needs the ID before the digest starts. The key context is declared
    // before the digest context, which does not own it, so it outlives it.
    std::unique_ptr<EVP_PKEY_CTX, PkeyCtxFree> sm2ctx(EVP_PKEY_CTX_new(key, nullptr));
    std::unique_ptr<EVP_MD_CTX, MdCtxFree> ctx(EVP_MD_CTX_new());
    if (!ctx || !sm2ctx ||
        EVP_PKEY_CTX_set1_id(sm2ctx.get(), kSm2DefaultId, sizeof kSm2DefaultId - 1) != 1)
        return {};
    EVP_MD_CTX_set_pkey_ctx(ctx.get(), sm2ctx.get());
    if (EVP_DigestSignInit(ctx.get(), nullptr, EVP_sm3(), nullptr, key) != 1) return {};
    size_t len = 0;
    if (EVP_DigestSign(ctx.get(), nullptr, &len, data.data(), data.size()) != 1) return {};
    Bytes sig(len);
    if (EVP_DigestSign(ctx.get(), sig.data(), &len, data.data(), data.size()) != 1) return {};
    sig.resize(len);

    const uint8_t* p = sig.data();
    std::unique_ptr<ECDSA_SIG, SigFree> ec(d2i_ECDSA_SIG(nullptr, &p, long(sig.size())));
    if (!ec) return {};
    Bytes raw(64);
    if (BN_bn2binpad(ECDSA_SIG_get0_r(ec.get()), raw.data(), 32) != 32 ||
        BN_bn2binpad(ECDSA_SIG_get0_s(ec.get()), raw.data() + 32, 32) != 32)
        return {};
    return raw;
}

const EVP_MD* DigestOfHashId(uint32_t hashId) {
    switch (hashId) {
        case 0x80000001u:
            return EVP_md5();
        case 0x80000002u:
            return EVP_sha1();
        case 0x80000003u:
            return EVP_sha256();
        case 0x80000004u:
            return EVP_sha384();
        case 0x80000005u:
            return EVP_sha512();
        case 0x80000006u:
            return EVP_sm3();
        default:
            return nullptr;
    }
}

bool ExportPublicKey(const EVP_PKEY* key, PublicKeyRecord* record) {
    std::memset(record, 0, sizeof *record);
    switch (FamilyOf(key)) {
        case KeyFamily::rsa: {
            Bn n = GetBn(key, OSSL_PKEY_PARAM_RSA_N), e = GetBn(key, OSSL_PKEY_PARAM_RSA_E);
            if (!n || !e) return false;
            int nlen = BN_num_bytes(n.get()), elen = BN_num_bytes(e.get());
            if (nlen <= 0 || nlen > 512 || elen <= 0 || elen > 512) return false;
            record->keyType = TZ_KEY_TYPE_RSA;
            record->keyLength = uint32_t(nlen);
            record->u.rsa.exponentLength = uint32_t(elen);
            BN_bn2bin(e.get(), record->u.rsa.exponent);
            BN_bn2bin(n.get(), record->u.rsa.modulus);
            return true;
        }
        case KeyFamily::sm2: {
            Bn x = GetBn(key, OSSL_PKEY_PARAM_EC_PUB_X), y = GetBn(key, OSSL_PKEY_PARAM_EC_PUB_Y);
            if (!x || !y || BN_bn2binpad(x.get(), record->u.sm2.x, 32) != 32 ||
                BN_bn2binpad(y.get(), record->u.sm2.y, 32) != 32)
                return false;
            record->keyType = TZ_KEY_TYPE_SM2;
            record->keyLength = 32;
            return true;
        }
        default:
            return false;
    }
}

Bytes KeyFileForm(const EVP_PKEY* key) {
    PublicKeyRecord rec;
    if (!ExportPublicKey(key, &rec)) return {};
    Bytes out(kKeyFileSize, 0);
    if (rec.keyType == TZ_KEY_TYPE_SM2) {
        out[1] = 0x01;  // 256 bits
        out[2] = 0x00;
        out[3] = 1;
        std::memcpy(&out[4], rec.u.sm2.x, 32);
        std::memcpy(&out[36], rec.u.sm2.y, 32);
        return out;
    }
    uint32_t n = rec.keyLength, e = rec.u.rsa.exponentLength;
    if (4 + n + 4 > kKeyFileSize || e > 4) return {};
    out[1] = uint8_t(n >> 8);
    out[2] = uint8_t(n);
    out[3] = 0;
    std::memcpy(&out[4], rec.u.rsa.modulus, n);
    std::memcpy(&out[4 + n + 4 - e], rec.u.rsa.exponent, e);
    return out;
}

bool TripleDesEncrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    std::unique_ptr<EVP_CIPHER_CTX, CipherCtxFree> ctx(EVP_CIPHER_CTX_new());
    int n1 = 0, n2 = 0;
    return ctx && EVP_EncryptInit_ex(ctx.get(), EVP_des_ede_ecb(), nullptr, key, nullptr) == 1 &&
           EVP_CIPHER_CTX_set_padding(ctx.get(), 0) == 1 &&
           EVP_EncryptUpdate(ctx.get(), out, &n1, in, 16) == 1 &&
           EVP_EncryptFinal_ex(ctx.get(), out + n1, &n2) == 1 && n1 + n2 == 16;
}

bool DiversifyKey(const uint8_t root[16], const uint8_t tag[4], uint32_t deviceNumber,
                  uint8_t kd[16]) {
    uint8_t block[16];
    std::memcpy(block, tag, 4);
    for (int i = 0; i < 4; ++i) block[4 + i] = uint8_t(deviceNumber >> (24 - 8 * i));
    for (int i = 0; i < 8; ++i) block[8 + i] = uint8_t(~block[i]);
    bool ok = TripleDesEncrypt(root, block, kd);
    OPENSSL_cleanse(block, sizeof block);
    return ok;
}

bool RandomBytes(uint8_t* out, size_t n) { return RAND_bytes(out, int(n)) == 1; }

}  // namespace corvane::softkey
