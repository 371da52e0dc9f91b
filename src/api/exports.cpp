// The twelve exports and the BSTR helpers. Each export is a thin, total shim:
// it checks what it can, calls its subsystem and never lets an exception out.
// One export, one small function: the subsystems own what happens inside.
#include <climits>
#include <mutex>
#include <string>
#include <utility>

#include "api/cert_attribute.h"
#include "base/guarded.h"
#include "base/status.h"
#include "corvane/keyinf.h"
#include "enrol/enrol_flow.h"
#include "keyaccess/cert_check.h"
#include "keyaccess/detect.h"
#include "keyaccess/key_match.h"
#include "keyaccess/slots.h"
#include "platform/bstr.h"
#include "runtime/runtime.h"

namespace corvane::api {
namespace {

// Runs body and turns any escaping exception into a failure value.
template <typename T, typename Body>
T Total(T onException, Body&& body) noexcept {
    try {
        return body();
    } catch (...) {
        return onException;
    }
}

// Status exports: the code of Guarded's status, so an exception is
// TZ_NO_MEMORY for an allocation failure and TZ_BAD_DATA for anything else.
template <typename Body>
uint32_t TotalStatus(Body&& body) noexcept {
    return Code(Guarded(std::forward<Body>(body)));
}

// The export initialisation counter: TzInitialize calls not yet matched by
// TzUninitialize. The first start and the last stop drive the runtime.
std::mutex g_counterLock;
int32_t g_initCount = 0;

Status Initialize() {
    std::lock_guard<std::mutex> hold(g_counterLock);
    if (g_initCount == 0) CORVANE_TRY(runtime::RuntimeStart());
    ++g_initCount;
    return Status::Ok;
}

Status Uninitialize() {
    std::lock_guard<std::mutex> hold(g_counterLock);
    if (g_initCount == 0) return Status::Failed;
    if (g_initCount-- == 1) (void)runtime::RuntimeStop();
    return Status::Ok;
}

}  // namespace
}  // namespace corvane::api

using namespace corvane;

extern "C" {

TZ_EXPORT uint32_t TZ_API TzInitialize(void) {
    return api::TotalStatus([] { return api::Initialize(); });
}

TZ_EXPORT uint32_t TZ_API TzUninitialize(void) {
    return api::TotalStatus([] { return api::Uninitialize(); });
}

TZ_EXPORT int32_t TZ_API DetectKeys(void) {
    return api::Total<int32_t>(-1, []() -> int32_t {
        uint32_t count = 0;
        if (!Ok(keyaccess::CountKeyDevices(&count)) || count > INT32_MAX) return -1;
        return static_cast<int32_t>(count);
    });
}

TZ_EXPORT BSTR TZ_API GetKeyCSP(uint32_t keyIndex) {
    return api::Total<BSTR>(nullptr, [&]() -> BSTR {
        std::string name;
        if (!Ok(keyaccess::KeyProviderName(keyIndex, &name))) return nullptr;
        return platform::AllocBstrFromUtf8(name);
    });
}

TZ_EXPORT uint32_t TZ_API CheckKeyCSP(uint32_t keyIndex) {
    return api::TotalStatus([&] { return keyaccess::CheckKeyProvider(keyIndex); });
}

TZ_EXPORT BSTR TZ_API GetKeySN(uint32_t keyIndex) {
    return api::Total<BSTR>(nullptr, [&]() -> BSTR {
        std::string serial;
        if (!Ok(keyaccess::KeySerial(keyIndex, keyaccess::kSerialEntrySize, &serial)))
            return nullptr;
        return platform::AllocBstrFromUtf8(serial);
    });
}

TZ_EXPORT BSTR TZ_API GetKeyType(uint32_t keyIndex) {
    return api::Total<BSTR>(nullptr, [&]() -> BSTR {
        // The key type is the first six characters of the serial.
        std::string serial;
        if (!Ok(keyaccess::KeySerial(keyIndex, 6, &serial))) return nullptr;
        return platform::AllocBstrFromUtf8(serial);
    });
}

TZ_EXPORT uint32_t TZ_API TzGetSN(char* buffer, uint32_t* length) {
    return api::TotalStatus([&] { return keyaccess::JoinedSerials(buffer, length); });
}

TZ_EXPORT uint32_t TZ_API TzGenP10WithDevSign(const char* serial, uint32_t keyType,
                                              uint32_t hashType, char* request,
                                              uint32_t* requestLength, char* envelope,
                                              uint32_t* envelopeLength) {
    // The flow checks its arguments before it binds the middleware.
    return api::TotalStatus([&] {
        return enrol::GenerateRequestWithDeviceSignature(serial, keyType, hashType, request,
                                                         requestLength, envelope, envelopeLength);
    });
}

TZ_EXPORT uint32_t TZ_API TzWriteCert(const char* serial, const uint8_t* certificate,
                                      uint32_t length) {
    return api::TotalStatus(
        [&] { return keyaccess::WriteCertificate(serial, certificate, length); });
}

TZ_EXPORT int32_t TZ_API TzCheckCert(const char* serial, const char* subject) {
    return api::Total<int32_t>(0,
                               [&] { return keyaccess::CheckCertificatePresent(serial, subject); });
}

TZ_EXPORT uint32_t TZ_API GetCertAttribute(const char* certificate, int32_t length, char* serial,
                                           char* subject, char* issuer, char* notAfter,
                                           char* notBefore, int32_t* daysLeft) {
    return api::TotalStatus([&] {
        return api::CertificateAttributes(certificate, length, serial, subject, issuer, notAfter,
                                          notBefore, daysLeft);
    });
}

}  // extern "C"
