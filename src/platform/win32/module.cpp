// The middleware through the system's loader (LoadLibraryExW, GetProcAddress,
// FreeLibrary). A bare module name is searched where only an administrator or
// the application's installer puts DLLs (the application's directory, the
// system directories), never in the working directory or along PATH, where
// anyone may plant a DLL of that name.
#include "platform/module.h"

#include <cstdint>
#include <utility>
#include <vector>

#include "platform/env.h"
#include "platform/file_read.h"
#include "platform/win32/system.h"

namespace corvane::platform {

Status Module::Load(const std::string& nameOrPath) {
    Close();
    const bool path = nameOrPath.find_first_of("\\/") != std::string::npos;
    if (nameOrPath.empty() || (path && !win32::IsAbsolutePath(nameOrPath)))
        return Status::ModuleNotFound;
    // A pipe or device is refused before the loader opens it: a pipe's
    // server would see the load, a device may wait. What else keeps the file
    // from loading, the loader itself says.
    if (path) {
        FileHandle file = nullptr;
        const FileCheck check = OpenRegularFile(nameOrPath.c_str(), SIZE_MAX, Links::Follow, &file);
        if (file) CloseHandle(file);
        if (check.problem == FileProblem::NotRegular) return Status::ModuleNotFound;
    }
    // A module given by path finds its own dependencies beside it.
    const DWORD search = path ? LOAD_LIBRARY_SEARCH_DLL_LOAD_DIR | LOAD_LIBRARY_SEARCH_DEFAULT_DIRS
                              : LOAD_LIBRARY_SEARCH_DEFAULT_DIRS;
    SetLastError(0);
    handle_ = LoadLibraryExW(win32::Wide(nameOrPath).c_str(), nullptr, search);
    return handle_ ? Status::Ok : win32::LastError(ERROR_MOD_NOT_FOUND);
}

void* Module::Symbol(const char* name) const {
    if (!handle_ || !name) return nullptr;
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

void Module::Close() {
    if (handle_) FreeLibrary(static_cast<HMODULE>(std::exchange(handle_, nullptr)));
}

Status OwnDirectory(std::string* dir) {
    HMODULE self = nullptr;
    if (!GetModuleHandleExW(
            GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
            reinterpret_cast<LPCWSTR>(&OwnDirectory), &self))
        return Status::FileNotFound;
    std::vector<wchar_t> buf(MAX_PATH);
    for (;;) {
        const DWORD n = GetModuleFileNameW(self, buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return Status::FileNotFound;
        if (n < buf.size()) {
            std::wstring file(buf.data(), n);
            const size_t slash = file.find_last_of(L"\\/");
            if (slash == std::wstring::npos) return Status::FileNotFound;
            *dir = win32::Narrow(std::wstring_view(file).substr(0, slash));
            return Status::Ok;
        }
        buf.resize(buf.size() * 2);
    }
}

Status LoadMiddleware(Module* module) {
    std::string path;
    switch (EnvPath(kEnvMiddleware, &path)) {
        case Status::Ok:
            return module->Load(path);
        case Status::NotFound:
            break;
        default:
            return Status::ModuleNotFound;
    }
    // Beside this library first, where its installer puts the maker's module.
    std::string dir;
    if (Ok(OwnDirectory(&dir))) {
        const std::string beside = dir + "\\" + kMiddlewareName;
        if (GetFileAttributesW(win32::Wide(beside).c_str()) != INVALID_FILE_ATTRIBUTES)
            return module->Load(beside);
    }
    return module->Load(kMiddlewareName);
}

}  // namespace corvane::platform
