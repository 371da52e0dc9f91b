// What the Windows platform layer shares: conversions for the system's wide
// functions, its last error as a status, and functions looked up at run time.
#pragma once

#include <windows.h>

#include <string>
#include <string_view>

#include "base/status.h"

namespace corvane::platform::win32 {

// UTF-16 of UTF-8 text for the W functions (ill-formed sequences become
// U+FFFD) and back.
std::wstring Wide(std::string_view utf8);
std::string Narrow(std::wstring_view wide);

// GetLastError() as a status; `fallback` when the system gives no reason, so
// that a failure never reads as success.
Status LastError(uint32_t fallback = ERROR_GEN_FAILURE);

// A drive path ("C:\..." or "C:/...") or a UNC or device path ("\\...").
bool IsAbsolutePath(std::string_view path);

// An export of a loaded system module, null when absent.
template <typename Fn>
Fn SystemFunction(const wchar_t* module, const char* name) {
    HMODULE m = GetModuleHandleW(module);
    FARPROC p = m ? GetProcAddress(m, name) : nullptr;
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(p));
}

// True inside Wine (its ntdll exports wine_get_version), which lacks some of
// the system's facilities.
bool RunningUnderWine();

}  // namespace corvane::platform::win32
