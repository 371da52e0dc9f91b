// The BSTR functions a caller ported from Windows frees results with; on
// Windows they are the system's. Linked whole into the shared library.
#include "platform/bstr.h"

extern "C" {

TZ_EXPORT void TZ_API SysFreeString(BSTR text) { corvane::platform::FreeBstr(text); }

TZ_EXPORT uint32_t TZ_API SysStringLen(BSTR text) { return corvane::platform::BstrLength(text); }

}  // extern "C"
