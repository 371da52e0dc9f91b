// The request assembler and the public-key reader on arbitrary bytes.
//   bytes 0-1  signature length (little-endian, cut to what follows)
//   byte 2     hash identifier (0..7 maps to the request hashes and beyond)
//   rest       request info, then the signature
// What AssembleSignedRequest accepts is one SEQUENCE holding the info
// unchanged; a key ReadSubjectPublicKeyInfoDer accepts encodes and reads
// back as the same key, and a request made for it is one OpenSSL reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <openssl/x509.h>

#include "asn1/der.h"
#include "asn1/x509.h"
#include "crypto/curves.h"
#include "crypto/hash.h"
#include "enrol/request_builder.h"
#include "keyaccess/key_match.h"

using namespace corvane;

namespace {

[[noreturn]] void Fail(const char* what) {
    std::fprintf(stderr, "request fuzz: %s\n", what);
    std::abort();
}

const uint32_t kHashes[] = {crypto::kHashMd5,    crypto::kHashSha1, crypto::kHashSha384,
                            crypto::kHashSha512, crypto::kHashSm3,  0,
                            0xFFFFFFFFu,         0x8000000Fu};

// Length of the raw signature a key of this record makes; 0 when unknown.
uint32_t SignatureLength(const PublicKeyRecord& key) {
    if (key.keyType == TZ_KEY_TYPE_RSA) return key.keyLength;
    if (const crypto::CurveInfo* curve = crypto::FindCurve(key.keyType))
        return 2 * curve->orderBytes;
    return 0;
}

void CheckAssembled(const uint8_t* info, uint32_t infoLength, const uint8_t* out, uint32_t length) {
    asn1::DerHeader h{};
    if (asn1::DerReadHeader(out, length, &h) != Status::Ok || h.tag != asn1::kTagSequence ||
        uint64_t{h.headerLength} + h.length != length || h.length < infoLength ||
        std::memcmp(out + h.headerLength, info, infoLength) != 0)
        Fail("assembled request is not one SEQUENCE beginning with the info");
}

bool Zero(const uint8_t* bytes, uint32_t n) {
    for (uint32_t i = 0; i < n; ++i)
        if (bytes[i]) return false;
    return true;
}

// The SubjectPublicKeyInfo DER of a record; empty when it cannot be made.
std::vector<uint8_t> Spki(const PublicKeyRecord& key) {
    asn1::DerNode* raw = nullptr;
    if (enrol::EncodeSubjectPublicKeyInfo(&key, &raw) != Status::Ok) return {};
    asn1::DerNodePtr spki(raw);
    uint32_t n = 0;
    if (asn1::DerEncode(spki.get(), nullptr, &n) != Status::Ok) Fail("key cannot be sized");
    std::vector<uint8_t> der(n);
    if (asn1::DerEncode(spki.get(), der.data(), &n) != Status::Ok || n != der.size())
        Fail("key cannot be encoded");
    return der;
}

// A key that was read: what the library encodes for it reads back as a key
// that encodes to the same bytes (the input may be lax BER; the output is
// one DER form), and a request with it is a CertificationRequest to OpenSSL.
void CheckKey(const PublicKeyRecord& key, uint32_t hash) {
    // A key no record may hold is never used further, nor an RSA modulus or
    // exponent of 0: no key has them, and what encodes them is no key.
    if (keyaccess::CheckPublicKeyRecord(key) != Status::Ok) return;
    if (key.keyType == TZ_KEY_TYPE_RSA && (Zero(key.u.rsa.modulus, key.keyLength) ||
                                           Zero(key.u.rsa.exponent, key.u.rsa.exponentLength)))
        return;
    const std::vector<uint8_t> der = Spki(key);
    if (der.empty()) return;
    PublicKeyRecord again;
    std::memset(&again, 0, sizeof again);
    if (asn1::ReadSubjectPublicKeyInfoDer(der.data(), static_cast<uint32_t>(der.size()), &again) !=
        Status::Ok)
        Fail("encoded key does not read back");
    if (Spki(again) != der) Fail("key reads back as another");

    std::vector<uint8_t> info(10240);
    uint32_t infoLength = static_cast<uint32_t>(info.size());
    if (enrol::BuildRequestInfo(&key, "CN=FUZZ-0001", info.data(), &infoLength) != Status::Ok)
        return;
    const uint32_t sigLength = SignatureLength(key);
    if (sigLength == 0) return;
    std::vector<uint8_t> signature(sigLength, 0x5A);
    std::vector<uint8_t> out(10240);
    uint32_t outLength = static_cast<uint32_t>(out.size());
    if (enrol::AssembleSignedRequest(info.data(), infoLength, signature.data(), sigLength, hash,
                                     out.data(), &outLength) != Status::Ok)
        return;
    CheckAssembled(info.data(), infoLength, out.data(), outLength);
    const uint8_t* p = out.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(outLength));
    if (!req || p != out.data() + outLength) Fail("OpenSSL does not read the request");
    X509_REQ_free(req);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < 4 || size > 16384) return 0;
    const size_t rest = size - 3;
    size_t sigLength = size_t{data[0]} | size_t{data[1]} << 8;
    if (sigLength > rest) sigLength = rest;
    const uint32_t hash = kHashes[data[2] % 8];
    // Exact-size copies, so ASan sees any read past either.
    std::vector<uint8_t> info(data + 3, data + 3 + (rest - sigLength));
    std::vector<uint8_t> signature(data + size - sigLength, data + size);
    const auto infoLength = static_cast<uint32_t>(info.size());

    if (infoLength) {
        uint32_t room = 0;
        // Size query first, then the copy into exactly that room.
        Status s =
            enrol::AssembleSignedRequest(info.data(), infoLength, signature.data(),
                                         static_cast<uint32_t>(sigLength), hash, nullptr, &room);
        if (s == Status::Ok) {
            std::vector<uint8_t> out(room);
            uint32_t length = room;
            if (enrol::AssembleSignedRequest(info.data(), infoLength, signature.data(),
                                             static_cast<uint32_t>(sigLength), hash, out.data(),
                                             &length) != Status::Ok ||
                length != room)
                Fail("size query and copy disagree");
            CheckAssembled(info.data(), infoLength, out.data(), length);
        }

        PublicKeyRecord key;
        std::memset(&key, 0, sizeof key);
        if (asn1::ReadSubjectPublicKeyInfoDer(info.data(), infoLength, &key) == Status::Ok)
            CheckKey(key, hash);
    }
    return 0;
}
