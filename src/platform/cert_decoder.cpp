#include "platform/cert_decoder.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <climits>
#include <ctime>

#include "base/ossl.h"
#include "platform/time.h"

namespace corvane::platform {
namespace {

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
    ERR_set_mark();
    const unsigned long before = ERR_peek_last_error();
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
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
