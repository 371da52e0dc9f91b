#include "enrolment_check.h"

#include <openssl/asn1.h>
#include <openssl/bn.h>
#include <openssl/core_names.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/objects.h>
#include <openssl/pkcs7.h>
#include <openssl/x509.h>
#include <openssl/x509_vfy.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <span>
#include <string_view>

#include "name_text.h"

namespace corvane::tool {
namespace {

template <typename T, void (*Free)(T*)>
struct Deleter {
    void operator()(T* p) const { Free(p); }
};
template <typename T, void (*Free)(T*)>
using Owned = std::unique_ptr<T, Deleter<T, Free>>;
using X509Owned = Owned<X509, X509_free>;
using ReqOwned = Owned<X509_REQ, X509_REQ_free>;
using Pkcs7Owned = Owned<PKCS7, PKCS7_free>;
using PkeyOwned = Owned<EVP_PKEY, EVP_PKEY_free>;
using PkeyCtxOwned = Owned<EVP_PKEY_CTX, EVP_PKEY_CTX_free>;
using MdCtxOwned = Owned<EVP_MD_CTX, EVP_MD_CTX_free>;
using StoreOwned = Owned<X509_STORE, X509_STORE_free>;
using StoreCtxOwned = Owned<X509_STORE_CTX, X509_STORE_CTX_free>;
using BnOwned = Owned<BIGNUM, BN_free>;

// The user ID of an SM2 signature when none is agreed otherwise.
constexpr char kSm2DefaultId[] = "1234567812345678";

using Span = std::span<const uint8_t>;

// One TLV at the start of `in`: its whole span and its content span, or
// false when it does not fit in `in`.
bool TakeTlv(Span in, Span& whole, Span& content) {
    const unsigned char* p = in.data();
    long length = 0;
    int tag = 0, cls = 0;
    int ret = ASN1_get_object(&p, &length, &tag, &cls, static_cast<long>(in.size()));
    if ((ret & 0x80) != 0 || ret == 0x21) return false;  // error, or indefinite length
    size_t header = static_cast<size_t>(p - in.data());
    if (length < 0 || static_cast<size_t>(length) > in.size() - header) return false;
    whole = in.first(header + static_cast<size_t>(length));
    content = in.subspan(header, static_cast<size_t>(length));
    return true;
}

X509Owned ParseCertificate(const Bytes& der) {
    const unsigned char* p = der.data();
    X509Owned cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    if (cert && p != der.data() + der.size()) cert.reset();
    return cert;
}

std::string OidName(const ASN1_OBJECT* obj) {
    if (obj == nullptr) return "(none)";
    int nid = OBJ_obj2nid(obj);
    if (nid != NID_undef) return OBJ_nid2ln(nid);
    char text[128];
    OBJ_obj2txt(text, sizeof text, obj, 1);
    return text;
}

bool IsSm2Key(EVP_PKEY* key) {
    if (EVP_PKEY_is_a(key, "SM2")) return true;
    char group[64] = {};
    size_t len = 0;
    return EVP_PKEY_is_a(key, "EC") &&
           EVP_PKEY_get_group_name(key, group, sizeof group, &len) == 1 &&
           std::strcmp(group, "SM2") == 0;
}

std::string KeyDescription(EVP_PKEY* key) {
    if (IsSm2Key(key)) return "SM2-256";
    if (EVP_PKEY_is_a(key, "RSA")) return "RSA-" + std::to_string(EVP_PKEY_get_bits(key));
    return std::string(EVP_PKEY_get0_type_name(key) ? EVP_PKEY_get0_type_name(key) : "unknown") +
           "-" + std::to_string(EVP_PKEY_get_bits(key));
}

// Bytes outside printable ASCII as \xNN: names come from the files checked.
std::string Printable(std::string_view text) {
    std::string out;
    for (unsigned char c : text) {
        if (c >= 0x20 && c < 0x7F && c != '\\') {
            out += static_cast<char>(c);
        } else {
            char hex[5];
            std::snprintf(hex, sizeof hex, "\\x%02X", c);
            out += hex;
        }
    }
    return out;
}

// The value of the one CN of `name` as UTF-8; false when the name holds no
// CN or more than one, or the value cannot be read.
bool SingleCommonName(const X509_NAME* name, std::string& cn) {
    if (name == nullptr) return false;
    int at = X509_NAME_get_index_by_NID(name, NID_commonName, -1);
    if (at < 0 || X509_NAME_get_index_by_NID(name, NID_commonName, at) >= 0) return false;
    unsigned char* utf8 = nullptr;
    int n = ASN1_STRING_to_UTF8(&utf8, X509_NAME_ENTRY_get_data(X509_NAME_get_entry(name, at)));
    if (n < 0) return false;
    cn.assign(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return true;
}

// Names as the library shows them, and as check-cert takes them.
std::string NameLine(const X509_NAME* name) { return NameText(name); }

// The big-number parameter `name` of both keys, equal; false when either
// key has none.
bool SameNumber(EVP_PKEY* a, EVP_PKEY* b, const char* name) {
    BIGNUM* na = nullptr;
    BIGNUM* nb = nullptr;
    EVP_PKEY_get_bn_param(a, name, &na);
    EVP_PKEY_get_bn_param(b, name, &nb);
    BnOwned ownA(na), ownB(nb);
    return na != nullptr && nb != nullptr && BN_cmp(na, nb) == 0;
}

// Whether two public keys are one key pair however each is labelled: the
// same RSA modulus (RSA or RSA-PSS), or the same curve point (SM2 or EC,
// named or explicit curve, compressed or not).
bool SameKeyPair(EVP_PKEY* a, EVP_PKEY* b) {
    bool same =
        EVP_PKEY_eq(a, b) == 1 || SameNumber(a, b, OSSL_PKEY_PARAM_RSA_N) ||
        (SameNumber(a, b, OSSL_PKEY_PARAM_EC_PUB_X) && SameNumber(a, b, OSSL_PKEY_PARAM_EC_PUB_Y));
    ERR_clear_error();
    return same;
}

// Verifies `signature` over `message` with `key` and digest `md`; SM2 keys
// hash Z of the default user ID first.
bool VerifySignature(EVP_PKEY* key, const EVP_MD* md, Span message, Span signature) {
    // The digest context borrows the key context, so it must go first.
    PkeyCtxOwned pctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key, nullptr));
    MdCtxOwned mctx(EVP_MD_CTX_new());
    if (!mctx || !pctx) return false;
    if (IsSm2Key(key) &&
        EVP_PKEY_CTX_set1_id(pctx.get(), kSm2DefaultId, sizeof kSm2DefaultId - 1) <= 0) {
        return false;
    }
    EVP_MD_CTX_set_pkey_ctx(mctx.get(), pctx.get());
    if (EVP_DigestVerifyInit(mctx.get(), nullptr, md, nullptr, key) != 1) return false;
    int ok = EVP_DigestVerify(mctx.get(), signature.data(), signature.size(), message.data(),
                              message.size());
    ERR_clear_error();
    return ok == 1;
}

struct Checks {
    std::vector<CheckResult> list;
    void Add(const char* name, const char* title, bool passed, std::string detail) {
        list.push_back({name, title, passed, std::move(detail)});
    }
};

// CertificationRequest ::= SEQUENCE { info, signatureAlgorithm, signature BIT STRING }
void CheckRequestSignature(const Bytes& request, X509_REQ* req, Checks& out) {
    const char* name = "request-signature";
    const char* title = "request self-signature (proof of possession)";
    Span whole, body, info, infoContent, alg, algContent, bits, bitsContent;
    Span in(request);
    if (!req || !TakeTlv(in, whole, body) || whole.size() != request.size() ||
        !TakeTlv(body, info, infoContent) || !TakeTlv(body.subspan(info.size()), alg, algContent) ||
        !TakeTlv(body.subspan(info.size() + alg.size()), bits, bitsContent) ||
        bitsContent.empty() || bitsContent[0] != 0) {
        out.Add(name, title, false, "the request is not a DER CertificationRequest");
        return;
    }
    const X509_ALGOR* sigAlg = nullptr;
    X509_REQ_get0_signature(req, nullptr, &sigAlg);
    const ASN1_OBJECT* sigOid = nullptr;
    X509_ALGOR_get0(&sigOid, nullptr, nullptr, sigAlg);
    int mdNid = NID_undef, pkeyNid = NID_undef;
    if (!OBJ_find_sigid_algs(OBJ_obj2nid(sigOid), &mdNid, &pkeyNid) || mdNid == NID_undef) {
        out.Add(name, title, false, "unknown signature algorithm " + OidName(sigOid));
        return;
    }
    EVP_PKEY* key = X509_REQ_get0_pubkey(req);
    if (key == nullptr) {
        out.Add(name, title, false, "the request's public key cannot be decoded");
        return;
    }
    bool sm2Alg = pkeyNid == NID_sm2;
    if (sm2Alg != IsSm2Key(key)) {
        out.Add(name, title, false,
                OidName(sigOid) + " does not go with a " + KeyDescription(key) + " key");
        return;
    }
    bool ok = VerifySignature(key, EVP_get_digestbynid(mdNid), info, bitsContent.subspan(1));
    out.Add(name, title, ok,
            KeyDescription(key) + " key, " + OidName(sigOid) +
                (ok ? "" : ": the signature does not verify"));
}

void CheckSubject(X509_REQ* req, const std::string& serial, Checks& out) {
    const char* name = "request-subject";
    const char* title = "request subject is CN=<serial>";
    X509_NAME* subject = req ? X509_REQ_get_subject_name(req) : nullptr;
    if (subject == nullptr) {
        out.Add(name, title, false, "no request subject");
        return;
    }
    const std::string text = NameLine(subject);
    if (X509_NAME_entry_count(subject) != 1) {
        out.Add(name, title, false, "subject " + text + " is not one CN");
        return;
    }
    X509_NAME_ENTRY* entry = X509_NAME_get_entry(subject, 0);
    ASN1_STRING* value = X509_NAME_ENTRY_get_data(entry);
    bool isCn = OBJ_obj2nid(X509_NAME_ENTRY_get_object(entry)) == NID_commonName;
    bool equal = isCn && value != nullptr &&
                 static_cast<size_t>(ASN1_STRING_length(value)) == serial.size() &&
                 std::memcmp(ASN1_STRING_get0_data(value), serial.data(), serial.size()) == 0;
    out.Add(name, title, equal,
            "subject " + text + (equal ? "" : ", expected CN=" + Printable(serial)));
}

// The device certificate the envelope's SignerInfo names, or the only one it carries.
struct Signer {
    PKCS7_SIGNER_INFO* info = nullptr;
    X509* cert = nullptr;
    bool named = false;  // found by the SignerInfo's issuer and serial number
};

// Also hands out the device certificate the checks used, when there is one.
void CheckEnvelope(const Bytes& request, const Bytes& envelope, const std::vector<Bytes>& caFiles,
                   Checks& out, X509Owned& device) {
    const char* sigName = "device-signature";
    const char* sigTitle = "device signature over the request";
    const char* signerName = "signer-certificate";
    const char* signerTitle = "SignerInfo names the certificate carried";
    const char* chainName = "device-certificate-chain";
    const char* chainTitle = "device certificate chains to the manufacturer CA";

    const unsigned char* p = envelope.data();
    Pkcs7Owned p7(d2i_PKCS7(nullptr, &p, static_cast<long>(envelope.size())));
    std::string why;
    if (!p7 || p != envelope.data() + envelope.size()) {
        why = "the envelope is not a DER PKCS#7 structure";
    } else if (!PKCS7_type_is_signed(p7.get()) || p7->d.sign == nullptr) {
        why = "the envelope is not a PKCS#7 signedData";
    } else if (!PKCS7_get_detached(p7.get())) {
        why = "the envelope is not detached: it carries content";
    } else if (sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info) != 1) {
        why = "the envelope has " +
              std::to_string(sk_PKCS7_SIGNER_INFO_num(p7->d.sign->signer_info)) +
              " SignerInfos, not one";
    } else if (sk_X509_num(p7->d.sign->cert) < 1) {
        why = "the envelope carries no certificate";
    }
    if (!why.empty()) {
        out.Add(sigName, sigTitle, false, why);
        out.Add(signerName, signerTitle, false, why);
        out.Add(chainName, chainTitle, false, why);
        return;
    }

    STACK_OF(X509)* certs = p7->d.sign->cert;
    Signer signer;
    signer.info = sk_PKCS7_SIGNER_INFO_value(p7->d.sign->signer_info, 0);
    PKCS7_ISSUER_AND_SERIAL* ias = signer.info->issuer_and_serial;
    if (ias != nullptr)
        signer.cert = X509_find_by_issuer_and_serial(certs, ias->issuer, ias->serial);
    signer.named = signer.cert != nullptr;
    if (!signer.named && sk_X509_num(certs) == 1) signer.cert = sk_X509_value(certs, 0);
    if (signer.cert != nullptr && X509_up_ref(signer.cert) == 1) device.reset(signer.cert);

    CheckResult signerResult{
        signerName, signerTitle, signer.named,
        "no carried certificate has the SignerInfo's issuer and serial number"};
    if (signer.named)
        signerResult.detail = "device certificate " + NameLine(X509_get_subject_name(signer.cert));

    // Device signature: RSA PKCS#1 v1.5 with SHA-1, or SM2 with SM3 and Z,
    // over the request DER itself (no authenticated attributes).
    EVP_PKEY* key = signer.cert ? X509_get0_pubkey(signer.cert) : nullptr;
    if (key == nullptr) {
        out.Add(sigName, sigTitle, false, "no device certificate key to check the signature with");
    } else {
        const ASN1_OBJECT* digestOid = nullptr;
        const ASN1_OBJECT* encOid = nullptr;
        X509_ALGOR_get0(&digestOid, nullptr, nullptr, signer.info->digest_alg);
        X509_ALGOR_get0(&encOid, nullptr, nullptr, signer.info->digest_enc_alg);
        bool sm2 = IsSm2Key(key);
        int wantDigest = sm2 ? NID_sm3 : NID_sha1;
        int wantEnc = sm2 ? NID_sm2 : NID_rsaEncryption;
        std::string algs = OidName(digestOid) + " with " + OidName(encOid);
        if (sk_X509_ATTRIBUTE_num(signer.info->auth_attr) > 0) {
            out.Add(sigName, sigTitle, false, "the SignerInfo has authenticated attributes");
        } else if (OBJ_obj2nid(digestOid) != wantDigest || OBJ_obj2nid(encOid) != wantEnc) {
            out.Add(sigName, sigTitle, false,
                    algs + " does not go with a " + KeyDescription(key) + " device key");
        } else {
            Span sig(signer.info->enc_digest->data,
                     static_cast<size_t>(signer.info->enc_digest->length));
            bool ok = VerifySignature(key, EVP_get_digestbynid(wantDigest), Span(request), sig);
            out.Add(sigName, sigTitle, ok,
                    KeyDescription(key) + " device key, " + algs +
                        (ok ? "" : ": the signature does not verify over this request"));
        }
    }

    out.list.push_back(std::move(signerResult));

    // Chain: the device certificate to a trusted manufacturer CA, with the
    // envelope's other certificates as intermediates.
    StoreOwned store(X509_STORE_new());
    StoreCtxOwned ctx(X509_STORE_CTX_new());
    size_t loaded = 0;
    for (const Bytes& der : caFiles) {
        X509Owned ca = ParseCertificate(der);
        if (ca && X509_STORE_add_cert(store.get(), ca.get()) == 1) ++loaded;
    }
    if (signer.cert == nullptr) {
        out.Add(chainName, chainTitle, false, "no device certificate to check");
    } else if (loaded == 0 || loaded != caFiles.size()) {
        out.Add(chainName, chainTitle, false,
                "the manufacturer CA file holds an unreadable certificate");
    } else if (!store || !ctx ||
               X509_STORE_CTX_init(ctx.get(), store.get(), signer.cert, certs) != 1) {
        out.Add(chainName, chainTitle, false, "cannot set up the chain check");
    } else {
        bool ok = X509_verify_cert(ctx.get()) == 1;
        out.Add(chainName, chainTitle, ok,
                "issuer " + NameLine(X509_get_issuer_name(signer.cert)) +
                    (ok ? ""
                        : std::string(": ") +
                              X509_verify_cert_error_string(X509_STORE_CTX_get_error(ctx.get()))));
    }
    ERR_clear_error();
}

// The maker's CA issues each device certificate with the key's serial as
// its one CN: without this a genuine device key could vouch for a request
// naming any other key.
void CheckDeviceSerial(X509_REQ* req, X509* device, const std::optional<std::string>& serial,
                       Checks& out) {
    const char* name = "device-serial";
    const char* title = "device certificate CN is the key's serial";
    if (device == nullptr) {
        out.Add(name, title, false, "no device certificate to check");
        return;
    }
    std::string expected, from = "--serial";
    if (serial) {
        expected = *serial;
    } else if (req != nullptr && SingleCommonName(X509_REQ_get_subject_name(req), expected)) {
        from = "the request subject";
    } else {
        out.Add(name, title, false,
                "no serial to compare with: the request subject has no single CN and no "
                "--serial was given");
        return;
    }
    std::string cn;
    const std::string subject = NameLine(X509_get_subject_name(device));
    if (!SingleCommonName(X509_get_subject_name(device), cn)) {
        out.Add(name, title, false, "device certificate " + subject + " has no single CN");
        return;
    }
    bool equal = cn == expected;
    out.Add(name, title, equal,
            "device certificate " + subject +
                (equal ? "" : ", expected CN=" + Printable(expected) + " (from " + from + ")"));
}

// A request signed with the device key itself proves no new key pair, and
// would make the bank certify the device key.
void CheckRequestKey(X509_REQ* req, X509* device, Checks& out) {
    const char* name = "request-key";
    const char* title = "request key is a new key, not the device key";
    EVP_PKEY* key = req ? X509_REQ_get0_pubkey(req) : nullptr;
    EVP_PKEY* deviceKey = device ? X509_get0_pubkey(device) : nullptr;
    if (key == nullptr) {
        out.Add(name, title, false, "the request's public key cannot be decoded");
    } else if (deviceKey == nullptr) {
        out.Add(name, title, false, "no device certificate key to compare with");
    } else if (SameKeyPair(key, deviceKey)) {
        out.Add(name, title, false, "the request's public key is the device key");
    } else {
        out.Add(name, title, true, KeyDescription(key) + " key, not the device key");
    }
    ERR_clear_error();
}

}  // namespace

std::vector<CheckResult> CheckEnrolment(const EnrolmentInput& input) {
    Checks out;
    const unsigned char* p = input.request.data();
    ReqOwned req(d2i_X509_REQ(nullptr, &p, static_cast<long>(input.request.size())));
    if (req && p != input.request.data() + input.request.size()) req.reset();
    CheckRequestSignature(input.request, req.get(), out);
    X509Owned device;
    CheckEnvelope(input.request, input.envelope, input.manufacturerCa, out, device);
    CheckDeviceSerial(req.get(), device.get(), input.serial, out);
    CheckRequestKey(req.get(), device.get(), out);
    if (input.serial) CheckSubject(req.get(), *input.serial, out);
    ERR_clear_error();
    return out.list;
}

}  // namespace corvane::tool
