#include "enrol/enrol_flow.h"

#include <cstdio>
#include <cstring>
#include <memory>
#include <vector>

#include <openssl/crypto.h>

#include "api/binding.h"
#include "api/key_files.h"
#include "api/key_match.h"
#include "api/slots.h"
#include "asn1/base64.h"
#include "asn1/x509.h"
#include "corvane/middleware.h"
#include "crypto/hash.h"
#include "crypto/verify.h"
#include "enrol/device_auth.h"
#include "enrol/envelope.h"
#include "enrol/mapping.h"
#include "enrol/request_builder.h"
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
                char* request, uint32_t* requestLength, char* envelope,
                uint32_t* envelopeLength) {
    CORVANE_TRY(api::EnsureBound());
    const SlotFunctionList& mw = api::Middleware();

    uint32_t slot = 0;
    CORVANE_TRY(api::FindSlotBySerial(serial, &slot));

    uint32_t ready = 0;
    (void)CheckDeviceReady(slot, &ready);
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

    api::ContainerList existing;
    CORVANE_TRY(api::EnumerateContainers(slot, &existing));
    for (uint32_t i = 0; i < existing.count; ++i)
        CORVANE_TRY(FromCode(mw.ContainerControl(existing.ids[i], kContainerControlValue)));

    CORVANE_TRY(NewContainerName(w.containerName));
    uint32_t container = 0;
    CORVANE_TRY(FromCode(mw.ContainerCreate(slot, w.containerName, &container)));
    CORVANE_TRY(
        FromCode(mw.KeyPairGenerate(container, TZ_KEY_SPEC_SIGNATURE, keyType, bits, flags)));
    CORVANE_TRY(api::ExportPublicKey(container, TZ_KEY_SPEC_SIGNATURE, &w.newKey));

    int n = std::snprintf(w.subject, sizeof w.subject, "CN=%s", serial);
    if (n < 0 || static_cast<size_t>(n) >= sizeof w.subject) return Status::BadLength;
    uint32_t infoLength = sizeof w.requestInfo;
    CORVANE_TRY(BuildRequestInfo(&w.newKey, w.subject, w.requestInfo, &infoLength));
    uint32_t algorithmLength = 0;
    CORVANE_TRY(HashSignatureAlgorithmDer(hash, w.signatureAlgorithm, &algorithmLength));

    const uint32_t control[2] = {1, 0};
    CORVANE_TRY(FromCode(mw.SlotControl(slot, kSlotControlCode, control)));
    CORVANE_TRY(AuthenticateDevice(slot));

    uint32_t certificateLength = 0;
    CORVANE_TRY(api::ReadDeviceCertificate(slot, w.certificate, &certificateLength));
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
    CORVANE_TRY(FromCode(mw.SignRequest(container, TZ_KEY_SPEC_SIGNATURE, &p)));
    CORVANE_TRY(CheckReturnedSignatures(p, w.newKey, deviceKey));

    uint32_t requestDerLength = sizeof w.request;
    CORVANE_TRY(AssembleSignedRequest(w.requestInfo, infoLength, p.requestSignature,
                                      p.requestSignatureLength, hash, w.request,
                                      &requestDerLength));
    // A signature made with another RSA key shows as a malformed PKCS#1
    // block: it does not verify either.
    Status verified = crypto::SignatureVerify(&deviceKey, 1, deviceHash, w.request,
                                              requestDerLength, p.deviceSignature,
                                              p.deviceSignatureLength);
    if (verified == Status::BadData) verified = Status::BadSignature;
    CORVANE_TRY(verified);

    uint32_t envelopeDerLength = 0;
    CORVANE_TRY(BuildDeviceSignatureEnvelope(
        w.envelope, &envelopeDerLength, ByteSpan(w.certificate, certificateLength), deviceHash,
        deviceType, ByteSpan(p.deviceSignature, p.deviceSignatureLength)));

    // Each text goes out when its buffer holds it with its zero; a buffer
    // too small learns the size it needs.
    bool tooSmall = false;
    struct Text {
        const uint8_t* der;
        uint32_t length;
        char* out;
        uint32_t* outLength;
    } texts[2] = {{w.request, requestDerLength, request, requestLength},
                  {w.envelope, envelopeDerLength, envelope, envelopeLength}};
    for (const Text& t : texts) {
        const uint64_t needed = Base64Needed(t.length);
        if (*t.outLength < needed) {
            *t.outLength = static_cast<uint32_t>(needed);
            tooSmall = true;
            continue;
        }
        *t.outLength = static_cast<uint32_t>(
            asn1::Base64EncodePadded(t.der, t.length, t.out, *t.outLength));
    }
    return tooSmall ? Status::BufferTooSmall : Status::Ok;
}

}  // namespace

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
