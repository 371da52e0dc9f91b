#include "platform/cert_decoder.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/provider.h>
#include <openssl/x509.h>

#include <climits>
#include <ctime>

#include "base/ossl.h"
#include "platform/time.h"

namespace corvane::platform {
namespace {

// The decoder's own library context, holding only the null provider. The
// certificate decodes through the same template as with d2i_X509 and is
// refused exactly where d2i_X509 refuses it; only the subject key, which
// nothing here reads, is left undecoded (its decoding is opportunistic and
// finds no decoder), instead of being run through every key decoder of the
// default provider. Made once, freed at exit; null if it cannot be made.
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

// What the decoder's failure left on the error queue, above what was there.
Status DecodeFailure(unsigned long before) {
    unsigned long e = ERR_peek_last_error();
    if (e == 0 || e == before) return FromCode(kCertCorrupt);
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) return FromCode(kCertNoMemory);
    return FromCode(kCertBadTag);
}

}  // namespace

Status DecodeCertificateTimes(ByteSpan der, CertificateTimes* times) {
    if (der.size() > LONG_MAX) return FromCode(kCertCorrupt);
    OSSL_LIB_CTX* library = DecoderLibrary();
    if (!library) return FromCode(kCertNoMemory);
    ERR_set_mark();
    const unsigned long before = ERR_peek_last_error();
    const unsigned char* p = der.data();
    // d2i_X509 in the decoder's own context.
    X509Ptr cert(reinterpret_cast<X509*>(ASN1_item_d2i_ex(
        nullptr, &p, static_cast<long>(der.size()), ASN1_ITEM_rptr(X509), library, nullptr)));
    Status s = Status::Ok;
    if (!cert) {
        s = DecodeFailure(before);
    } else if (!TimeToFileTime(X509_get0_notBefore(cert.get()), &times->notBefore) ||
               !TimeToFileTime(X509_get0_notAfter(cert.get()), &times->notAfter)) {
        s = FromCode(kCertBadTag);
    }
    ERR_pop_to_mark();
    return s;
}

}  // namespace corvane::platform
