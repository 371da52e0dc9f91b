// BSTRs are the system's: SysAllocStringLen, SysFreeString and SysStringLen
// of OLEAUT32, so a caller frees them as it frees any other.
#include "platform/bstr.h"

#include <climits>

namespace corvane::platform {

static_assert(sizeof(OLECHAR) == sizeof(char16_t));

BSTR AllocBstr(std::u16string_view text) {
    if (text.size() > UINT_MAX / 2 - 4) return nullptr;
    return SysAllocStringLen(reinterpret_cast<const OLECHAR*>(text.data()),
                             static_cast<UINT>(text.size()));
}

void FreeBstr(BSTR text) { SysFreeString(text); }

uint32_t BstrLength(BSTR text) { return SysStringLen(text); }

}  // namespace corvane::platform
