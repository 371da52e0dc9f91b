// The system certificate decoder: CertCreateCertificateContext and the
// NotBefore/NotAfter of its certificate information on Windows, OpenSSL's
// decoder standing in for them on Linux.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/status.h"

namespace corvane::platform {

// Validity of a decoded certificate as Windows file times: 100-ns counts
// since 1601-01-01 00:00 UTC.
struct CertificateTimes {
    int64_t notBefore = 0;
    int64_t notAfter = 0;
};

// Windows error values the decoder reports.
inline constexpr uint32_t kCertBadTag = 0x8009310Bu;   // CRYPT_E_ASN1_BADTAG
inline constexpr uint32_t kCertCorrupt = 0x80093103u;  // CRYPT_E_ASN1_CORRUPT
inline constexpr uint32_t kCertNoMemory = 8u;          // ERROR_NOT_ENOUGH_MEMORY

// Decodes a DER certificate and returns its validity times. Windows: the
// decoder's last error is the result. Linux: a refused encoding fails with
// kCertBadTag, an allocation failure with kCertNoMemory, and the caller's
// OpenSSL error queue is left as it was. A decoder that fails without saying
// why gives kCertCorrupt, so a failure is never reported as success.
Status DecodeCertificateTimes(ByteSpan der, CertificateTimes* times);

}  // namespace corvane::platform
