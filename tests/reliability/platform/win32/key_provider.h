// The registration of the keys' provider that CheckKeyCSP looks for: here
// the system's registry (the Wine prefix's), written by the software key as
// the key maker's installer writes it. Other tests of the run register it
// too; the one that takes it away runs alone.
#pragma once

#include <windows.h>

#include <string>

#include "corvane/softkey_control.h"

namespace corvane::reliability {

// true once the registration is in place.
inline bool RegisterKeyProvider() {
    std::wstring path;
    for (const char* c = CORVANE_SOFTKEY_MODULE; *c; ++c)
        path.push_back(*c == '/' ? L'\\' : wchar_t(*c));
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (module == nullptr) return false;
    auto reg = reinterpret_cast<decltype(&CvskProviderRegister)>(
        reinterpret_cast<void (*)()>(GetProcAddress(module, "CvskProviderRegister")));
    const bool registered = reg != nullptr && reg(nullptr, 0) == 0;
    FreeLibrary(module);
    return registered;
}

}  // namespace corvane::reliability
