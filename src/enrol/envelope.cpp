#include "enrol/envelope.h"

#include <climits>
#include <cstring>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>

#include "base/ossl.h"
#include "enrol/mapping.h"
#include "enrol/request_builder.h"

namespace corvane::enrol {
namespace {

using SignerInfoPtr = OsslPtr<PKCS7_SIGNER_INFO, PKCS7_SIGNER_INFO_free>;
using AlgorPtr = OsslPtr<X509_ALGOR, X509_ALGOR_free>;
using Asn1TypePtr = OsslPtr<ASN1_TYPE, ASN1_TYPE_free>;

// Room for the DER of an SM2 signature (two INTEGERs of at most 33 bytes).
constexpr size_t kEcSignatureArea = 256;

// The ASN.1 NULL parameter, decoded from its DER so the algorithm
// identifiers carry an explicit 05 00.
Status NewNullParameter(Asn1TypePtr* out) {
    static constexpr uint8_t kNull[2] = {0x05, 0x00};
    const uint8_t* p = kNull;
    ASN1_TYPE* t = d2i_ASN1_TYPE(nullptr, &p, sizeof kNull);
    if (!t) return Status::NoMemory;
    out->reset(t);
    return Status::Ok;
}

// Sets an AlgorithmIdentifier to { object, NULL }. The object of a built-in
// NID is static, so nothing is registered or freed.
Status SetAlgorithm(X509_ALGOR* alg, int nid) {
    ASN1_OBJECT* obj = OBJ_nid2obj(nid);
    if (!obj || !alg) return Status::BadData;
    Asn1TypePtr parameter;
    CORVANE_TRY(NewNullParameter(&parameter));
    ASN1_OBJECT_free(alg->algorithm);
    alg->algorithm = obj;
    ASN1_TYPE_free(alg->parameter);
    alg->parameter = parameter.release();
    return Status::Ok;
}

// The length of the certificate TLV at the start of der, from its own
// header; it must lie inside der.
Status CertificateLength(ByteSpan der, long* length) {
    if (der.empty() || uint64_t{der.size()} > uint64_t{LONG_MAX}) return Status::BadData;
    const uint8_t* p = der.data();
    long content = 0;
    int tag = 0, cls = 0;
    int r = ASN1_get_object(&p, &content, &tag, &cls, static_cast<long>(der.size()));
    // 0x80 flags an error, including content running past the available
    // bytes; 0x21 is the indefinite form, which a DER certificate never has.
    if (r & 0x80 || r == 0x21) return Status::BadData;
    size_t header = static_cast<size_t>(p - der.data());
    *length = static_cast<long>(header + static_cast<size_t>(content));
    return Status::Ok;
}

}  // namespace

Status BuildDeviceSignatureEnvelope(std::span<uint8_t> out, uint32_t* outLength,
                                    ByteSpan certificate, uint32_t hash, uint32_t signatureType,
                                    ByteSpan signature) {
    int digestNid = 0;
    if (!Ok(HashDigestNid(hash, &digestNid))) return Status::BadParameter;
    int signatureNid;
    if (signatureType == kDeviceSignatureRsa)
        signatureNid = NID_rsaEncryption;
    else if (signatureType == kDeviceSignatureSm2)
        signatureNid = NID_sm2;
    else
        return Status::BadParameter;
    if (!outLength) return Status::BadParameter;

    Pkcs7Ptr p7(PKCS7_new());
    if (!p7) return Status::NoMemory;
    if (!PKCS7_set_type(p7.get(), NID_pkcs7_signed)) return Status::NoMemory;
    PKCS7_SIGNED* sd = p7->d.sign;
    if (!sd->cert) {
        sd->cert = sk_X509_new_null();
        if (!sd->cert) return Status::NoMemory;
    }

    long certLength = 0;
    CORVANE_TRY(CertificateLength(certificate, &certLength));
    const uint8_t* p = certificate.data();
    X509Ptr cert(d2i_X509(nullptr, &p, certLength));
    if (!cert) return Status::BadData;
    if (!sk_X509_push(sd->cert, cert.get())) return Status::NoMemory;
    X509* device = cert.release();  // owned by the certificate stack now

    AlgorPtr digestAlg(X509_ALGOR_new());
    if (!digestAlg) return Status::NoMemory;
    CORVANE_TRY(SetAlgorithm(digestAlg.get(), digestNid));
    if (!sk_X509_ALGOR_push(sd->md_algs, digestAlg.get())) return Status::NoMemory;
    digestAlg.release();

    // The request is not carried: an empty data content, then detached.
    if (!PKCS7_set_type(sd->contents, NID_pkcs7_data)) return Status::NoMemory;
    if (!PKCS7_ctrl(p7.get(), PKCS7_OP_SET_DETACHED_SIGNATURE, 1, nullptr)) return Status::BadData;

    SignerInfoPtr si(PKCS7_SIGNER_INFO_new());
    if (!si) return Status::NoMemory;
    if (!ASN1_INTEGER_set(si->version, 1)) return Status::NoMemory;
    if (!X509_NAME_set(&si->issuer_and_serial->issuer, X509_get_issuer_name(device)))
        return Status::NoMemory;
    ASN1_INTEGER* serial = ASN1_INTEGER_dup(X509_get0_serialNumber(device));
    if (!serial) return Status::NoMemory;
    ASN1_INTEGER_free(si->issuer_and_serial->serial);
    si->issuer_and_serial->serial = serial;
    CORVANE_TRY(SetAlgorithm(si->digest_alg, digestNid));
    CORVANE_TRY(SetAlgorithm(si->digest_enc_alg, signatureNid));

    uint8_t ecDer[kEcSignatureArea];
    ByteSpan encrypted = signature;
    if (signatureType == kDeviceSignatureSm2) {
        uint32_t ecLength = sizeof ecDer;
        CORVANE_TRY(EcSignatureToDer(signature.data(), signature.size(), ecDer, &ecLength));
        encrypted = ByteSpan(ecDer, ecLength);
    }
    if (uint64_t{encrypted.size()} > uint64_t{INT_MAX}) return Status::BadData;
    if (!ASN1_STRING_set(si->enc_digest, encrypted.data(), static_cast<int>(encrypted.size())))
        return Status::NoMemory;
    if (!sk_PKCS7_SIGNER_INFO_push(sd->signer_info, si.get())) return Status::NoMemory;
    si.release();

    int needed = i2d_PKCS7(p7.get(), nullptr);
    if (needed <= 0) return Status::BadData;
    *outLength = static_cast<uint32_t>(needed);
    if (static_cast<size_t>(needed) > out.size()) return Status::BufferTooSmall;
    uint8_t* w = out.data();
    if (i2d_PKCS7(p7.get(), &w) != needed) return Status::BadData;
    return Status::Ok;
}

}  // namespace corvane::enrol
