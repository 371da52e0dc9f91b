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

// Days left before notAfter, both UTC file times: the whole days of the
// difference rounded away from zero, so a moment past notAfter gives -1
// and one still before it at least 1.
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
