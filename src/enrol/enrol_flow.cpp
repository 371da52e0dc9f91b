#include "enrol/enrol_flow.h"

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <new>
#include <vector>

#include <openssl/crypto.h>

#include "asn1/base64.h"
#include "asn1/x509.h"
#include "corvane/middleware.h"
#include "crypto/hash.h"
#include "crypto/verify.h"
#include "enrol/device_auth.h"
#include "enrol/envelope.h"
#include "enrol/mapping.h"
#include "enrol/request_builder.h"
#include "keyaccess/key_files.h"
#include "keyaccess/key_match.h"
#include "keyaccess/slots.h"
#include "runtime/runtime.h"

namespace corvane::enrol {
namespace {

constexpr uint32_t kGenerateFlagsRsa = 7;
constexpr uint32_t kGenerateFlagsSm2 = 6;
constexpr uint32_t kSlotControlCode = 1;
constexpr uint32_t kSm2SignatureLength = 64;

// Size the padded Base64 text of n bytes needs with its zero.
uint64_t Base64Needed(uint32_t n) { return 4 * ((uint64_t{n} + 2) / 3) + 1; }

// The working buffers of one call, on the heap: they are large.
struct Work {
    char containerName[kContainerNameRoom];
    PublicKeyRecord newKey;
    char subject[kFlowObjectRoom];
    uint8_t requestInfo[kFlowObjectRoom];
    uint8_t signatureAlgorithm[64];
    uint8_t certificate[kFlowObjectRoom];
    asn1::ParsedCertificate device;
    SigningParameters params;
    uint8_t request[kFlowObjectRoom];
    uint8_t envelope[kFlowObjectRoom];
};

Status Generate(Work& w, const char* serial, uint32_t keyTypeArgument, uint32_t hashArgument,
                char* request, uint32_t* requestLength, char* envelope, uint32_t* envelopeLength) {
    const keyaccess::Middleware* bound = nullptr;
    CORVANE_TRY(keyaccess::EnsureBound(&bound));
    const keyaccess::Middleware& mw = *bound;

    uint32_t slot = 0;
    CORVANE_TRY(keyaccess::FindSlotBySerial(mw, serial, &slot));
    // The subject is CN=<serial>: a serial the name text would split into
    // other attributes is refused before the key is touched.
    if (!keyaccess::SerialFitsTextForms(serial)) return Status::BadData;

    // A check that fails or finds the keys differ is "not ready"; out of
    // memory is no verdict on the key and is returned as it is.
    uint32_t ready = 0;
    const Status checked = CheckDeviceReady(mw, slot, &ready);
    if (checked == Status::NoMemory) return checked;
    if (!ready) return Status::KeyNotReady;

    uint32_t keyType = 0, bits = 0, hash = 0;
    CORVANE_TRY(MapKeyTypeArgument(keyTypeArgument, &keyType, &bits));
    CORVANE_TRY(MapHashArgument(hashArgument, &hash));

    // Device authentication needs its settings; without them nothing is
    // generated.
    {
        uint8_t root[16], tag[4];
        Status s = LoadDeviceAuthSettings(root, tag);
        OPENSSL_cleanse(root, sizeof root);
        CORVANE_TRY(s);
    }

    const bool rsa = keyType == TZ_KEY_TYPE_RSA;
    const uint32_t newKeyAlgorithm = rsa ? 0 : 1;
    const uint32_t flags = rsa ? kGenerateFlagsRsa : kGenerateFlagsSm2;

    keyaccess::ContainerList existing;
    CORVANE_TRY(keyaccess::EnumerateContainers(mw, slot, &existing));
    for (uint32_t i = 0; i < existing.count; ++i)
        CORVANE_TRY(mw.ContainerControl(existing.ids[i], kContainerControlValue));

    CORVANE_TRY(NewContainerName(w.containerName));
    uint32_t container = 0;
    CORVANE_TRY(mw.ContainerCreate(slot, w.containerName, &container));
    CORVANE_TRY(mw.KeyPairGenerate(container, TZ_KEY_SPEC_SIGNATURE, keyType, bits, flags));
    CORVANE_TRY(keyaccess::ExportPublicKey(mw, container, TZ_KEY_SPEC_SIGNATURE, &w.newKey));

    int n = std::snprintf(w.subject, sizeof w.subject, "CN=%s", serial);
    if (n < 0 || static_cast<size_t>(n) >= sizeof w.subject) return Status::BadLength;
    uint32_t infoLength = sizeof w.requestInfo;
    CORVANE_TRY(BuildRequestInfo(&w.newKey, w.subject, w.requestInfo, &infoLength));
    uint32_t algorithmLength = 0;
    CORVANE_TRY(HashSignatureAlgorithmDer(hash, w.signatureAlgorithm, &algorithmLength));

    const uint32_t control[2] = {1, 0};
    CORVANE_TRY(mw.SlotControl(slot, kSlotControlCode, control));
    CORVANE_TRY(AuthenticateDevice(mw, slot));

    uint32_t certificateLength = 0;
    CORVANE_TRY(keyaccess::ReadDeviceCertificate(mw, slot, w.certificate, &certificateLength));
    CORVANE_TRY(asn1::ParseCertificate(w.certificate, certificateLength, nullptr, 0, &w.device));
    const PublicKeyRecord& deviceKey = w.device.subjectKey;
    const bool rsaDevice = deviceKey.keyType == TZ_KEY_TYPE_RSA;
    const uint32_t deviceType = rsaDevice ? kDeviceSignatureRsa : kDeviceSignatureSm2;
    const uint32_t deviceHash = rsaDevice ? crypto::kHashSha1 : crypto::kHashSm3;

    SigningParameters& p = w.params;
    std::memset(&p, 0, sizeof p);
    p.newKeyAlgorithm = newKeyAlgorithm;
    p.requestHash = hash;
    p.deviceHash = deviceHash;
    p.deviceKeyFile = kFileDevicePrivateKey;
    p.deviceKeyAlgorithm = rsaDevice ? 0 : 1;
    p.requestInfo = w.requestInfo;
    p.requestInfoLength = infoLength;
    p.signatureAlgorithm = w.signatureAlgorithm;
    p.signatureAlgorithmLength = algorithmLength;
    p.requestSignatureLength = kRawSignatureRoom;
    p.deviceSignatureLength = kRawSignatureRoom;
    p.reservedAreaSize = sizeof p.reservedArea;
    CORVANE_TRY(mw.SignRequest(container, TZ_KEY_SPEC_SIGNATURE, &p));
    CORVANE_TRY(CheckReturnedSignatures(p, w.newKey, deviceKey));

    uint32_t requestDerLength = sizeof w.request;
    CORVANE_TRY(AssembleSignedRequest(w.requestInfo, infoLength, p.requestSignature,
                                      p.requestSignatureLength, hash, w.request,
                                      &requestDerLength));
    // A signature made with another RSA key shows as a malformed PKCS#1
    // block: it does not verify either.
    Status verified =
        crypto::SignatureVerify(&deviceKey, 1, deviceHash, w.request, requestDerLength,
                                p.deviceSignature, p.deviceSignatureLength);
    if (verified == Status::BadData) verified = Status::BadSignature;
    CORVANE_TRY(verified);

    uint32_t envelopeDerLength = 0;
    CORVANE_TRY(BuildDeviceSignatureEnvelope(
        w.envelope, &envelopeDerLength, ByteSpan(w.certificate, certificateLength), deviceHash,
        deviceType, ByteSpan(p.deviceSignature, p.deviceSignatureLength)));

    // Each text goes out when its buffer holds it with its zero; a buffer
    // too small learns the size that any next request fits.
    TextBounds bounds;
    if (*requestLength < Base64Needed(requestDerLength) ||
        *envelopeLength < Base64Needed(envelopeDerLength)) {
        CORVANE_TRY(LargestTexts(keyType, bits, hash, w.subject,
                                 ByteSpan(w.certificate, certificateLength), deviceKey, &bounds));
    }
    bool tooSmall = false;
    struct Text {
        const uint8_t* der;
        uint32_t length;
        char* out;
        uint32_t* outLength;
        uint32_t bound;
    } texts[2] = {{w.request, requestDerLength, request, requestLength, bounds.request},
                  {w.envelope, envelopeDerLength, envelope, envelopeLength, bounds.envelope}};
    for (const Text& t : texts) {
        const uint64_t needed = Base64Needed(t.length);
        if (*t.outLength < needed) {
            *t.outLength = static_cast<uint32_t>(std::max<uint64_t>(needed, t.bound));
            tooSmall = true;
            continue;
        }
        *t.outLength =
            static_cast<uint32_t>(asn1::Base64EncodePadded(t.der, t.length, t.out, *t.outLength));
    }
    return tooSmall ? Status::BufferTooSmall : Status::Ok;
}

}  // namespace

Status LargestTexts(uint32_t keyType, uint32_t bits, uint32_t hash, const char* subject,
                    ByteSpan deviceCertificate, const PublicKeyRecord& deviceKey,
                    TextBounds* bounds) {
    if (!subject || !bounds) return Status::InvalidArgument;
    struct Scratch {
        PublicKeyRecord key;
        uint8_t signature[kRawSignatureRoom];
        uint8_t info[kFlowObjectRoom];
        uint8_t request[kFlowObjectRoom];
    };
    std::unique_ptr<Scratch> s(new (std::nothrow) Scratch);
    if (!s) return Status::NoMemory;
    // Only the sizes matter: every byte 0xFF makes each integer its longest.
    std::memset(s.get(), 0xFF, sizeof(Scratch));
    PublicKeyRecord& key = s->key;
    key.keyType = keyType;
    if (keyType == TZ_KEY_TYPE_RSA) {
        key.keyLength = bits / 8;
        if (key.keyLength == 0 || key.keyLength > kRawSignatureRoom) return Status::BadKeySize;
        key.u.rsa.exponentLength = key.keyLength;
    } else if (keyType == TZ_KEY_TYPE_SM2) {
        key.keyLength = 32;
    } else {
        return Status::InvalidArgument;
    }
    uint32_t infoLength = sizeof s->info;
    CORVANE_TRY(BuildRequestInfo(&key, subject, s->info, &infoLength));
    uint32_t requestLength = sizeof s->request;
    CORVANE_TRY(AssembleSignedRequest(s->info, infoLength, s->signature, RawSignatureLength(key),
                                      hash, s->request, &requestLength));

    const bool rsaDevice = deviceKey.keyType == TZ_KEY_TYPE_RSA;
    const uint32_t deviceSignatureLength = RawSignatureLength(deviceKey);
    if (deviceSignatureLength == 0 || deviceSignatureLength > kRawSignatureRoom)
        return Status::BadData;
    uint32_t envelopeLength = 0;
    Status built = BuildDeviceSignatureEnvelope(
        {}, &envelopeLength, deviceCertificate, rsaDevice ? crypto::kHashSha1 : crypto::kHashSm3,
        rsaDevice ? kDeviceSignatureRsa : kDeviceSignatureSm2,
        ByteSpan(s->signature, deviceSignatureLength));
    if (built != Status::BufferTooSmall) CORVANE_TRY(built);

    bounds->request = static_cast<uint32_t>(Base64Needed(requestLength));
    bounds->envelope = static_cast<uint32_t>(Base64Needed(envelopeLength));
    return Status::Ok;
}

uint32_t RawSignatureLength(const PublicKeyRecord& key) {
    return key.keyType == TZ_KEY_TYPE_SM2 ? kSm2SignatureLength : key.keyLength;
}

Status CheckReturnedSignatures(const SigningParameters& params, const PublicKeyRecord& newKey,
                               const PublicKeyRecord& deviceKey) {
    if (params.requestSignatureLength > kRawSignatureRoom ||
        params.deviceSignatureLength > kRawSignatureRoom ||
        params.requestSignatureLength != RawSignatureLength(newKey) ||
        params.deviceSignatureLength != RawSignatureLength(deviceKey))
        return Status::BadData;
    return Status::Ok;
}

Status GenerateRequestWithDeviceSignature(const char* serial, uint32_t keyTypeArgument,
                                          uint32_t hashArgument, char* request,
                                          uint32_t* requestLength, char* envelope,
                                          uint32_t* envelopeLength) {
    if (!requestLength || !envelopeLength) return Status::BadParameter;
    if (!request || !envelope || !serial) return Status::BadParameter;
    if (*envelopeLength == 0 || *requestLength == 0) return Status::BufferTooSmall;

    runtime::RuntimeReference runtime;
    CORVANE_TRY(runtime.status());
    std::unique_ptr<Work> work(new (std::nothrow) Work());
    if (!work) return Status::NoMemory;
    Status s = Generate(*work, serial, keyTypeArgument, hashArgument, request, requestLength,
                        envelope, envelopeLength);
    OPENSSL_cleanse(work.get(), sizeof(Work));
    return s;
}

}  // namespace corvane::enrol
