#include "platform/win32/system.h"

#include "platform/bstr.h"

namespace corvane::platform::win32 {

std::wstring Wide(std::string_view utf8) {
    const std::u16string u = Utf8ToUtf16(utf8);
    return std::wstring(u.begin(), u.end());
}

std::string Narrow(std::wstring_view wide) {
    return Utf16ToUtf8(std::u16string(wide.begin(), wide.end()));
}

Status LastError(uint32_t fallback) {
    const DWORD e = GetLastError();
    return FromCode(e ? e : fallback);
}

bool IsAbsolutePath(std::string_view p) {
    const bool drive = p.size() >= 3 &&
                       ((p[0] >= 'A' && p[0] <= 'Z') || (p[0] >= 'a' && p[0] <= 'z')) &&
                       p[1] == ':' && (p[2] == '\\' || p[2] == '/');
    const bool unc =
        p.size() >= 3 && (p[0] == '\\' || p[0] == '/') && (p[1] == '\\' || p[1] == '/');
    return drive || unc;
}

bool RunningUnderWine() {
    static const bool wine =
        SystemFunction<void (*)()>(L"ntdll.dll", "wine_get_version") != nullptr;
    return wine;
}

}  // namespace corvane::platform::win32
