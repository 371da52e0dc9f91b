// A store as the software key of this build sees it, for the comparison of
// the Linux and the Windows key on one store (cross_store.sh): what the
// control interface reads of each key named, what its slots say, and a
// request each RSA key pair signs (PKCS#1 v1.5 signs alike wherever the
// same key signs the same bytes); SM2 signatures, which differ every time,
// are checked here and only the outcome printed. It also makes keys and
// certified containers, so that each side can write what the other reads.
//   store_probe dump STORE SERIAL...
//   store_probe provision STORE SERIAL rsa1024|rsa2048|sm2 DEVICE-NUMBER
//   store_probe enrol STORE SERIAL CONTAINER rsa1024|rsa2048|sm2
// Status 0, or 1 with what failed on standard error.
#include <dlfcn.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/ec.h>
#include <openssl/evp.h>
#include <openssl/param_build.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvane/middleware.h"
#include "corvane/softkey_control.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Entry points of the key module, found at run time: f is filled by the module itself, the rest by
// symbol lookup in Load. Taking each type from the header's declaration with decltype keeps the
// pointers in step with it while no reference to the functions themselves is linked in.
struct Module {
    SlotFunctionList f{};
    decltype(&CvskUseStore) useStore = nullptr;
    decltype(&CvskKeyProvision) provision = nullptr;
    decltype(&CvskKeyInfoRead) info = nullptr;
    decltype(&CvskKeyFileRead) fileRead = nullptr;
    decltype(&CvskContainersRead) containers = nullptr;
    decltype(&CvskContainerCertificate) certificate = nullptr;
    decltype(&CvskContainerPrivateKey) privateKey = nullptr;
    decltype(&CvskCaCertificate) ca = nullptr;
    decltype(&CvskStatusText) text = nullptr;
};

// A status of 0 means there is no code to print. Being noreturn lets SlotOf and DeviceKey end in a
// call to it without a return value. std::exit runs no destructors of locals but does flush
// stdout, so lines a dump printed before the failure still come out.
[[noreturn]] void Fail(const std::string& what, uint32_t status = 0) {
    std::fprintf(stderr, "store_probe: %s", what.c_str());
    if (status != 0) std::fprintf(stderr, ": 0x%08X", unsigned(status));
    std::fprintf(stderr, "\n");
    std::exit(1);
}

// Slot functions and control functions share the convention that 0 is success, so one check serves
// both.
void Check(uint32_t status, const std::string& what) {
    if (status != 0) Fail(what, status);
}

std::string Hex(const uint8_t* p, size_t n) {
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < n; ++i) out += digits[p[i] >> 4], out += digits[p[i] & 15];
    return out;
}

// Dump prints these digests in place of files, certificates and private keys, so two dumps can be
// compared line by line without the contents appearing.
std::string Sha256(const Bytes& b) {
    uint8_t d[32];
    unsigned int n = 0;
    EVP_Digest(b.data(), b.size(), d, &n, EVP_sha256(), nullptr);
    return Hex(d, n);
}

// A copy-out read: the size first, then the bytes.
template <class Read>
Bytes CopyOut(Read&& read, const std::string& what) {
    // A null buffer makes the first call report only the size needed. The read is therefore called
    // twice and must be repeatable.
    uint32_t length = 0;
    Check(read(nullptr, &length), what);
    Bytes out(length);
    Check(read(out.data(), &length), what);
    // The second call reports the length again; the result is cut to that one, not to the first
    // answer.
    out.resize(length);
    return out;
}

// Order matters: symbols first, then the function list, then SlotInitialize through that list,
// then the store. This is the one place where the store from the command line reaches the module;
// later control calls pass null as their first argument.
Module Load(const char* store) {
    Module m;
    // RTLD_NOW makes an unresolved dependency fail here and not in the middle of a command. The
    // handle is never closed, because the pointers in Module are good only while the library stays
    // loaded.
    void* handle = dlopen(CORVANE_SOFTKEY_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) Fail(std::string("cannot load ") + CORVANE_SOFTKEY_MODULE);
    auto sym = [&](auto& field, const char* name) {
        // Inside the lambda decltype(field) is a reference type, which a dlsym result cannot be
        // cast to usefully, so the reference is stripped to get the plain function pointer type.
        field = reinterpret_cast<std::remove_reference_t<decltype(field)>>(dlsym(handle, name));
        if (field == nullptr) Fail(std::string("no ") + name);
    };
    TzSlotGetFunctionListFn get = nullptr;
    sym(get, TZ_SLOT_GET_FUNCTION_LIST_NAME);
    sym(m.useStore, "CvskUseStore");
    sym(m.provision, "CvskKeyProvision");
    sym(m.info, "CvskKeyInfoRead");
    sym(m.fileRead, "CvskKeyFileRead");
    sym(m.containers, "CvskContainersRead");
    sym(m.certificate, "CvskContainerCertificate");
    sym(m.privateKey, "CvskContainerPrivateKey");
    sym(m.ca, "CvskCaCertificate");
    sym(m.text, "CvskStatusText");
    // Size and version describe the caller's layout of the list and have to be in place before the
    // module is asked to fill it.
    m.f.size = sizeof m.f;
    m.f.version = TZ_FUNCTION_LIST_VERSION;
    Check(get(&m.f), "SlotGetFunctionList");
    Check(m.f.SlotInitialize(), "SlotInitialize");
    Check(m.useStore(store), "CvskUseStore");
    return m;
}

// Turns a serial number into the slot that holds it now. A serial that no enumerated slot reports
// ends the program, so callers need no check.
uint32_t SlotOf(Module& m, const std::string& serial) {
    uint32_t slots[TZ_MAX_SLOTS], count = TZ_MAX_SLOTS;
    Check(m.f.SlotEnumerate(1, slots, &count), "SlotEnumerate");
    for (uint32_t i = 0; i < count; ++i) {
        char buf[33];
        // In: the room in buf. Out: the length of the serial, which bounds the comparison, so no
        // terminator is relied on.
        uint32_t n = sizeof buf;
        Check(m.f.SlotGetSerialNumber(slots[i], buf, &n), "SlotGetSerialNumber");
        if (serial == std::string(buf, n)) return slots[i];
    }
    Fail("no plugged key " + serial);
}

struct PkeyFree {
    void operator()(EVP_PKEY* p) const { EVP_PKEY_free(p); }
};
using Pkey = std::unique_ptr<EVP_PKEY, PkeyFree>;

// Gives an empty pointer when the PEM does not parse; both callers test for that. The BIO only
// reads from pem's memory and is freed before pem can go away.
Pkey FromPem(const Bytes& pem) {
    BIO* bio = BIO_new_mem_buf(pem.data(), int(pem.size()));
    Pkey key(PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr));
    BIO_free(bio);
    return key;
}

// One DER element: tag, shortest length form, content. Content must stay below 65536 bytes, the
// most that two length bytes can express.
Bytes Tlv(uint8_t tag, const Bytes& content) {
    Bytes out{tag};
    const size_t n = content.size();
    // 127 bytes still fit the one-byte form; 200 gives 81 C8; 300 is 0x012C and gives 82 01 2C.
    if (n < 0x80)
        out.push_back(uint8_t(n));
    else if (n < 0x100)
        out.insert(out.end(), {0x81, uint8_t(n)});
    else
        out.insert(out.end(), {0x82, uint8_t(n >> 8), uint8_t(n)});
    out.insert(out.end(), content.begin(), content.end());
    return out;
}

// CertificationRequestInfo for the key with subject CN=serial.
Bytes RequestInfo(EVP_PKEY* key, const std::string& cn) {
    X509_REQ* req = X509_REQ_new();
    X509_NAME_add_entry_by_txt(X509_REQ_get_subject_name(req), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    X509_REQ_set_pubkey(req, key);
    unsigned char* p = nullptr;
    // Encodes only the part to be signed, since the signature is to come from the module. With p
    // null OpenSSL allocates the buffer, hence the OPENSSL_free below; a negative n on failure
    // becomes an empty result.
    const int n = i2d_re_X509_REQ_tbs(req, &p);
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    X509_REQ_free(req);
    return out;
}

// Two-key triple DES in ECB mode: the 16 key bytes are two DES keys, the first used again for the
// third pass, and the two 8-byte blocks are encrypted independently.
bool Des3(const uint8_t key[16], const uint8_t in[16], uint8_t out[16]) {
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    int n1 = 0, n2 = 0;
    // Padding has to be off: with it, the final step would write a further 8-byte block past the
    // 16 bytes of out.
    const bool ok = EVP_EncryptInit_ex(ctx, EVP_des_ede_ecb(), nullptr, key, nullptr) == 1 &&
                    EVP_CIPHER_CTX_set_padding(ctx, 0) == 1 &&
                    EVP_EncryptUpdate(ctx, out, &n1, in, 16) == 1 &&
                    EVP_EncryptFinal_ex(ctx, out + n1, &n2) == 1 && n1 + n2 == 16;
    EVP_CIPHER_CTX_free(ctx);
    return ok;
}

// Whether sig (r || s for SM2) is key's signature over data with md.
bool Verifies(EVP_PKEY* key, const EVP_MD* md, const Bytes& data, const uint8_t* sig, size_t len) {
    // An RSA signature is passed on as it is. OpenSSL expects SM2 signatures as a DER sequence of
    // two integers, so the raw halves are re-encoded below.
    Bytes der(sig, sig + len);
    const bool sm2 = EVP_PKEY_is_a(key, "SM2");
    if (sm2) {
        ECDSA_SIG* s = ECDSA_SIG_new();
        // set0 hands both numbers over to s, so freeing s frees them too.
        ECDSA_SIG_set0(s, BN_bin2bn(sig, int(len / 2), nullptr),
                       BN_bin2bn(sig + len / 2, int(len / 2), nullptr));
        unsigned char* p = nullptr;
        const int n = i2d_ECDSA_SIG(s, &p);
        der.assign(p, p + (n > 0 ? n : 0));
        OPENSSL_free(p);
        ECDSA_SIG_free(s);
    }
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new(key, nullptr);
    // The user ID is hashed ahead of the data in SM2, so it must be set before DigestVerifyInit
    // and be the one the signer used; another ID would make a good signature fail.
    if (sm2) EVP_PKEY_CTX_set1_id(pctx, "1234567812345678", 16);
    EVP_MD_CTX_set_pkey_ctx(ctx, pctx);
    // For an SM2 key the md argument is ignored and SM3 used, so callers can pass the RSA digest
    // without looking at the key type.
    const bool ok = EVP_DigestVerifyInit(ctx, nullptr, sm2 ? EVP_sm3() : md, nullptr, key) == 1 &&
                    EVP_DigestVerify(ctx, der.data(), der.size(), data.data(), data.size()) == 1;
    // A context attached with set_pkey_ctx stays the caller's, so both are freed here.
    EVP_MD_CTX_free(ctx);
    EVP_PKEY_CTX_free(pctx);
    return ok;
}

// One request signed by the container's signature key pair, after a device
// authentication with the key's own authentication key.
void Sign(Module& m, uint32_t slot, uint32_t container, const std::string& serial,
          const CvskKeyInfo& info, EVP_PKEY* pairKey, EVP_PKEY* deviceKey) {
    uint8_t challenge[32];
    uint32_t len = sizeof challenge;
    Check(m.f.GetChallenge(slot, challenge, &len), "GetChallenge");
    uint8_t block[16], cryptogram[16];
    // The block is the first 8 challenge bytes followed by their complements: a first byte of 3C
    // puts C3 at index 8. The rest of the challenge is not used.
    std::memcpy(block, challenge, 8);
    for (int i = 0; i < 8; ++i) block[8 + i] = uint8_t(~challenge[i]);
    if (!Des3(info.authKey, block, cryptogram)) Fail("3DES");
    Check(m.f.DeviceAuthenticate(slot, 3, cryptogram, 16), "DeviceAuthenticate");
    // The container's pair and the key's device pair have independent types, so each signature
    // picks its own hash and encoding.
    const bool sm2 = EVP_PKEY_is_a(pairKey, "SM2");
    const bool deviceSm2 = info.deviceKey == CVSK_DEVICE_SM2;
    const Bytes requestInfo = RequestInfo(pairKey, serial);
    // sm2withSM3 or sha256WithRSAEncryption.
    const Bytes oid = sm2 ? Bytes{0x2a, 0x81, 0x1c, 0xcf, 0x55, 0x01, 0x83, 0x75}
                          : Bytes{0x2a, 0x86, 0x48, 0x86, 0xf7, 0x0d, 0x01, 0x01, 0x0b};
    // AlgorithmIdentifier: the OID, then a NULL parameter, in a SEQUENCE. The 9-byte RSA OID gives
    // 11 bytes, 13 with the NULL and 15 in all; the 8-byte SM2 one gives 14.
    Bytes algContent = Tlv(0x06, oid);
    algContent.insert(algContent.end(), {0x05, 0x00});
    const Bytes algorithm = Tlv(0x30, algContent);
    SigningParameters p{};
    p.newKeyAlgorithm = sm2 ? 1 : 0;
    p.requestHash = sm2 ? 0x80000006u : 0x80000003u;  // SM3 or SHA-256
    // The RSA value has to agree with the EVP_sha1 used to verify the device signature further
    // down.
    p.deviceHash = deviceSm2 ? 0x80000006u : 0x80000002u;
    p.deviceKeyFile = CVSK_FILE_DEVICE_PRIVATE;
    p.deviceKeyAlgorithm = deviceSm2 ? 1 : 0;
    // The structure only points at requestInfo and algorithm, so both must outlive the SignRequest
    // call.
    p.requestInfo = requestInfo.data();
    p.requestInfoLength = uint32_t(requestInfo.size());
    p.signatureAlgorithm = algorithm.data();
    p.signatureAlgorithmLength = uint32_t(algorithm.size());
    // Both lengths go in as 256, the size of an RSA-2048 signature, and are read after the call as
    // the actual lengths.
    p.requestSignatureLength = p.deviceSignatureLength = 256;
    p.reservedAreaSize = 2048;
    Check(m.f.SignRequest(container, 2, &p), "SignRequest");
    const bool requestOk =
        Verifies(pairKey, EVP_sha256(), requestInfo, p.requestSignature, p.requestSignatureLength);
    std::printf("    request signature: %s\n",
                sm2 ? (requestOk ? "SM2, verifies" : "SM2, does not verify")
                    : (requestOk ? Hex(p.requestSignature, p.requestSignatureLength).c_str()
                                 : "does not verify"));
    // The device signs the whole request: info, algorithm, BIT STRING.
    Bytes bits{0x00};
    // The leading zero in bits is the BIT STRING's count of unused bits. An RSA signature follows
    // unchanged; the 64-byte SM2 one must become DER, as certificate requests carry it.
    if (sm2) {
        ECDSA_SIG* s = ECDSA_SIG_new();
        ECDSA_SIG_set0(s, BN_bin2bn(p.requestSignature, 32, nullptr),
                       BN_bin2bn(p.requestSignature + 32, 32, nullptr));
        unsigned char* q = nullptr;
        const int n = i2d_ECDSA_SIG(s, &q);
        bits.insert(bits.end(), q, q + (n > 0 ? n : 0));
        OPENSSL_free(q);
        ECDSA_SIG_free(s);
    } else {
        bits.insert(bits.end(), p.requestSignature, p.requestSignature + p.requestSignatureLength);
    }
    // Rebuilds the signed request byte for byte; a difference in order or encoding from what the
    // module signed would make the device signature fail. requestInfo is already a complete
    // SEQUENCE and is not wrapped again.
    Bytes body = requestInfo;
    body.insert(body.end(), algorithm.begin(), algorithm.end());
    const Bytes bitString = Tlv(0x03, bits);
    body.insert(body.end(), bitString.begin(), bitString.end());
    const Bytes request = Tlv(0x30, body);
    const bool deviceOk =
        Verifies(deviceKey, EVP_sha1(), request, p.deviceSignature, p.deviceSignatureLength);
    // The RSA bytes are printed only when the request signature is RSA as well. An SM2 request
    // signature changes on each run and is part of what the device signs, so the device signature
    // would change with it.
    std::printf("    device signature: %s\n",
                deviceSm2
                    ? (deviceOk ? "SM2, verifies" : "SM2, does not verify")
                    : (deviceOk && !sm2 ? Hex(p.deviceSignature, p.deviceSignatureLength).c_str()
                       : deviceOk       ? "verifies"
                                        : "does not verify"));
}

// Reads through the control interface work for a key that is not plugged too; the signing part is
// added only for plugged ones.
void Dump(Module& m, const std::vector<std::string>& serials) {
    std::printf("ca: %s\n",
                Sha256(CopyOut([&](uint8_t* b, uint32_t* n) { return m.ca(nullptr, b, n); }, "CA"))
                    .c_str());
    uint32_t slots[TZ_MAX_SLOTS], count = TZ_MAX_SLOTS;
    Check(m.f.SlotEnumerate(1, slots, &count), "SlotEnumerate");
    std::printf("slots:");
    for (uint32_t i = 0; i < count; ++i) {
        char buf[33];
        uint32_t n = sizeof buf;
        Check(m.f.SlotGetSerialNumber(slots[i], buf, &n), "SlotGetSerialNumber");
        std::printf(" %.*s", int(n), buf);
    }
    std::printf("\n");
    for (const std::string& serial : serials) {
        const char* s = serial.c_str();
        CvskKeyInfo info;
        Check(m.info(nullptr, s, &info), "CvskKeyInfoRead " + serial);
        std::printf(
            "key %s: plugged %u, device number %08x, device key %u, %u containers, auth key %s\n",
            info.serial, unsigned(info.plugged), unsigned(info.deviceNumber),
            unsigned(info.deviceKey), unsigned(info.containerCount), Hex(info.authKey, 16).c_str());
        // The order of ids matters later: files[0] is the device certificate, from which the
        // device's public key is taken.
        Bytes files[3];
        const uint32_t ids[3] = {CVSK_FILE_DEVICE_CERT, CVSK_FILE_DEVICE_PUBLIC,
                                 CVSK_FILE_DEVICE_PRIVATE};
        for (int i = 0; i < 3; ++i) {
            files[i] = CopyOut(
                [&](uint8_t* b, uint32_t* n) { return m.fileRead(nullptr, s, ids[i], b, n); },
                "file");
            std::printf("  file %04x: %s\n", unsigned(ids[i]), Sha256(files[i]).c_str());
        }
        std::vector<CvskContainerInfo> containers(CVSK_MAX_CONTAINERS);
        // In: the room in the array. Out: the number of containers, which bounds the loop below.
        uint32_t n = CVSK_MAX_CONTAINERS;
        Check(m.containers(nullptr, s, containers.data(), &n), "CvskContainersRead");
        // 0 stands for no slot here and switches off the handle enumeration and the signing.
        const uint32_t slot = info.plugged ? SlotOf(m, serial) : 0;
        std::vector<uint32_t> handles(TZ_MAX_CONTAINERS);
        uint32_t handleCount = TZ_MAX_CONTAINERS;
        if (slot != 0)
            Check(m.f.ContainerEnumerate(slot, handles.data(), &handleCount), "ContainerEnumerate");
        for (uint32_t i = 0; i < n; ++i) {
            const CvskContainerInfo& c = containers[i];
            std::printf("  container %s: control %u/%u\n", c.name, unsigned(c.controlSet),
                        unsigned(c.controlValue));
            // Arrays in the container info are indexed by key spec directly, so entry 0 is not
            // looked at. Spec 2 is the signature pair, the one Sign uses; a key type of 0 means
            // there is no such pair.
            for (uint32_t spec = 1; spec <= 2; ++spec) {
                if (c.keyType[spec] == 0) continue;
                const Bytes pem = CopyOut(
                    [&](uint8_t* b, uint32_t* len) {
                        return m.privateKey(nullptr, s, i, spec, b, len);
                    },
                    "key");
                std::printf("    pair %u: type %u, %u bits, flags %u, private key %s\n",
                            unsigned(spec), unsigned(c.keyType[spec]), unsigned(c.keyBits[spec]),
                            unsigned(c.keyFlags[spec]), Sha256(pem).c_str());
                if (c.certificateLength[spec] != 0) {
                    const Bytes cert = CopyOut(
                        [&](uint8_t* b, uint32_t* len) {
                            return m.certificate(nullptr, s, i, spec, b, len);
                        },
                        "cert");
                    std::printf("    certificate %u: %s\n", unsigned(spec), Sha256(cert).c_str());
                }
            }
            // The same i indexes the control interface's list and the slot's handles, which relies
            // on both naming the containers in the same order. The bound on handleCount keeps the
            // index inside what was enumerated.
            if (slot != 0 && c.keyType[2] != 0 && i < handleCount) {
                const Bytes pem =
                    CopyOut([&](uint8_t* b,
                                uint32_t* len) { return m.privateKey(nullptr, s, i, 2, b, len); },
                            "key");
                // d2i_X509 moves the pointer it is given, so a copy is passed.
                const uint8_t* der = files[0].data();
                X509* cert = d2i_X509(nullptr, &der, long(files[0].size()));
                if (cert == nullptr) Fail("device certificate of " + serial);
                // X509_get_pubkey returns a reference of its own, so the certificate can be freed
                // at once.
                Pkey deviceKey(X509_get_pubkey(cert));
                X509_free(cert);
                Pkey pairKey = FromPem(pem);
                if (!pairKey || !deviceKey) Fail("keys of " + serial);
                Sign(m, slot, handles[i], serial, info, pairKey.get(), deviceKey.get());
            }
        }
    }
}

// A certificate of the container's signature key, self-signed: the key's
// own, so that each side can check it against the key.
Bytes SelfSigned(EVP_PKEY* key, const std::string& cn) {
    X509* cert = X509_new();
    // Versions count from zero: 2 means X.509 v3.
    X509_set_version(cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(cert), 1);
    // Validity starts at the current time, so enrolling the same key again later gives a different
    // certificate and digest.
    X509_gmtime_adj(X509_getm_notBefore(cert), 0);
    X509_gmtime_adj(X509_getm_notAfter(cert), 86400L * 365);
    X509_NAME_add_entry_by_txt(X509_get_subject_name(cert), "CN", MBSTRING_UTF8,
                               reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1, 0);
    // Copies the subject, so it has to come after the CN is added.
    X509_set_issuer_name(cert, X509_get_subject_name(cert));
    X509_set_pubkey(cert, key);
    // Signing covers the fields set above and must stay last; a later change would invalidate the
    // signature.
    X509_sign(cert, key, EVP_PKEY_is_a(key, "SM2") ? EVP_sm3() : EVP_sha256());
    unsigned char* p = nullptr;
    const int n = i2d_X509(cert, &p);
    Bytes out(p, p + (n > 0 ? n : 0));
    OPENSSL_free(p);
    X509_free(cert);
    return out;
}

// Makes a container with a signature pair and a certificate for it. The key must be plugged, as
// SlotOf ends the program otherwise.
void Enrol(Module& m, const std::string& serial, const std::string& name, const std::string& type) {
    const uint32_t slot = SlotOf(m, serial);
    uint32_t container = 0;
    Check(m.f.ContainerCreate(slot, name.c_str(), &container), "ContainerCreate");
    const bool sm2 = type == "sm2";
    Check(m.f.KeyPairGenerate(container, 2, sm2 ? TZ_KEY_TYPE_SM2 : TZ_KEY_TYPE_RSA,
                              sm2                 ? 256
                              : type == "rsa1024" ? 1024
                                                  : 2048,
                              sm2 ? 6 : 7),
          "KeyPairGenerate");
    // The slot functions work on a handle, the control interface on an index, so the list is read
    // again to find the new container.
    std::vector<CvskContainerInfo> containers(CVSK_MAX_CONTAINERS);
    uint32_t n = CVSK_MAX_CONTAINERS;
    Check(m.containers(nullptr, serial.c_str(), containers.data(), &n), "CvskContainersRead");
    const Bytes pem = CopyOut(
        [&](uint8_t* b, uint32_t* len) {
            // Takes the last entry as the container just created, which holds as long as new
            // containers are appended to the list.
            return m.privateKey(nullptr, serial.c_str(), n - 1, 2, b, len);
        },
        "key");
    Pkey key = FromPem(pem);
    if (!key) Fail("the new key pair");
    // The private key is read out and the certificate signed here with OpenSSL, not by the module;
    // only the finished DER goes back through the container handle.
    const Bytes cert = SelfSigned(key.get(), serial);
    Check(m.f.CertificateWrite(container, 2, cert.data(), uint32_t(cert.size())),
          "CertificateWrite");
}

// An unknown name ends the program while the arguments of the provision call are still being
// evaluated, so no key is made.
uint32_t DeviceKey(const std::string& type) {
    if (type == "rsa1024") return CVSK_DEVICE_RSA1024;
    if (type == "rsa2048") return CVSK_DEVICE_RSA2048;
    if (type == "sm2") return CVSK_DEVICE_SM2;
    Fail("unknown key type " + type);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) Fail("usage: store_probe dump|provision|enrol STORE ...");
    const std::string command = argv[1];
    // The module is loaded and the store selected before the command word is examined. The count
    // check above guarantees that argv[2] exists.
    Module m = Load(argv[2]);
    if (command == "dump") {
        // With no serials the list is empty and only the CA digest and the slots are printed.
        Dump(m, std::vector<std::string>(argv + 3, argv + argc));
    } else if (command == "provision" && argc == 6) {
        // Base 0 lets the device number be written in several ways: 16, 0x10 and 020 are the same
        // number.
        Check(m.provision(nullptr, argv[3], DeviceKey(argv[4]),
                          uint32_t(std::strtoul(argv[5], nullptr, 0)), 1),
              std::string("CvskKeyProvision ") + argv[3]);
    } else if (command == "enrol" && argc == 6) {
        Enrol(m, argv[3], argv[4], argv[5]);
    } else {
        Fail("usage: store_probe dump|provision|enrol STORE ...");
    }
    std::fflush(stdout);
    return 0;
}
