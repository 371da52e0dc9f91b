// dlopen and its kin as the tests use them, through the Windows loader.
#pragma once

#include <windows.h>

#include <string>

#define RTLD_LAZY 1
#define RTLD_NOW 2
#define RTLD_LOCAL 0
#define RTLD_NOLOAD 4

inline std::wstring DlWidePath(const char* path) {
    std::wstring w;
    const int n = MultiByteToWideChar(CP_UTF8, 0, path, -1, nullptr, 0);
    if (n > 0) {
        w.resize(static_cast<size_t>(n));
        MultiByteToWideChar(CP_UTF8, 0, path, -1, w.data(), n);
        w.pop_back();
    }
    for (wchar_t& c : w)
        if (c == L'/') c = L'\\';
    return w;
}

// RTLD_NOLOAD: the module when it is loaded already (counted, as dlopen
// counts it), else null.
inline void* dlopen(const char* path, int flags) {
    const std::wstring w = DlWidePath(path);
    if (flags & RTLD_NOLOAD) {
        HMODULE h = nullptr;
        return GetModuleHandleExW(0, w.c_str(), &h) ? h : nullptr;
    }
    return LoadLibraryExW(w.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
}

inline void* dlsym(void* handle, const char* name) {
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle), name));
}

inline int dlclose(void* handle) { return FreeLibrary(static_cast<HMODULE>(handle)) ? 0 : -1; }

inline const char* dlerror() { return "Windows loader error"; }
