// The DLL the program loaded and its version resource, the provider's key in
// the system's registry, SetupAPI's HID device interfaces, and modules
// through LoadLibraryExW with the library's own search.
#include "platform/installation.h"

#include <windows.h>
#include <setupapi.h>
extern "C" {  // the header declares no C linkage of its own
#include <hidsdi.h>
}

#include <cstdio>
#include <vector>

#include "platform/system.h"
#include "win32/wide.h"

namespace corvane::tool::os {

// FindLibrary looks for this name among the modules already loaded in the process.
const char kLibraryName[] = "CorvaneKeyInfUser.dll";
const char kMiddlewareName[] = "TzCorvaneCspV2.dll";

}  // namespace corvane::tool::os

namespace corvane::tool {
namespace {

constexpr char kProviderName[] = "Tallowen eBank CSP for Corvane";
constexpr char kProviderKey[] = "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\";
// The 32-bit view of the same registry branch, which CheckRegistry names outright when it runs as
// a 32-bit process on 64-bit Windows.
constexpr char kProviderKeyWow64[] =
    "SOFTWARE\\Wow6432Node\\Microsoft\\Cryptography\\Defaults\\Provider\\";

// Gets a loaded module's path by trying larger buffers, since GetModuleFileNameW does not report
// the size it needs. The sizes run 260, 520 and on to 16640; the next doubling, 33280, ends the
// loop with an empty result.
std::string ModuleFile(HMODULE module) {
    std::vector<wchar_t> buf(MAX_PATH);
    while (buf.size() <= 32768) {
        const DWORD n = GetModuleFileNameW(module, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        // A return equal to the buffer size means the path was cut off; only a smaller one is a
        // whole path.
        if (n < buf.size()) return os::Narrow(std::wstring_view(buf.data(), n));
        buf.resize(buf.size() * 2);
    }
    return {};
}

// "6.4.0.8" of the file version resource; empty when it has none.
std::string FileVersion(const std::string& file) {
    const std::wstring w = os::Wide(file);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(w.c_str(), &ignored);
    if (size == 0) return {};
    std::vector<unsigned char> data(size);
    if (!GetFileVersionInfoW(w.c_str(), 0, size, data.data())) return {};
    VS_FIXEDFILEINFO* info = nullptr;
    UINT length = 0;
    // The root block "\" holds the fixed, language-independent version numbers. info points into
    // data, so it is valid only while data lives.
    if (!VerQueryValueW(data.data(), L"\\", reinterpret_cast<void**>(&info), &length) ||
        info == nullptr || length < sizeof *info)
        return {};
    char text[48];
    std::snprintf(text, sizeof text, "%u.%u.%u.%u", unsigned(HIWORD(info->dwFileVersionMS)),
                  unsigned(LOWORD(info->dwFileVersionMS)), unsigned(HIWORD(info->dwFileVersionLS)),
                  unsigned(LOWORD(info->dwFileVersionLS)));
    return text;
}

// True for a 32-bit process on 64-bit Windows. A failed query counts as false.
bool Wow64() {
    BOOL wow = FALSE;
    return IsWow64Process(GetCurrentProcess(), &wow) && wow;
}

// Opens a key below HKEY_LOCAL_MACHINE as the library does; the system's
// result.
LSTATUS OpenKey(const std::string& path) {
    HKEY key = nullptr;
    const LSTATUS s = RegOpenKeyExW(HKEY_LOCAL_MACHINE, os::Wide(path).c_str(), 0, KEY_READ, &key);
    // Only the result of opening matters, so the key is closed at once and no values are read.
    if (s == ERROR_SUCCESS) RegCloseKey(key);
    return s;
}

}  // namespace

LibraryFile FindLibrary() {
    LibraryFile lib;
    // GetModuleHandleW neither loads the module nor adds a reference, so there is nothing to free.
    // When the library is not loaded, the result keeps its default fields.
    HMODULE module = GetModuleHandleW(os::Wide(os::kLibraryName).c_str());
    if (module == nullptr) return lib;
    lib.path = ModuleFile(module);
    lib.file = os::ShownPath(lib.path);
    lib.fileVersion = FileVersion(lib.path);
    return lib;
}

// Reports whether the provider's key can be opened. The argument is unused here, because the
// registry location does not depend on where the library lies.
Finding CheckRegistry(const LibraryFile&) {
    Finding f;
    f.from = "default";
    const bool wow = Wow64();
    const std::string key = std::string(wow ? kProviderKeyWow64 : kProviderKey) + kProviderName;
    f.path = "HKEY_LOCAL_MACHINE\\" + key;
    LSTATUS s = OpenKey(key);
    // In the WOW64 case both spellings must open; the second is tried only after the first
    // succeeds.
    if (s == ERROR_SUCCESS && wow) s = OpenKey(std::string(kProviderKey) + kProviderName);
    if (s != ERROR_SUCCESS) {
        f.problem = "the provider is not registered: HKEY_LOCAL_MACHINE\\" + key +
                    " cannot be opened: " + os::ErrorText(static_cast<DWORD>(s)) +
                    " (corvane-softkey register, as an administrator, or the key maker's installer "
                    "writes it)";
        return f;
    }
    f.usable = true;
    f.detail = std::string("provider \"") + kProviderName + "\" registered";
    return f;
}

// Tests whether the device interfaces can be listed at all, not whether a device is present: an
// empty set is still a valid handle, so the finding is usable with nothing plugged in.
Finding CheckHidList() {
    Finding f;
    f.from = "default";
    f.path = "the system's HID device interfaces";
    GUID hid;
    HidD_GetHidGuid(&hid);
    HDEVINFO set =
        SetupDiGetClassDevsW(&hid, nullptr, nullptr, DIGCF_PRESENT | DIGCF_DEVICEINTERFACE);
    if (set == INVALID_HANDLE_VALUE) {
        f.problem = "the HID device interfaces cannot be listed: " + os::ErrorText(GetLastError());
        return f;
    }
    // The set was needed only as proof that listing works and has to be released by the caller.
    SetupDiDestroyDeviceInfoList(set);
    f.usable = true;
    return f;
}

namespace os {

// Unloads the module with the object, so pointers obtained from Symbol must not be used after
// that.
LoadedModule::~LoadedModule() {
    if (handle_ != nullptr) FreeLibrary(static_cast<HMODULE>(handle_));
}

// As the library loads: a module by path finds its own dependencies beside
// it; a bare name is searched in the application's and the system's
// directories only, never in the working directory or along PATH.
bool LoadedModule::Load(const std::string& nameOrPath, std::string* why) {
    // Either slash marks a path: "C:\x\m.dll" counts as one, "m.dll" is a bare name.
    const bool path = nameOrPath.find_first_of("\\/") != std::string::npos;
    // LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR adds the module's own directory for its dependencies and
    // requires a fully qualified path, so it cannot go with a bare name.
    const DWORD search = path ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                              : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    handle_ = LoadLibraryExW(Wide(nameOrPath).c_str(), nullptr, search);
    if (handle_ != nullptr) return true;
    *why = ErrorText(GetLastError());
    return false;
}

// Null both when no module is loaded and when the module does not export the name, so callers test
// the pointer before use.
void* LoadedModule::Symbol(const char* name) const {
    return handle_ != nullptr
               ? reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name))
               : nullptr;
}

// Prefers a module beside the library: for a library in C:\App it tries C:\App\TzCorvaneCspV2.dll.
// If the library's path is unknown or no such file exists, it returns the bare name, which Load
// then searches for in the default directories, with a longer text explaining that.
MiddlewareChoice DefaultMiddleware(const LibraryFile& library) {
    const std::string beside =
        library.path.empty() ? "" : DirectoryOf(library.path) + "\\" + kMiddlewareName;
    if (!beside.empty() && GetFileAttributesW(Wide(beside).c_str()) != INVALID_FILE_ATTRIBUTES)
        return {beside, beside};
    return {kMiddlewareName, std::string(kMiddlewareName) +
                                 " (the loader's search of the application's and the system's "
                                 "directories; none beside the library)"};
}

platform::FileCheck CheckModuleFile(const std::string& path) {
    platform::FileHandle file = nullptr;
    const platform::FileCheck check =
        platform::OpenRegularFile(path.c_str(), SIZE_MAX, platform::Links::Follow, &file);
    // The file is opened only for the verdict, so a handle that comes back is closed here whatever
    // the verdict is.
    if (file != nullptr) CloseHandle(file);
    return check;
}

}  // namespace os
}  // namespace corvane::tool
