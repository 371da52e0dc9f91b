// The registry itself: keys below HKEY_LOCAL_MACHINE opened for reading with
// RegOpenKeyExW, and IsWow64Process looked up in kernel32 at run time.
#include "platform/registry.h"

#include <new>

#include "platform/win32/system.h"

namespace corvane::platform {

RegistryKey::~RegistryKey() { Close(); }

void RegistryKey::Close() {
    if (key_) RegCloseKey(static_cast<HKEY>(key_));
    key_ = nullptr;
}

Status RegistryKey::Open(std::string_view path) {
    Close();
    try {
        HKEY key = nullptr;
        const LSTATUS s =
            RegOpenKeyExW(HKEY_LOCAL_MACHINE, win32::Wide(path).c_str(), 0, KEY_READ, &key);
        if (s != ERROR_SUCCESS) return FromCode(static_cast<uint32_t>(s));
        key_ = key;
        return Status::Ok;
    } catch (const std::bad_alloc&) {
        return FromCode(ERROR_NOT_ENOUGH_MEMORY);
    }
}

bool IsWow64Process() {
    using Fn = BOOL(WINAPI*)(HANDLE, PBOOL);
    static const auto query = win32::SystemFunction<Fn>(L"kernel32.dll", "IsWow64Process");
    BOOL wow = FALSE;
    return query && query(GetCurrentProcess(), &wow) && wow;
}

}  // namespace corvane::platform
