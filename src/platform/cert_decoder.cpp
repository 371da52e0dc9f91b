#include "platform/cert_decoder.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <climits>
#include <ctime>

#include "base/ossl.h"

namespace corvane::platform {
namespace {

// Days from 1970-01-01 to a civil date (H. Hinnant's algorithm), in 64 bits
// so the result does not depend on the width of time_t.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const int64_t yoe = y - era * 400;
    const int64_t doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const int64_t doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + doe - 719468;
}

constexpr int64_t kDaysFrom1601To1970 = 134774;
constexpr int64_t kTicksPerSecond = 10000000;

bool TimeToFileTime(const ASN1_TIME* t, int64_t* out) {
    if (!t) return false;
    tm parts{};
    if (ASN1_TIME_to_tm(t, &parts) != 1) return false;
    *out = FileTimeFromCalendar(int64_t{parts.tm_year} + 1900, parts.tm_mon + 1, parts.tm_mday,
                                parts.tm_hour, parts.tm_min, parts.tm_sec);
    return *out >= 0;
}

Status DecodeFailure() {
    unsigned long e = ERR_peek_last_error();
    if (e == 0) return FromCode(kCertCorrupt);
    if (ERR_GET_REASON(e) == ERR_R_MALLOC_FAILURE) return FromCode(kCertNoMemory);
    return FromCode(kCertBadTag);
}

}  // namespace

int64_t FileTimeFromCalendar(int64_t year, unsigned month, unsigned day, unsigned hour,
                             unsigned minute, unsigned second) {
    int64_t days = DaysFromCivil(year, month, day) + kDaysFrom1601To1970;
    return ((days * 24 + hour) * 60 * 60 + minute * 60 + second) * kTicksPerSecond;
}

Status DecodeCertificateTimes(ByteSpan der, CertificateTimes* times) {
    if (der.size() > LONG_MAX) return FromCode(kCertCorrupt);
    ERR_set_mark();
    const unsigned char* p = der.data();
    X509Ptr cert(d2i_X509(nullptr, &p, static_cast<long>(der.size())));
    Status s = Status::Ok;
    if (!cert) {
        s = DecodeFailure();
    } else if (!TimeToFileTime(X509_get0_notBefore(cert.get()), &times->notBefore) ||
               !TimeToFileTime(X509_get0_notAfter(cert.get()), &times->notAfter)) {
        s = FromCode(kCertBadTag);
    }
    ERR_pop_to_mark();
    return s;
}

}  // namespace corvane::platform
