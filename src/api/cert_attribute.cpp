#include "api/cert_attribute.h"

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "asn1/base64.h"
#include "asn1/x509.h"
#include "base/guarded.h"
#include "platform/cert_decoder.h"
#include "platform/time.h"
#include "runtime/runtime.h"

namespace corvane::api {
namespace {

constexpr uint32_t kTimeTextLength = 15;

// "YYYYMMDD hhmmss" of a UTC file time in local time; the UTC digits when
// the local time cannot be had or shown in four year digits.
Status LocalText(int64_t utc, char (&out)[16]) {
    platform::SystemTime t{};
    int64_t local = 0;
    if (!platform::FileTimeToLocalFileTime(utc, &local) ||
        !platform::FileTimeToSystemTime(local, &t) || t.year > 9999) {
        if (!platform::FileTimeToSystemTime(utc, &t) || t.year > 9999) return Status::BadData;
    }
    // Every field is in range here; the modulo only tells the compiler so.
    std::snprintf(out, sizeof out, "%04u%02u%02u %02u%02u%02u", t.year % 10000u, t.month % 100u,
                  t.day % 100u, t.hour % 100u, t.minute % 100u, t.second % 100u);
    return Status::Ok;
}

// A text result of the size-query-then-fetch form.
template <typename Fetch>
Status FetchText(Fetch&& fetch, std::vector<char>* text) {
    uint32_t size = 0;
    CORVANE_TRY(fetch(nullptr, &size));
    text->assign(size, '\0');
    CORVANE_TRY(fetch(text->data(), &size));
    text->resize(size);
    return Status::Ok;
}

}  // namespace

int32_t DaysLeft(int64_t notAfter, int64_t now) {
    const int64_t d = notAfter - now;
    const int64_t t =
        (d - (platform::kFileTimeTicksPerSecond - 1)) / platform::kFileTimeTicksPerSecond;
    const int64_t q = t / 86400;
    return static_cast<int32_t>(t > 0 ? q + 1 : q - 1);
}

Status CertificateTimesLocal(ByteSpan der, int64_t now, LocalValidity* validity) {
    platform::CertificateTimes times;
    CORVANE_TRY(platform::DecodeCertificateTimes(der, &times));
    CORVANE_TRY(LocalText(times.notAfter, validity->notAfter));
    CORVANE_TRY(LocalText(times.notBefore, validity->notBefore));
    validity->daysLeft = DaysLeft(times.notAfter, now);
    return Status::Ok;
}

namespace {

Status Query(const char* text, int32_t length, char* serial, char* subject, char* issuer,
             char* notAfter, char* notBefore, int32_t* daysLeft) {
    const uint32_t n = static_cast<uint32_t>(length);
    Bytes der(n, 0);
    const uint32_t size = static_cast<uint32_t>(asn1::Base64DecodeStrict(text, n, der.data(), n));
    if (size == 0) return Status::BadData;

    asn1::ParsedCertificate cert{};
    CORVANE_TRY(asn1::ParseCertificate(der.data(), size, nullptr, 0, &cert));

    uint32_t serialSize = 0;
    CORVANE_TRY(asn1::CertSerialBytes(cert.serial, nullptr, &serialSize));
    Bytes serialBytes(serialSize, 0);
    CORVANE_TRY(asn1::CertSerialBytes(cert.serial, serialBytes.data(), &serialSize));

    std::vector<char> subjectText, issuerText;
    CORVANE_TRY(FetchText(
        [&](char* out, uint32_t* len) { return asn1::CertNameText(cert.subject, out, len); },
        &subjectText));
    CORVANE_TRY(FetchText(
        [&](char* out, uint32_t* len) { return asn1::CertNameText(cert.issuer, out, len); },
        &issuerText));

    // Checks both times' encoding; the texts shown come from the system
    // decoder below.
    uint32_t beforeSize = 0, afterSize = 0;
    CORVANE_TRY(asn1::CertValidityText(cert.validity, nullptr, &beforeSize, nullptr, &afterSize));
    std::vector<char> beforeText(beforeSize + 1), afterText(afterSize + 1);
    CORVANE_TRY(asn1::CertValidityText(cert.validity, beforeText.data(), &beforeSize,
                                       afterText.data(), &afterSize));

    LocalValidity validity{};
    CORVANE_TRY(CertificateTimesLocal(ByteSpan(der.data(), size),
                                      platform::GetSystemTimeAsFileTime(), &validity));
    *daysLeft = validity.daysLeft;

    std::string hex(2 * size_t{serialSize} + 2, '\0');
    asn1::HexEncodeUpper(serialBytes.data(), serialSize, hex.data());

    std::memcpy(serial, hex.data(), 2 * size_t{serialSize});
    // An empty name text (its zero alone) writes nothing.
    if (subjectText.size() > 1) std::memcpy(subject, subjectText.data(), subjectText.size());
    if (issuerText.size() > 1) std::memcpy(issuer, issuerText.data(), issuerText.size());
    std::memcpy(notAfter, validity.notAfter, kTimeTextLength);
    std::memcpy(notBefore, validity.notBefore, kTimeTextLength);
    return Status::Ok;
}

}  // namespace

Status CertificateAttributes(const char* text, int32_t length, char* serial, char* subject,
                             char* issuer, char* notAfter, char* notBefore, int32_t* daysLeft) {
    if (!text || length <= 0 || !serial || !subject || !issuer || !notAfter || !notBefore ||
        !daysLeft)
        return Status::InvalidArgument;
    runtime::RuntimeReference reference;
    CORVANE_TRY(reference.status());
    return Guarded([&] {
        return Query(text, length, serial, subject, issuer, notAfter, notBefore, daysLeft);
    });
}

}  // namespace corvane::api
