// The system certificate decoder on any bytes: it accepts exactly what
// d2i_X509 accepts (with times that Windows file times can show), and
// reports the same times.
#include <cstdint>
#include <ctime>

#include <openssl/asn1.h>
#include <openssl/x509.h>

#include "base/ossl.h"
#include "platform/cert_decoder.h"
#include "platform/time.h"

using namespace corvane;

namespace {

bool FileTime(const ASN1_TIME* t, int64_t* out) {
    tm parts{};
    if (ASN1_TIME_to_tm(t, &parts) != 1) return false;
    const int year = parts.tm_year + 1900;
    if (year < 1601 || year > 9999) return false;
    platform::SystemTime st{};
    st.year = static_cast<uint16_t>(year);
    st.month = static_cast<uint16_t>(parts.tm_mon + 1);
    st.day = static_cast<uint16_t>(parts.tm_mday);
    st.hour = static_cast<uint16_t>(parts.tm_hour);
    st.minute = static_cast<uint16_t>(parts.tm_min);
    st.second = static_cast<uint16_t>(parts.tm_sec);
    return platform::SystemTimeToFileTime(st, out);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    const unsigned char* p = data;
    X509Ptr x(d2i_X509(nullptr, &p, static_cast<long>(size)));
    platform::CertificateTimes want{}, got{};
    const bool accepted = x && FileTime(X509_get0_notBefore(x.get()), &want.notBefore) &&
                          FileTime(X509_get0_notAfter(x.get()), &want.notAfter);
    const Status s = platform::DecodeCertificateTimes(ByteSpan(data, size), &got);
    if (Ok(s) != accepted) __builtin_trap();
    if (accepted && (got.notBefore != want.notBefore || got.notAfter != want.notAfter))
        __builtin_trap();
    return 0;
}
