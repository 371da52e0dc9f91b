// The key's cryptography, on OpenSSL's EVP interface.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <string>

#include "codec.h"
#include "corvane/middleware.h"

namespace corvane::softkey {

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
struct X509Free {
    void operator()(X509* p) const { X509_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;
using Cert = std::unique_ptr<X509, X509Free>;

// Key families of the key's key pairs.
enum class KeyFamily : uint8_t { none = 0, rsa = 1, sm2 = 2 };

constexpr const char kSm2DefaultId[] = "1234567812345678";

// Fresh key pair: RSA of 1024 or 2048 bits, SM2 of 256; null otherwise.
Pkey GenerateKeyPair(KeyFamily family, uint32_t bits);
KeyFamily FamilyOf(const EVP_PKEY* key);

// PKCS#8 PEM of a private key, and back (null on any fault).
std::string PrivateKeyPem(const EVP_PKEY* key);
Pkey PrivateKeyFromPem(std::string_view pem);

// Raw signature over `data`: RSA PKCS#1 v1.5 with `md` (modulus length);
// SM2 with SM3 over Z (default ID) and the data, as r || s of 32 bytes each.
// Empty on failure.
Bytes SignRaw(EVP_PKEY* key, const EVP_MD* md, ByteSpan data);

// SEQUENCE { INTEGER r, INTEGER s } of an r || s signature (even length).
Bytes EcSignatureDer(ByteSpan raw);

// Hash identifier of the slot interface to a digest (null when unknown).
const EVP_MD* DigestOfHashId(uint32_t hashId);

// The public key in the slot interface's record (all 2828 bytes written).
bool ExportPublicKey(const EVP_PKEY* key, PublicKeyRecord* record);

// The 264-byte key-file form: byte 0 unused, size big-endian (RSA: modulus
// bytes; SM2: bits), algorithm (1 SM2, 0 RSA), then X and Y or the modulus
// and a 4-byte exponent; zero-padded.
constexpr size_t kKeyFileSize = 264;
Bytes KeyFileForm(const EVP_PKEY* key);

// Two-key triple DES, ECB, no padding, of 16 bytes.
bool TripleDesEncrypt(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]);
// Kd = E(root, D || ~D), D = tag || device number big-endian.
bool DiversifyKey(const uint8_t root[16], const uint8_t tag[4], uint32_t deviceNumber,
                  uint8_t kd[16]);
bool RandomBytes(uint8_t* out, size_t n);

}  // namespace corvane::softkey
