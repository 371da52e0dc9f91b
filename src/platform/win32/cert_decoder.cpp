// The system's certificate decoder: CertCreateCertificateContext of CRYPT32.
#include "platform/cert_decoder.h"

#include <windows.h>
#include <wincrypt.h>

#include <memory>

namespace corvane::platform {
namespace {

int64_t FileTimeValue(const FILETIME& f) {
    return static_cast<int64_t>(uint64_t{f.dwHighDateTime} << 32 | f.dwLowDateTime);
}

struct ContextFree {
    void operator()(PCCERT_CONTEXT c) const { CertFreeCertificateContext(c); }
};

}  // namespace

Status DecodeCertificateTimes(ByteSpan der, CertificateTimes* times) {
    if (der.size() > MAXDWORD) return FromCode(kCertCorrupt);
    SetLastError(0);
    std::unique_ptr<const CERT_CONTEXT, ContextFree> context(CertCreateCertificateContext(
        X509_ASN_ENCODING | PKCS_7_ASN_ENCODING, der.data(), static_cast<DWORD>(der.size())));
    if (!context) {
        // A refusal without a reason is still a refusal.
        const DWORD e = GetLastError();
        return FromCode(e ? e : kCertCorrupt);
    }
    times->notBefore = FileTimeValue(context->pCertInfo->NotBefore);
    times->notAfter = FileTimeValue(context->pCertInfo->NotAfter);
    return Status::Ok;
}

}  // namespace corvane::platform
