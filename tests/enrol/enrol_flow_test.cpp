// TzGenP10WithDevSign through the export on the software key, checked with
// OpenSSL alone.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include <openssl/bio.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "corvane/keyinf.h"
#include "hex.h"
#include "runtime/runtime.h"
#include "softkey_env.h"
#include "test_pki.h"

namespace corvane::enrol {
namespace {

using corvane::testing::Hex;
using softkey::Bytes;

// Injected as a fault, it can be told from the library's own errors: getting it back shows that
// the key's status was passed on unchanged.
constexpr uint32_t kOther = 0x0A0000F1;  // a status the key never reports by itself
constexpr uint32_t kRoom = 16384;

// The lengths are read and written by the call: they go in as the room offered and come back as
// what the call reports, either the characters written or the size needed.
struct Result {
    uint32_t status = 0;
    std::string request, envelope;
    uint32_t requestLength = 0, envelopeLength = 0;
};

// Runs one enrolment through the exported function. The room arguments change only the length the
// call is told, while the real buffers always have kRoom bytes, so tests of short buffers stay
// inside allocated memory as long as the call writes no more than that.
Result Enrol(const std::string& serial, uint32_t keyType, uint32_t hashType,
             uint32_t requestRoom = kRoom, uint32_t envelopeRoom = kRoom) {
    Result r;
    // The fill character is outside the Base64 alphabet, so a first character of '#' can only mean
    // that no text was written.
    std::vector<char> req(kRoom + 1, '#'), env(kRoom + 1, '#');
    // The extra last byte lies beyond any room the tests offer and ends the string, even when the
    // call has written nothing.
    req[kRoom] = env[kRoom] = '\0';
    r.requestLength = requestRoom;
    r.envelopeLength = envelopeRoom;
    r.status = TzGenP10WithDevSign(serial.c_str(), keyType, hashType, req.data(), &r.requestLength,
                                   env.data(), &r.envelopeLength);
    r.request = req.data();
    r.envelope = env.data();
    // Untouched buffers still hold the fill.
    if (req[0] == '#') r.request.clear();
    if (env[0] == '#') r.envelope.clear();
    return r;
}

Bytes Base64Decode(const std::string& text) {
    Bytes out(text.size());
    // EVP_DecodeBlock counts padding as decoded zero bytes, so the '=' signs at the end are
    // subtracted. For 8 characters ending in "==" it returns 6, and 4 bytes remain. Text that is
    // not Base64 gives an empty result.
    int n = EVP_DecodeBlock(out.data(), reinterpret_cast<const uint8_t*>(text.data()),
                            static_cast<int>(text.size()));
    if (n < 0) return {};
    size_t pad = 0;
    for (size_t i = text.size(); i > 0 && text[i - 1] == '='; --i) ++pad;
    out.resize(static_cast<size_t>(n) - pad);
    return out;
}

// The whole check of a handed-out request and envelope.
void ExpectValidEnrolment(const Result& r, const std::string& serial, bool sm2Key, bool sm2Device,
                          uint32_t containerIndex) {
    // The reported length leaves out the terminator. An ASSERT that fails in this helper ends only
    // the helper, and the calling test goes on with its next statement.
    ASSERT_EQ(r.requestLength, r.request.size());
    ASSERT_EQ(r.envelopeLength, r.envelope.size());

    // The request: one RDN CN=<serial> as UTF8String, the container's new
    // key, a self-signature OpenSSL verifies.
    Bytes der = Base64Decode(r.request);
    const uint8_t* p = der.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    ASSERT_NE(req, nullptr);
    std::unique_ptr<X509_REQ, decltype(&X509_REQ_free)> reqOwner(req, X509_REQ_free);
    // The parser moves p past what it has read, so this comparison rejects bytes trailing the
    // request.
    EXPECT_EQ(p, der.data() + der.size());
    X509_NAME* subject = X509_REQ_get_subject_name(req);
    ASSERT_EQ(X509_NAME_entry_count(subject), 1);
    X509_NAME_ENTRY* cn = X509_NAME_get_entry(subject, 0);
    EXPECT_EQ(OBJ_obj2nid(X509_NAME_ENTRY_get_object(cn)), NID_commonName);
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(cn);
    EXPECT_EQ(ASN1_STRING_type(value), V_ASN1_UTF8STRING);
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                          static_cast<size_t>(ASN1_STRING_length(value))),
              serial);
    // The key, like the subject and its entry above, is borrowed from the request: it must not be
    // freed, and it is valid only while reqOwner lives.
    EVP_PKEY* requestKey = X509_REQ_get0_pubkey(req);
    ASSERT_NE(requestKey, nullptr);
    EXPECT_EQ(EVP_PKEY_is_a(requestKey, sm2Key ? "SM2" : "RSA"), 1);
    // The key is read from the container independently of the request. A self-signature alone
    // would also hold for a key pair that is not on the key.
    EvpPkeyPtr containerKey = softkey::ContainerKey(serial, containerIndex);
    ASSERT_TRUE(containerKey);
    EXPECT_EQ(EVP_PKEY_eq(requestKey, containerKey.get()), 1) << "the container's new key";
    if (sm2Key) {
        // The SM2 signature covers a digest that includes the signer's ID, so verification needs
        // the same 16 characters the signer used. X509_REQ_set0_distinguishing_id takes ownership
        // of the string, which is why it is not freed here.
        ASN1_OCTET_STRING* id = ASN1_OCTET_STRING_new();
        ASN1_OCTET_STRING_set(id, reinterpret_cast<const uint8_t*>("1234567812345678"), 16);
        X509_REQ_set0_distinguishing_id(req, id);
    }
    EXPECT_EQ(X509_REQ_verify(req, requestKey), 1) << "self-signature";

    // The envelope: detached SignedData with the device certificate and one
    // SignerInfo naming it; the device signature over the request DER.
    Bytes deviceCert = softkey::ReadFile(serial, CVSK_FILE_DEVICE_CERT);
    Bytes env = Base64Decode(r.envelope);
    p = env.data();
    Pkcs7Ptr p7(d2i_PKCS7(nullptr, &p, static_cast<long>(env.size())));
    ASSERT_TRUE(p7);
    EXPECT_EQ(p, env.data() + env.size());
    ASSERT_TRUE(PKCS7_type_is_signed(p7.get()));
    // Detached means that the envelope does not carry the request, so both signature checks below
    // have to be given the request DER separately.
    EXPECT_TRUE(PKCS7_is_detached(p7.get()));
    ASSERT_EQ(sk_X509_num(p7->d.sign->cert), 1);
    X509* cert = sk_X509_value(p7->d.sign->cert, 0);
    uint8_t* certDer = nullptr;
    int certLength = i2d_X509(cert, &certDer);
    // The embedded certificate is encoded again and compared byte for byte with the file on the
    // key. i2d_X509 allocated the buffer because it was passed a null pointer, hence the
    // OPENSSL_free.
    EXPECT_EQ(Bytes(certDer, certDer + certLength), deviceCert);
    OPENSSL_free(certDer);
    ASSERT_EQ(sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info), 1);
    PKCS7_SIGNER_INFO* si = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
    // Issuer and serial number together name a certificate, so the signer entry must point to the
    // one embedded certificate.
    EXPECT_EQ(X509_NAME_cmp(si->issuer_and_serial->issuer, X509_get_issuer_name(cert)), 0);
    EXPECT_EQ(ASN1_INTEGER_cmp(si->issuer_and_serial->serial, X509_get0_serialNumber(cert)), 0);
    // The envelope's digest follows the kind of device key, not the hash type asked for: an RSA
    // device signs with SHA-1 even when the request itself uses another hash.
    EXPECT_EQ(OBJ_obj2nid(si->digest_alg->algorithm), sm2Device ? NID_sm3 : NID_sha1);
    // For SM2 the raw signature is verified directly over the request DER. For RSA, PKCS7_verify
    // does it with the embedded certificate; PKCS7_NOVERIFY skips only the check of the
    // certificate chain, and the signature is still verified.
    if (sm2Device) {
        EVP_PKEY* deviceKey = X509_get0_pubkey(cert);
        EXPECT_TRUE(pki::Sm2Verify(deviceKey, der, si->enc_digest->data,
                                   static_cast<size_t>(si->enc_digest->length)));
    } else {
        BioPtr data(BIO_new_mem_buf(der.data(), static_cast<int>(der.size())));
        EXPECT_EQ(PKCS7_verify(p7.get(), nullptr, nullptr, data.get(), nullptr, PKCS7_NOVERIFY), 1);
    }
}

// ---- every key type by every hash type, on both device key kinds ----

struct Combination {
    uint32_t deviceKey;  // CVSK_DEVICE_*
    uint32_t keyType, hashType;
};

// GoogleTest finds this function by its name and argument type and uses it in failure messages,
// which would otherwise show the struct as raw bytes.
void PrintTo(const Combination& c, std::ostream* os) {
    *os << "device " << c.deviceKey << ", key type " << c.keyType << ", hash type " << c.hashType;
}

// Test names may hold only letters, digits and underscores and must be unique, so all three values
// go in. An SM2 device with key type 4 and hash type 5 becomes Sm2Device_Key4_Hash5.
std::string Name(const ::testing::TestParamInfo<Combination>& info) {
    const Combination& c = info.param;
    return std::string(c.deviceKey == CVSK_DEVICE_SM2 ? "Sm2Device" : "Rsa2048Device") + "_Key" +
           std::to_string(c.keyType) + "_Hash" + std::to_string(c.hashType);
}

// Two device kinds, three key types and five hash types give 30 combinations. Key type 3 is left
// out because the call refuses it before it changes anything on the key.
std::vector<Combination> AllCombinations() {
    std::vector<Combination> out;
    for (uint32_t device : {CVSK_DEVICE_RSA2048, CVSK_DEVICE_SM2})
        for (uint32_t key : {1u, 2u, 4u})
            for (uint32_t hash = 1; hash <= 5; ++hash) out.push_back({device, key, hash});
    return out;
}

class EnrolCombination : public ::testing::TestWithParam<Combination> {};

TEST_P(EnrolCombination, ThroughTheExport) {
    const Combination& c = GetParam();
    const std::string serial =
        "EC" + std::to_string(c.deviceKey) + std::to_string(c.keyType) + std::to_string(c.hashType);
    softkey::ScopedKey key(serial, c.deviceKey);
    ASSERT_TRUE(key.ok());
    // Key type 4 is SM2, while 1 and 2 are RSA with 1024 and 2048 bits. Hash type 5 is SM3. Only
    // when both or neither of these flags are set does the enrolment succeed.
    const bool sm2Key = c.keyType == 4;
    const bool sm3 = c.hashType == 5;
    Result r = Enrol(serial, c.keyType, c.hashType);
    std::vector<CvskContainerInfo> containers = softkey::Containers(serial);
    // The new container stays on the key whatever the outcome.
    ASSERT_EQ(containers.size(), 1u);
    EXPECT_EQ(containers[0].keyType[2], sm2Key ? 2u : 1u);
    EXPECT_EQ(containers[0].keyBits[2], c.keyType == 1 ? 1024u : c.keyType == 2 ? 2048u : 256u);
    EXPECT_EQ(containers[0].keyFlags[2], sm2Key ? 6u : 7u);

    // This pairing is refused late: the container checked above already exists when the error
    // comes back, unlike values outside the tables, which are refused before any change.
    if (sm2Key && !sm3) {
        // The request would name no algorithm for SM2 with this hash.
        EXPECT_EQ(r.status, TZ_INVALID_ARGUMENT);
        return;
    }
    if (!sm2Key && sm3) {
        // The key assembles the request with the SM2-with-SM3 identifier it
        // was handed, the library with RSA-with-SM3: the device signature
        // covers other bytes than the library's request.
        EXPECT_EQ(r.status, TZ_BAD_SIGNATURE);
        return;
    }
    // Of the 30 combinations 18 get here: RSA keys with hash types 1 to 4, which makes 16 over
    // both devices, and SM2 with SM3 once per device.
    ASSERT_EQ(r.status, TZ_OK);
    ExpectValidEnrolment(r, serial, sm2Key, c.deviceKey == CVSK_DEVICE_SM2, 0);
}

INSTANTIATE_TEST_SUITE_P(All, EnrolCombination, ::testing::ValuesIn(AllCombinations()), Name);

// ---- behaviour around the flow; SM2 keys throughout, they are quick ----

class EnrolFlow : public ::testing::Test {
protected:
    void SetUp() override { softkey::Env(); }
    // Clears injected faults and changed settings here as well as in the tests, because a failed
    // ASSERT leaves a test early and would otherwise carry them into the next one.
    void TearDown() override {
        softkey::Env().failClear(nullptr);
        softkey::RestoreSettings();
    }
    // One counter serves all prefixes, so no two calls in a process return the same serial, and a
    // test never meets containers left under an earlier serial.
    static std::string NewSerial(const std::string& prefix) {
        static int n = 0;
        return prefix + std::to_string(++n);
    }
};

// The second enrolment marks the container of the first one and leaves its own unmarked. A single
// enrolment would not show this, since there is no earlier container to mark.
TEST_F(EnrolFlow, EarlierContainersGetTheControlValue) {
    const std::string serial = NewSerial("CTL");
    softkey::ScopedKey key_serial(serial, CVSK_DEVICE_SM2);
    ASSERT_TRUE(key_serial.ok());
    ASSERT_EQ(Enrol(serial, 4, 5).status, TZ_OK);
    Result second = Enrol(serial, 4, 5);
    ASSERT_EQ(second.status, TZ_OK);
    auto containers = softkey::Containers(serial);
    ASSERT_EQ(containers.size(), 2u);
    EXPECT_TRUE(containers[0].controlSet);
    EXPECT_EQ(containers[0].controlValue, 0x33u);
    EXPECT_FALSE(containers[1].controlSet);
    // Turning one side into a string makes this a comparison of the texts; two plain arrays would
    // be compared by address.
    EXPECT_NE(std::string(containers[0].name), containers[1].name);
    EXPECT_EQ(std::strlen(containers[1].name), 36u);
    ExpectValidEnrolment(second, serial, true, true, 1);
}

// The call holds the runtime (its curve groups) for itself: it needs no
// TzInitialize and leaves no reference behind.
TEST_F(EnrolFlow, RuntimeHeldForTheCallOnly) {
    const std::string serial = NewSerial("RUN");
    softkey::ScopedKey key(serial, CVSK_DEVICE_SM2);
    ASSERT_TRUE(key.ok());
    Result r = Enrol(serial, 4, 5);
    ASSERT_EQ(r.status, TZ_OK);
    ExpectValidEnrolment(r, serial, true, true, 0);
    // RuntimeStop returns Failed when there is no reference to give up, so Failed is the wanted
    // result here. A reference left by the enrolment would let the stop succeed.
    EXPECT_EQ(runtime::RuntimeStop(), Status::Failed) << "a reference was left";
    ASSERT_EQ(TzInitialize(), TZ_OK);
    // With the runtime already started by the caller, the enrolment must give back only its own
    // reference. If it gave back the caller's too, the TzUninitialize below would have nothing to
    // release.
    EXPECT_EQ(Enrol(serial, 4, 5).status, TZ_OK);
    EXPECT_EQ(TzUninitialize(), TZ_OK);
    EXPECT_EQ(runtime::RuntimeStop(), Status::Failed);
}

TEST_F(EnrolFlow, AbsentArguments) {
    const std::string serial = NewSerial("ARG");
    softkey::ScopedKey key_serial(serial, CVSK_DEVICE_SM2);
    ASSERT_TRUE(key_serial.ok());
    char req[16], env[16];
    // The two variables are shared by the rows: zero stands for an offered length of 0, room for
    // the true size of the small buffers. A missing buffer takes precedence over a zero length and
    // gives TZ_BAD_PARAMETER, not TZ_BUFFER_TOO_SMALL.
    uint32_t zero = 0, room = sizeof req;
    struct Row {
        const char* name;
        const char* serial;
        char* request;
        uint32_t* requestLength;
        char* envelope;
        uint32_t* envelopeLength;
        uint32_t status;
    } rows[] = {
        {"no request length", serial.c_str(), req, nullptr, env, &room, TZ_BAD_PARAMETER},
        {"no envelope length", serial.c_str(), req, &room, env, nullptr, TZ_BAD_PARAMETER},
        {"no lengths and no buffers", serial.c_str(), nullptr, nullptr, nullptr, nullptr,
         TZ_BAD_PARAMETER},
        {"no request buffer", serial.c_str(), nullptr, &room, env, &room, TZ_BAD_PARAMETER},
        {"no envelope buffer", serial.c_str(), req, &room, nullptr, &room, TZ_BAD_PARAMETER},
        {"no buffer before a zero length", serial.c_str(), nullptr, &zero, env, &room,
         TZ_BAD_PARAMETER},
        {"no serial", nullptr, req, &room, env, &room, TZ_BAD_PARAMETER},
        {"request length 0", serial.c_str(), req, &zero, env, &room, TZ_BUFFER_TOO_SMALL},
        {"envelope length 0", serial.c_str(), req, &room, env, &zero, TZ_BUFFER_TOO_SMALL},
        {"unknown serial", "NO-SUCH-KEY", req, &room, env, &room, TZ_NOT_FOUND},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        EXPECT_EQ(TzGenP10WithDevSign(r.serial, 4, 5, r.request, r.requestLength, r.envelope,
                                      r.envelopeLength),
                  r.status);
        // A length of 0 is refused without reporting the size needed. Only a short but nonzero
        // length gets a size back, as the buffer tests further down show.
        EXPECT_EQ(zero, 0u);
    }
    EXPECT_TRUE(softkey::Containers(serial).empty());
}

TEST_F(EnrolFlow, ArgumentsOutsideTheTablesOnAReadyKey) {
    const std::string serial = NewSerial("TAB");
    softkey::ScopedKey key_serial(serial, CVSK_DEVICE_SM2);
    ASSERT_TRUE(key_serial.ok());
    struct Row {
        uint32_t keyType, hashType;
    } rows[] = {{3, 5}, {0, 5}, {5, 5}, {4, 0}, {4, 6}, {1, 0xFFFFFFFF}};
    // Each row has just one value outside its table: key types 0, 3 and 5 with a good hash type,
    // then hash types 0, 6 and 0xFFFFFFFF with a good key type. As the key is ready, KEY_NOT_READY
    // cannot mask the result.
    for (const Row& r : rows) {
        SCOPED_TRACE(::testing::Message() << r.keyType << " " << r.hashType);
        EXPECT_EQ(Enrol(serial, r.keyType, r.hashType).status, TZ_BAD_PARAMETER);
    }
    EXPECT_TRUE(softkey::Containers(serial).empty()) << "refused before any change";
}

// Key-file form of an RSA key: 00, size (2 bytes), algorithm 2, modulus, exponent.
Bytes RsaKeyFile(const Bytes& modulus, const Bytes& exponent4) {
    // The size counts the bytes of the modulus, high byte first: 128 bytes give the header 00 00
    // 80 02, and 256 bytes give 00 01 00 02.
    Bytes f = {0x00, static_cast<uint8_t>(modulus.size() >> 8),
               static_cast<uint8_t>(modulus.size()), 0x02};
    f.insert(f.end(), modulus.begin(), modulus.end());
    f.insert(f.end(), exponent4.begin(), exponent4.end());
    return f;
}

// Each row alters a new key's device files so that the public key file and the certificate
// disagree, cannot be read or have an unsupported size, except for the exponent row, which stays
// ready.
TEST_F(EnrolFlow, DeviceReadiness) {
    struct Row {
        const char* name;
        uint32_t deviceKey;
        // Changes the key's device files; the key is then ready or not.
        void (*alter)(const std::string& serial);
        bool ready;
    } rows[] = {
        {"SM2 key file differing in Y", CVSK_DEVICE_SM2,
         [](const std::string& s) {
             Bytes f = softkey::ReadFile(s, CVSK_FILE_DEVICE_PUBLIC);
             // The offset skips the 4-byte header and the 32 bytes of X and lands on the last byte
             // of Y. A comparison that stops after X, or one byte early, would miss the change.
             f[4 + 32 + 31] ^= 0x01;
             softkey::WriteFile(s, CVSK_FILE_DEVICE_PUBLIC, f);
         },
         false},
        {"SM2 key file differing in X", CVSK_DEVICE_SM2,
         [](const std::string& s) {
             Bytes f = softkey::ReadFile(s, CVSK_FILE_DEVICE_PUBLIC);
             f[4] ^= 0x80;
             softkey::WriteFile(s, CVSK_FILE_DEVICE_PUBLIC, f);
         },
         false},
        {"RSA key file with another exponent", CVSK_DEVICE_RSA1024,
         [](const std::string& s) {
             Bytes f = softkey::ReadFile(s, CVSK_FILE_DEVICE_PUBLIC);
             size_t size = size_t{f[1]} << 8 | f[2];
             // The modulus is kept and only the exponent changes, yet the key counts as ready: the
             // check compares the modulus and leaves the exponent aside.
             Bytes modulus(f.begin() + 4, f.begin() + 4 + static_cast<long>(size));
             softkey::WriteFile(s, CVSK_FILE_DEVICE_PUBLIC, RsaKeyFile(modulus, {0, 0, 0, 3}));
         },
         true},
        {"RSA key file differing in the modulus", CVSK_DEVICE_RSA1024,
         [](const std::string& s) {
             Bytes f = softkey::ReadFile(s, CVSK_FILE_DEVICE_PUBLIC);
             f[4 + 100] ^= 0x10;
             softkey::WriteFile(s, CVSK_FILE_DEVICE_PUBLIC, f);
         },
         false},
        {"RSA key file holding a prefix of the modulus", CVSK_DEVICE_RSA2048,
         [](const std::string& s) {
             Bytes f = softkey::ReadFile(s, CVSK_FILE_DEVICE_PUBLIC);
             // Takes the first 128 of 256 modulus bytes, and RsaKeyFile writes a matching size.
             // The file is consistent in itself, so only comparing the lengths, and not just the
             // bytes present, tells it from the certificate.
             Bytes half(f.begin() + 4, f.begin() + 4 + 128);
             softkey::WriteFile(s, CVSK_FILE_DEVICE_PUBLIC, RsaKeyFile(half, {0, 1, 0, 1}));
         },
         false},
        {"RSA-1536 device key and certificate", CVSK_DEVICE_RSA1024,
         [](const std::string& s) {
             // Certificate and key file are both made from this new key and agree with each other,
             // which leaves the size of 1536 bits as the reason for the refusal.
             EvpPkeyPtr key = pki::NewRsaKey(1536);
             Bytes cert = pki::MakeCertificate(key.get(), key.get(), {0x05}, "D", "D");
             softkey::WriteFile(s, CVSK_FILE_DEVICE_CERT, cert);
             BIGNUM* n = nullptr;
             EVP_PKEY_get_bn_param(key.get(), "n", &n);
             Bytes modulus(192);
             // Writes the modulus at the fixed width of 192 bytes, the size the file header will
             // state. EVP_PKEY_get_bn_param allocated n, so it is freed here.
             BN_bn2binpad(n, modulus.data(), 192);
             BN_free(n);
             softkey::WriteFile(s, CVSK_FILE_DEVICE_PUBLIC, RsaKeyFile(modulus, {0, 1, 0, 1}));
         },
         false},
        {"certificate that does not parse", CVSK_DEVICE_SM2,
         [](const std::string& s) {
             // This is valid DER, a sequence of length 3 holding the integer 5, so reading the
             // file by its header works and the failure comes from parsing it as a certificate.
             softkey::WriteFile(s, CVSK_FILE_DEVICE_CERT, Hex("30 03 02 01 05"));
         },
         false},
        {"certificate header longer than 4 bytes", CVSK_DEVICE_SM2,
         [](const std::string& s) {
             // The byte 84 announces four length bytes, which makes the header 6 bytes long
             // although the content is the same 3 bytes as in the row above.
             softkey::WriteFile(s, CVSK_FILE_DEVICE_CERT, Hex("30 84 00 00 00 03 02 01 05"));
         },
         false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string serial = NewSerial("RDY");
        softkey::ScopedKey key_serial(serial, r.deviceKey);
        ASSERT_TRUE(key_serial.ok());
        r.alter(serial);
        // Key type 3 is refused after the check: ready keys say so with
        // BadParameter, keys not ready with KeyNotReady.
        EXPECT_EQ(Enrol(serial, 3, 2).status, r.ready ? TZ_BAD_PARAMETER : KEY_NOT_READY);
        if (!r.ready) {
            // The same verdict must come with arguments that a ready key accepts, so it does not
            // depend on the bad key type used above.
            EXPECT_EQ(Enrol(serial, 4, 5).status, KEY_NOT_READY);
        }
        EXPECT_TRUE(softkey::Containers(serial).empty());
    }
}

// The newContainers column shows how far the flow got. A failure up to ContainerCreate leaves
// nothing new, while from KeyPairGenerate on the container exists and is not removed when the call
// fails.
TEST_F(EnrolFlow, EachKeyOperationFailingInTurn) {
    struct Row {
        const char* name;
        uint32_t op;
        uint32_t status;       // what the call returns
        size_t newContainers;  // containers the failed call leaves
        bool withContainer;    // the key holds a container beforehand
    } rows[] = {
        {"SlotEnumerate", CVSK_OP_SLOT_ENUMERATE, kOther, 0, false},
        {"SlotGetSerialNumber: every slot skipped", CVSK_OP_SLOT_GET_SERIAL_NUMBER, TZ_NOT_FOUND, 0,
         false},
        {"SlotBeginExchange: not ready", CVSK_OP_SLOT_BEGIN_EXCHANGE, KEY_NOT_READY, 0, false},
        {"Transmit: not ready", CVSK_OP_TRANSMIT, KEY_NOT_READY, 0, false},
        {"SelectFile: not ready", CVSK_OP_SELECT_FILE, KEY_NOT_READY, 0, false},
        {"ContainerEnumerate", CVSK_OP_CONTAINER_ENUMERATE, kOther, 0, false},
        {"ContainerControl", CVSK_OP_CONTAINER_CONTROL, kOther, 0, true},
        {"ContainerCreate", CVSK_OP_CONTAINER_CREATE, kOther, 0, false},
        {"KeyPairGenerate", CVSK_OP_KEY_PAIR_GENERATE, kOther, 1, false},
        {"PublicKeyExport", CVSK_OP_PUBLIC_KEY_EXPORT, kOther, 1, false},
        {"SlotControl", CVSK_OP_SLOT_CONTROL, kOther, 1, false},
        {"GetDeviceInfo", CVSK_OP_GET_DEVICE_INFO, kOther, 1, false},
        {"GetChallenge", CVSK_OP_GET_CHALLENGE, kOther, 1, false},
        {"DeviceAuthenticate", CVSK_OP_DEVICE_AUTHENTICATE, kOther, 1, false},
        {"SignRequest", CVSK_OP_SIGN_REQUEST, kOther, 1, false},
        {"SlotEndExchange: result ignored", CVSK_OP_SLOT_END_EXCHANGE, TZ_OK, 1, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string serial = NewSerial("FLT");
        softkey::ScopedKey key_serial(serial, CVSK_DEVICE_SM2);
        ASSERT_TRUE(key_serial.ok());
        // ContainerControl is applied to containers from earlier enrolments. On an empty key it
        // would not be called, and the injected fault would never be met.
        if (r.withContainer) {
            ASSERT_EQ(Enrol(serial, 4, 5).status, TZ_OK);
        }
        const size_t before = softkey::Containers(serial).size();
        // Enough failures for every slot's serial read; one for the others.
        const uint32_t count = r.op == CVSK_OP_SLOT_GET_SERIAL_NUMBER ? 32u : 1u;
        ASSERT_EQ(softkey::Env().failNext(nullptr, r.op, count, kOther), 0u);
        Result result = Enrol(serial, 4, 5);
        EXPECT_EQ(result.status, r.status);
        // Some of the 32 serial failures may still be pending, and they would make the repeated
        // enrolment below fail as well.
        softkey::Env().failClear(nullptr);
        EXPECT_EQ(softkey::Containers(serial).size(), before + r.newContainers);
        if (result.status == TZ_OK) ExpectValidEnrolment(result, serial, true, true, 0);
        // The key works again once the fault is gone.
        EXPECT_EQ(Enrol(serial, 4, 5).status, TZ_OK);
    }
}

// Out of memory in the readiness check is no verdict on the key: the call
// returns it, where every other failure there is "not ready" (above).
TEST_F(EnrolFlow, ReadinessCheckPassesOutOfMemoryOn) {
    for (uint32_t op : {CVSK_OP_SLOT_BEGIN_EXCHANGE, CVSK_OP_TRANSMIT, CVSK_OP_SELECT_FILE}) {
        SCOPED_TRACE(op);
        const std::string serial = NewSerial("OOM");
        softkey::ScopedKey key_serial(serial, CVSK_DEVICE_SM2);
        ASSERT_TRUE(key_serial.ok());
        ASSERT_EQ(softkey::Env().failNext(nullptr, op, 1, TZ_NO_MEMORY), 0u);
        EXPECT_EQ(Enrol(serial, 4, 5).status, TZ_NO_MEMORY);
        softkey::Env().failClear(nullptr);
        EXPECT_EQ(softkey::Containers(serial).size(), 0u);
    }
}

// Missing or malformed settings are found before the key is changed, so no container appears.
// Well-formed but wrong values show only when the key rejects the cryptogram, and by then the
// container has been made.
TEST_F(EnrolFlow, DeviceAuthenticationSettings) {
    struct Row {
        const char* name;
        const char* settings;  // null: no settings file at all
        uint32_t status;
        size_t newContainers;
    } rows[] = {
        {"wrong root key", "root_key = WrongRootKey-999\ndiversification_tag = ETK1\n",
         CVSK_AUTH_FAILED, 1},
        {"wrong tag", "root_key = EnrolTestRoot-01\ndiversification_tag = XXXX\n", CVSK_AUTH_FAILED,
         1},
        {"root key missing", "diversification_tag = ETK1\n", TZ_BAD_DATA, 0},
        {"tag missing", "root_key = EnrolTestRoot-01\n", TZ_BAD_DATA, 0},
        {"root key too short", "root_key = Short\ndiversification_tag = ETK1\n", TZ_BAD_DATA, 0},
        {"no settings file", nullptr, 2 /* file not found */, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string serial = NewSerial("SET");
        softkey::ScopedKey key_serial(serial, CVSK_DEVICE_SM2);
        ASSERT_TRUE(key_serial.ok());
        if (r.settings)
            softkey::WriteSettings(r.settings);
        else
            softkey::MissingSettings();
        EXPECT_EQ(Enrol(serial, 4, 5).status, r.status);
        EXPECT_EQ(softkey::Containers(serial).size(), r.newContainers);
        softkey::RestoreSettings();
        // The same key enrols once the settings are restored, so neither the rejected attempt nor
        // the earlier settings have a lasting effect.
        EXPECT_EQ(Enrol(serial, 4, 5).status, TZ_OK);
    }
}

// The key's device signature does not verify against its certificate: it
// signs with another private key than the certificate certifies.
TEST_F(EnrolFlow, DeviceSignatureNotMatchingTheCertificate) {
    struct Row {
        const char* name;
        uint32_t deviceKey;
        std::vector<uint32_t> filesFromOtherKey;
        uint32_t keyType, hashType;
    } rows[] = {
        {"SM2 device signing with another private key",
         CVSK_DEVICE_SM2,
         {CVSK_FILE_DEVICE_PRIVATE},
         4,
         5},
        {"RSA device signing with another private key",
         CVSK_DEVICE_RSA1024,
         {CVSK_FILE_DEVICE_PRIVATE},
         4,
         5},
        {"certificate and public key of another key",
         CVSK_DEVICE_SM2,
         {CVSK_FILE_DEVICE_CERT, CVSK_FILE_DEVICE_PUBLIC},
         1,
         2},
    };
    // The altered files still pass the readiness check, since certificate and public key file
    // agree in each row. That is why the third row replaces both: changing just one would end in
    // KEY_NOT_READY before any signature is made.
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string serial = NewSerial("SIG"), other = NewSerial("SIG");
        softkey::ScopedKey key(serial, r.deviceKey), otherKey(other, r.deviceKey);
        ASSERT_TRUE(key.ok() && otherKey.ok());
        for (uint32_t file : r.filesFromOtherKey)
            ASSERT_TRUE(softkey::WriteFile(serial, file, softkey::ReadFile(other, file)));
        Result result = Enrol(serial, r.keyType, r.hashType);
        EXPECT_EQ(result.status, TZ_BAD_SIGNATURE);
        // The signature is checked before either buffer is written, so the caller gets no request
        // that lacks a matching device signature. The container made along the way stays.
        EXPECT_TRUE(result.request.empty() && result.envelope.empty()) << "nothing handed out";
        EXPECT_EQ(softkey::Containers(serial).size(), 1u);
    }
}

// Lengths of RSA-1024 requests and RSA device envelopes do not vary from
// one key pair to the next, so one call tells the sizes the next needs.
TEST_F(EnrolFlow, OutputBuffers) {
    const std::string serial = NewSerial("BUF");
    softkey::ScopedKey key_serial(serial, CVSK_DEVICE_RSA1024);
    ASSERT_TRUE(key_serial.ok());
    Result full = Enrol(serial, 1, 2);
    ASSERT_EQ(full.status, TZ_OK);
    // The reported lengths leave out the terminator, so the smallest room that works is one more.
    // These two values are the exact sizes for the rows below.
    const uint32_t req = full.requestLength + 1, env = full.envelopeLength + 1;
    ASSERT_GT(req, 100u);
    struct Row {
        const char* name;
        uint32_t requestRoom, envelopeRoom;
        uint32_t status;
        bool requestWritten, envelopeWritten;
    } rows[] = {
        {"exact sizes", req, env, TZ_OK, true, true},
        {"request buffer of 10", 10, env, TZ_BUFFER_TOO_SMALL, false, true},
        {"request one short", req - 1, kRoom, TZ_BUFFER_TOO_SMALL, false, true},
        {"envelope one short", kRoom, env - 1, TZ_BUFFER_TOO_SMALL, true, false},
        {"both too small", 1, 1, TZ_BUFFER_TOO_SMALL, false, false},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // The two texts are handled separately: when one does not fit, the other is still written,
        // even though the call as a whole returns TZ_BUFFER_TOO_SMALL.
        Result out = Enrol(serial, 1, 2, r.requestRoom, r.envelopeRoom);
        EXPECT_EQ(out.status, r.status);
        // A text that fits is written, its length the characters; one that
        // does not fit is not, its length a size any request of its kind
        // fits (at least what this one needs).
        if (r.requestWritten) {
            EXPECT_EQ(out.requestLength, req - 1);
            EXPECT_EQ(out.request.size(), req - 1);
        } else {
            // The size reported for a text that does not fit is an upper bound, so it may exceed
            // what this request needs. It already includes the terminator, unlike the length of a
            // written text.
            EXPECT_GE(out.requestLength, req);
            EXPECT_TRUE(out.request.empty());
        }
        if (r.envelopeWritten) {
            EXPECT_EQ(out.envelopeLength, env - 1);
            EXPECT_EQ(out.envelope.size(), env - 1);
        } else {
            EXPECT_GE(out.envelopeLength, env);
            EXPECT_TRUE(out.envelope.empty());
        }
    }
}

// Every call makes a new key pair, whose texts may be longer than the last
// ones (SM2 signatures vary in DER length): a short buffer learns a size
// that any request of its key type and hash fits, the same every time, so
// a retry with it succeeds every time.
TEST_F(EnrolFlow, RetryWithTheReportedSizesSucceeds) {
    // Each try leaves two containers; a key holds 32.
    struct Row {
        const char* name;
        uint32_t deviceKey, keyType, hashType;
        int tries;
    } rows[] = {
        {"SM2 key, SM2 device", CVSK_DEVICE_SM2, 4, 5, 15},
        {"RSA-1024 key, RSA-1024 device", CVSK_DEVICE_RSA1024, 1, 2, 3},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        const std::string serial = NewSerial("RTY");
        softkey::ScopedKey key(serial, r.deviceKey);
        ASSERT_TRUE(key.ok());
        uint32_t reportedRequest = 0, reportedEnvelope = 0;
        for (int i = 0; i < r.tries; ++i) {
            SCOPED_TRACE(i);
            // The room is 1 and not 0, because a zero length is refused at once without a size.
            // With 1 the flow runs to its end and leaves a container.
            Result small = Enrol(serial, r.keyType, r.hashType, 1, 1);
            ASSERT_EQ(small.status, TZ_BUFFER_TOO_SMALL);
            // The first try sets the sizes that every later try must report again, although each
            // one is made with a new key pair.
            if (i == 0) {
                reportedRequest = small.requestLength;
                reportedEnvelope = small.envelopeLength;
            }
            EXPECT_EQ(small.requestLength, reportedRequest);
            EXPECT_EQ(small.envelopeLength, reportedEnvelope);
            Result retry =
                Enrol(serial, r.keyType, r.hashType, small.requestLength, small.envelopeLength);
            ASSERT_EQ(retry.status, TZ_OK);
            // Try i puts the container of the short call at index 2i and that of the retry at 2i +
            // 1, so for i = 2 the request must hold the key of container 5. Fifteen tries fill 30
            // containers, within the limit of 32.
            ExpectValidEnrolment(retry, serial, r.keyType == 4, r.deviceKey == CVSK_DEVICE_SM2,
                                 2 * static_cast<uint32_t>(i) + 1);
        }
    }
}

}  // namespace
}  // namespace corvane::enrol
