// Environment settings from the process environment block
// (GetEnvironmentVariableW), as UTF-8.
#include "platform/env.h"

#include <vector>

#include "platform/win32/system.h"

namespace corvane::platform {

std::optional<std::string> EnvSetting(const char* name) {
    const std::wstring wname = win32::Wide(name);
    std::vector<wchar_t> buf(256);
    for (;;) {
        const DWORD n =
            GetEnvironmentVariableW(wname.c_str(), buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return std::nullopt;  // unset or empty
        if (n < buf.size()) return win32::Narrow(std::wstring_view(buf.data(), n));
        buf.resize(n);  // n counts the terminating zero here
    }
}

Status EnvPath(const char* name, std::string* path) {
    std::optional<std::string> value = EnvSetting(name);
    if (!value) return Status::NotFound;
    if (!win32::IsAbsolutePath(*value)) return Status::InvalidArgument;
    *path = std::move(*value);
    return Status::Ok;
}

}  // namespace corvane::platform
