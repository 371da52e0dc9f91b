#include "platform/cert_decoder.h"

#include <openssl/asn1.h>
#include <openssl/asn1t.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <climits>
#include <ctime>

#include "base/ossl.h"
#include "platform/time.h"

namespace corvane::platform {
namespace {

// The certificate exactly as OpenSSL's X509 template declares it, field by
// field with OpenSSL's own items, except for two fields: each name is decoded
// as the SEQUENCE OF SET OF X509_NAME_ENTRY inside X509_NAME (without the
// canonical form X509_NAME builds, whose only refusals are checked below),
// and the subject key as the algorithm and BIT STRING inside X509_PUBKEY
// (whose key decoding is opportunistic and never refuses a certificate).
// Decoding the key through the provider machinery was most of the cost.
struct KeyView {
    X509_ALGOR* algorithm;
    ASN1_BIT_STRING* key;
};
struct TbsView {
    ASN1_INTEGER* version;
    ASN1_INTEGER* serial;
    X509_ALGOR* signature;
    STACK_OF(ASN1_VALUE) * issuer;
    X509_VAL* validity;
    STACK_OF(ASN1_VALUE) * subject;
    KeyView* key;
    ASN1_BIT_STRING* issuerUid;
    ASN1_BIT_STRING* subjectUid;
    STACK_OF(X509_EXTENSION) * extensions;
};
struct CertView {
    TbsView* tbs;
    X509_ALGOR* algorithm;
    ASN1_BIT_STRING* signature;
};

#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"
#pragma GCC diagnostic ignored "-Wold-style-cast"
// OpenSSL's template macros, laid out as its own sources lay them out.
// clang-format off
ASN1_ITEM_TEMPLATE(RdnView) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SET_OF, 0, RDNS, X509_NAME_ENTRY)
static_ASN1_ITEM_TEMPLATE_END(RdnView)

ASN1_ITEM_TEMPLATE(NameView) = ASN1_EX_TEMPLATE_TYPE(ASN1_TFLG_SEQUENCE_OF, 0, Name, RdnView)
static_ASN1_ITEM_TEMPLATE_END(NameView)

ASN1_SEQUENCE(KeyView) = {
    ASN1_SIMPLE(KeyView, algorithm, X509_ALGOR),
    ASN1_SIMPLE(KeyView, key, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(KeyView)

ASN1_SEQUENCE(TbsView) = {
    ASN1_EXP_OPT(TbsView, version, ASN1_INTEGER, 0),
    ASN1_SIMPLE(TbsView, serial, ASN1_INTEGER),
    ASN1_SIMPLE(TbsView, signature, X509_ALGOR),
    ASN1_SIMPLE(TbsView, issuer, NameView),
    ASN1_SIMPLE(TbsView, validity, X509_VAL),
    ASN1_SIMPLE(TbsView, subject, NameView),
    ASN1_SIMPLE(TbsView, key, KeyView),
    ASN1_IMP_OPT(TbsView, issuerUid, ASN1_BIT_STRING, 1),
    ASN1_IMP_OPT(TbsView, subjectUid, ASN1_BIT_STRING, 2),
    ASN1_EXP_SEQUENCE_OF_OPT(TbsView, extensions, X509_EXTENSION, 3),
} static_ASN1_SEQUENCE_END(TbsView)

ASN1_SEQUENCE(CertView) = {
    ASN1_SIMPLE(CertView, tbs, TbsView),
    ASN1_SIMPLE(CertView, algorithm, X509_ALGOR),
    ASN1_SIMPLE(CertView, signature, ASN1_BIT_STRING),
} static_ASN1_SEQUENCE_END(CertView)
#pragma GCC diagnostic pop

void FreeView(CertView* v) {
    ASN1_item_free(reinterpret_cast<ASN1_VALUE*>(v), ASN1_ITEM_rptr(CertView));
}
using CertViewPtr = OsslPtr<CertView, FreeView>;
// clang-format on

// Above this size X509_NAME cuts what it decodes; such input goes through
// the whole X509 decoder, so it is refused exactly as there.
constexpr size_t kNameLimit = 1024 * 1024;

// The string types X509_NAME converts to UTF-8 for its canonical form; a
// value of one of them that does not convert makes d2i_X509 fail.
constexpr unsigned long kCanonTypes = B_ASN1_UTF8STRING | B_ASN1_BMPSTRING |
                                      B_ASN1_UNIVERSALSTRING | B_ASN1_PRINTABLESTRING |
                                      B_ASN1_T61STRING | B_ASN1_IA5STRING | B_ASN1_VISIBLESTRING;

bool NameConverts(const STACK_OF(ASN1_VALUE) * name) {
    for (int i = 0; i < sk_ASN1_VALUE_num(name); ++i) {
        const auto* rdn =
            reinterpret_cast<const STACK_OF(X509_NAME_ENTRY)*>(sk_ASN1_VALUE_value(name, i));
        for (int j = 0; j < sk_X509_NAME_ENTRY_num(rdn); ++j) {
            const ASN1_STRING* v = X509_NAME_ENTRY_get_data(sk_X509_NAME_ENTRY_value(rdn, j));
            if (!(ASN1_tag2bit(ASN1_STRING_type(v)) & kCanonTypes)) continue;
            unsigned char* utf8 = nullptr;
            const int n = ASN1_STRING_to_UTF8(&utf8, v);
            OPENSSL_free(utf8);
            if (n < 0) return false;
        }
    }
    return true;
}

// The whole X509 decoder, for input above kNameLimit: a library context of
// its own with only the null provider, so the key finds no decoder there
// either and nothing is loaded into the default context.
class DecoderContext {
public:
    DecoderContext() : ctx_(OSSL_LIB_CTX_new()) {
        if (ctx_) provider_ = OSSL_PROVIDER_load(ctx_, "null");
        if (!provider_) {
            OSSL_LIB_CTX_free(ctx_);
            ctx_ = nullptr;
        }
    }
    ~DecoderContext() {
        if (provider_) OSSL_PROVIDER_unload(provider_);
        OSSL_LIB_CTX_free(ctx_);
    }
    DecoderContext(const DecoderContext&) = delete;
    DecoderContext& operator=(const DecoderContext&) = delete;
    OSSL_LIB_CTX* get() const { return ctx_; }

private:
    OSSL_LIB_CTX* ctx_ = nullptr;
    OSSL_PROVIDER* provider_ = nullptr;
};

OSSL_LIB_CTX* DecoderLibrary() {
    static const DecoderContext context;
    return context.get();
}

bool TimeToFileTime(const ASN1_TIME* t, int64_t* out) {
    if (!t) return false;
    tm parts{};
    if (ASN1_TIME_to_tm(t, &parts) != 1) return false;
    const int year = parts.tm_year + 1900;
    if (year < 1601 || year > 9999) return false;
    SystemTime st{};
    st.year = static_cast<uint16_t>(year);
    st.month = static_cast<uint16_t>(parts.tm_mon + 1);
    st.day = static_cast<uint16_t>(parts.tm_mday);
    st.hour = static_cast<uint16_t>(parts.tm_hour);
    st.minute = static_cast<uint16_t>(parts.tm_min);
    st.second = static_cast<uint16_t>(parts.tm_sec);
    return SystemTimeToFileTime(st, out);
}

constexpr int kQueueMarker = 0x7AC0;

// What the decoder's failure left on the error queue, above what was there.
Status DecodeFailure(unsigned long before) {
    unsigned long e = ERR_peek_last_error();
    if (e == 0 || e == before) return FromCode(kCertCorrupt);
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) return FromCode(kCertNoMemory);
    return FromCode(kCertBadTag);
}

// The validity of der, decoded as d2i_X509 decodes it.
Status DecodeTimes(ByteSpan der, unsigned long before, CertificateTimes* times, bool* decoded) {
    const unsigned char* p = der.data();
    const long n = static_cast<long>(der.size());
    const ASN1_TIME* notBefore = nullptr;
    const ASN1_TIME* notAfter = nullptr;
    CertViewPtr view;
    X509Ptr cert;
    if (der.size() <= kNameLimit) {
        view.reset(
            reinterpret_cast<CertView*>(ASN1_item_d2i(nullptr, &p, n, ASN1_ITEM_rptr(CertView))));
        if (!view) return Status::Ok;
        // Refused as X509_NAME refuses it; an ASN.1 error, as there.
        if (!NameConverts(view->tbs->issuer) || !NameConverts(view->tbs->subject)) {
            const Status f = DecodeFailure(before);
            return f == FromCode(kCertNoMemory) ? f : FromCode(kCertBadTag);
        }
        notBefore = view->tbs->validity->notBefore;
        notAfter = view->tbs->validity->notAfter;
    } else {
        OSSL_LIB_CTX* library = DecoderLibrary();
        if (!library) return FromCode(kCertNoMemory);
        cert.reset(reinterpret_cast<X509*>(
            ASN1_item_d2i_ex(nullptr, &p, n, ASN1_ITEM_rptr(X509), library, nullptr)));
        if (!cert) return Status::Ok;
        notBefore = X509_get0_notBefore(cert.get());
        notAfter = X509_get0_notAfter(cert.get());
    }
    *decoded = true;
    if (!TimeToFileTime(notBefore, &times->notBefore) ||
        !TimeToFileTime(notAfter, &times->notAfter))
        return FromCode(kCertBadTag);
    return Status::Ok;
}

}  // namespace

Status DecodeCertificateTimes(ByteSpan der, CertificateTimes* times) {
    if (der.size() > LONG_MAX) return FromCode(kCertCorrupt);
    ERR_set_mark();
    // A marker of our own: anything the decoder records comes after it,
    // even when the caller's queue already ends with the same error.
    ERR_raise(ERR_LIB_USER, kQueueMarker);
    const unsigned long before = ERR_peek_last_error();
    bool decoded = false;
    Status s = DecodeTimes(der, before, times, &decoded);
    if (Ok(s) && !decoded) s = DecodeFailure(before);
    ERR_pop_to_mark();
    return s;
}

}  // namespace corvane::platform
