#include "cert_times.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/x509.h>

#include <cstdint>
#include <cstdio>
#include <ctime>

#include "platform/system.h"

namespace corvane::tool {
namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian), without
// time_t: certificate times reach past what a 32-bit time_t holds.
int64_t DaysFromCivil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

int64_t Seconds(const std::tm& t) {
    return DaysFromCivil(t.tm_year + 1900, static_cast<unsigned>(t.tm_mon + 1),
                         static_cast<unsigned>(t.tm_mday)) *
               86400 +
           t.tm_hour * 3600 + t.tm_min * 60 + t.tm_sec;
}

}  // namespace

std::optional<ZonedTime> ZoneOf(const Bytes& certificate, bool notAfter, const std::string& local) {
    const unsigned char* p = certificate.data();
    X509* cert = d2i_X509(nullptr, &p, static_cast<long>(certificate.size()));
    std::tm utc{};
    const bool read =
        cert != nullptr &&
        ASN1_TIME_to_tm(notAfter ? X509_get0_notAfter(cert) : X509_get0_notBefore(cert), &utc) == 1;
    X509_free(cert);
    ERR_clear_error();
    std::tm shown{};
    if (!read || std::sscanf(local.c_str(), "%4d%2d%2d %2d%2d%2d", &shown.tm_year, &shown.tm_mon,
                             &shown.tm_mday, &shown.tm_hour, &shown.tm_min, &shown.tm_sec) != 6)
        return std::nullopt;
    shown.tm_year -= 1900;
    shown.tm_mon -= 1;
    ZonedTime z;
    char text[40];
    std::snprintf(text, sizeof text, "%04d-%02d-%02dT%02d:%02d:%02dZ", utc.tm_year + 1900,
                  utc.tm_mon + 1, utc.tm_mday, utc.tm_hour, utc.tm_min, utc.tm_sec);
    z.utc = text;
    const int64_t instant = Seconds(utc);
    const int64_t offset = Seconds(shown) - instant;
    const int64_t minutes = (offset < 0 ? -offset : offset) / 60;
    std::snprintf(text, sizeof text, "%c%02d:%02d", offset < 0 ? '-' : '+',
                  static_cast<int>(minutes / 60), static_cast<int>(minutes % 60));
    z.offset = text;
    z.zone = os::LocalZoneName(instant);
    return z;
}

}  // namespace corvane::tool
