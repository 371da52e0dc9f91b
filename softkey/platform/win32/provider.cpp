// The cryptographic provider's key under HKEY_LOCAL_MACHINE, in the 32-bit
// view of the registry (a 32-bit client on 64-bit Windows reads that view,
// under Wow6432Node), with the values TzCorvaneCspV2.reg holds.
#include "platform/provider.h"

#include <windows.h>

#include "corvane/softkey_status.h"
#include "platform/win32/wide.h"

namespace corvane::softkey::os {
namespace {

std::wstring ProviderKey() {
    return L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\" + Wide(kProviderName);
}
constexpr wchar_t kImage[] = L"TzCorvaneCspV2.dll";
constexpr DWORD kProviderType = 1;  // PROV_RSA_FULL
constexpr DWORD kSignatureInFile = 0;

uint32_t Refused(std::string* why, const char* what, LSTATUS status) {
    if (why != nullptr)
        *why = std::string(what) + " HKEY_LOCAL_MACHINE\\" + Narrow(ProviderKey()) + ": " +
               ErrorText(DWORD(status)) +
               (status == ERROR_ACCESS_DENIED ? "; it takes an administrator" : "");
    return CVSK_REGISTRY;
}

}  // namespace

uint32_t RegisterProvider(std::string* why) {
    HKEY key = nullptr;
    LSTATUS s = RegCreateKeyExW(HKEY_LOCAL_MACHINE, ProviderKey().c_str(), 0, nullptr,
                                REG_OPTION_NON_VOLATILE, KEY_SET_VALUE | KEY_WOW64_32KEY, nullptr,
                                &key, nullptr);
    if (s != ERROR_SUCCESS) return Refused(why, "cannot create", s);
    s = RegSetValueExW(key, L"Image Path", 0, REG_SZ, reinterpret_cast<const BYTE*>(kImage),
                       sizeof kImage);
    if (s == ERROR_SUCCESS)
        s = RegSetValueExW(key, L"Type", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&kProviderType), sizeof kProviderType);
    if (s == ERROR_SUCCESS)
        s = RegSetValueExW(key, L"SigInFile", 0, REG_DWORD,
                           reinterpret_cast<const BYTE*>(&kSignatureInFile),
                           sizeof kSignatureInFile);
    RegCloseKey(key);
    return s == ERROR_SUCCESS ? uint32_t(CVSK_OK) : Refused(why, "cannot write the values of", s);
}

uint32_t UnregisterProvider(std::string* why) {
    const LSTATUS s =
        RegDeleteKeyExW(HKEY_LOCAL_MACHINE, ProviderKey().c_str(), KEY_WOW64_32KEY, 0);
    if (s == ERROR_SUCCESS || s == ERROR_FILE_NOT_FOUND) return CVSK_OK;
    return Refused(why, "cannot remove", s);
}

}  // namespace corvane::softkey::os
