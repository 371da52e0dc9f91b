// The registry under HKEY_LOCAL_MACHINE, read-only. Windows: the registry
// itself. Linux: a directory tree, each key a directory, each value a file
// holding its data; key names are matched case-insensitively, as Windows does.
#pragma once

#include <string>
#include <string_view>

#include "base/status.h"

namespace corvane::platform {

// An open registry key; closed when it goes out of scope.
class RegistryKey {
public:
    RegistryKey() = default;
    ~RegistryKey();
    RegistryKey(const RegistryKey&) = delete;
    RegistryKey& operator=(const RegistryKey&) = delete;

    // Opens a key by its path below HKEY_LOCAL_MACHINE, components separated
    // by '\'. A missing key fails with 2 (file not found); other failures
    // with the system error value.
    Status Open(std::string_view path);
    void Close();
#if defined(_WIN32)
    bool is_open() const { return key_ != nullptr; }

private:
    void* key_ = nullptr;  // HKEY
#else
    bool is_open() const { return fd_ >= 0; }

private:
    static Status OpenPath(std::string_view path, int* fd);
    int fd_ = -1;
#endif
};

// True for a 32-bit process on a 64-bit system, as IsWow64Process reports.
bool IsWow64Process();

#if !defined(_WIN32)
// The tree's root: the setting CORVANE_REGISTRY_ROOT (absolute), else
// registry in ConfigDirectory() of the library's directory (settings_file.h).
// A relative setting fails with 2.
Status RegistryRoot(std::string* root);

// System error value of an errno, in the Windows codes callers see.
Status SystemError(int err);
#endif

}  // namespace corvane::platform
