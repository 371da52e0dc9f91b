// The attribute query behind GetCertAttribute: one Base64 certificate in,
// its serial, names, validity in local time and days left out.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/status.h"

namespace corvane::api {

// The validity as the system decoder renders it: 15-character local-time
// texts "YYYYMMDD hhmmss" with a zero, and the days left.
struct LocalValidity {
    char notAfter[16];
    char notBefore[16];
    int32_t daysLeft;
};

// Days left before notAfter, both UTC file times (100 ns ticks): with d the
// difference, t = (d - 9,999,999) / 10^7 and q = t / 86,400, both rounded
// toward zero, q + 1 when t > 0, else q - 1. So exactly 10 days ahead gives
// 10 and a second more 11; less than 2 seconds (less 100 ns) ahead, the
// moment itself and up to 86,399 seconds past give -1; a day past gives -2.
int32_t DaysLeft(int64_t notAfter, int64_t now);

// Decodes der with the system decoder and renders its validity in local
// time (TZ); days left are counted from now (a UTC file time). A time that
// cannot be shown in local time keeps its UTC digits. The decoder's
// failure is returned.
Status CertificateTimesLocal(ByteSpan der, int64_t now, LocalValidity* validity);

// GetCertAttribute. Every argument is required and length must be above 0
// (else InvalidArgument, and nothing else happens). Holds a runtime
// reference for the call. The caller's texts are written only once
// everything succeeded; *daysLeft may be written before a later failure.
Status CertificateAttributes(const char* text, int32_t length, char* serial, char* subject,
                             char* issuer, char* notAfter, char* notBefore, int32_t* daysLeft);

}  // namespace corvane::api
