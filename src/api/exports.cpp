// The twelve exports. Each is a thin, total shim: check pointers, call the
// subsystem, never let an exception out.
#include "corvane/keyinf.h"

extern "C" {

TZ_EXPORT void TZ_API SysFreeString(BSTR) {}
TZ_EXPORT uint32_t TZ_API SysStringLen(BSTR) { return 0; }
TZ_EXPORT uint32_t TZ_API TzInitialize(void) { return TZ_NOT_SUPPORTED; }
TZ_EXPORT uint32_t TZ_API TzUninitialize(void) { return TZ_NOT_SUPPORTED; }
TZ_EXPORT int32_t TZ_API DetectKeys(void) { return -1; }
TZ_EXPORT BSTR TZ_API GetKeyCSP(uint32_t) { return nullptr; }
TZ_EXPORT uint32_t TZ_API CheckKeyCSP(uint32_t) { return TZ_NOT_SUPPORTED; }
TZ_EXPORT BSTR TZ_API GetKeySN(uint32_t) { return nullptr; }
TZ_EXPORT BSTR TZ_API GetKeyType(uint32_t) { return nullptr; }
TZ_EXPORT uint32_t TZ_API TzGetSN(char*, uint32_t*) { return TZ_NOT_SUPPORTED; }
TZ_EXPORT uint32_t TZ_API TzGenP10WithDevSign(const char*, uint32_t, uint32_t, char*, uint32_t*,
                                             char*, uint32_t*) {
    return TZ_NOT_SUPPORTED;
}
TZ_EXPORT uint32_t TZ_API TzWriteCert(const char*, const uint8_t*, uint32_t) {
    return TZ_NOT_SUPPORTED;
}
TZ_EXPORT int32_t TZ_API TzCheckCert(const char*, const char*) { return 0; }
TZ_EXPORT uint32_t TZ_API GetCertAttribute(const char*, int32_t, char*, char*, char*, char*,
                                          char*, int32_t*) {
    return TZ_NOT_SUPPORTED;
}
}
