// GUIDs from CoCreateGuid, as text from UuidToStringA.
#include "platform/uuid.h"

#include <windows.h>
#include <objbase.h>
#include <rpc.h>

#include <cstring>

namespace corvane::platform {

Status NewGuidText(std::span<char> out) {
    if (out.size() < kGuidTextLength + 1) return Status::BufferTooSmall;
    GUID id;
    const HRESULT made = CoCreateGuid(&id);
    if (FAILED(made)) return FromCode(static_cast<uint32_t>(made));
    RPC_CSTR text = nullptr;
    const RPC_STATUS s = UuidToStringA(&id, &text);
    if (s != RPC_S_OK) return FromCode(static_cast<uint32_t>(s));
    const auto* t = reinterpret_cast<const char*>(text);
    const bool fits = std::strlen(t) == kGuidTextLength;
    if (fits) {
        for (size_t i = 0; i <= kGuidTextLength; ++i)
            out[i] = t[i] >= 'A' && t[i] <= 'F' ? static_cast<char>(t[i] - 'A' + 'a') : t[i];
    }
    RpcStringFreeA(&text);
    return fits ? Status::Ok : Status::BadData;
}

}  // namespace corvane::platform
