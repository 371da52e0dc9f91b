// Loading of a shared module at run time (the middleware): LoadLibraryExW and
// GetProcAddress on Windows, dlopen and dlsym on Linux.
#pragma once

#include <string>

#include "base/status.h"

namespace corvane::platform {

// An owned module handle; unloads the module when destroyed unless released.
class Module {
public:
    Module() = default;
    ~Module();
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loads a module by file name through the loader's search, or by
    // absolute path. A relative path is refused, never resolved against the
    // working directory; an absolute one must name a regular file (links
    // followed), so a FIFO or device is refused, never waited on. Failure:
    // Status::ModuleNotFound (126); on Windows a pipe or device is refused
    // with 126 and any other failure is the system's error of the load (126,
    // 193 for a module of another kind, 5 for one that may not be read).
    Status Load(const std::string& nameOrPath);

    // Address of an exported symbol, null when absent or nothing is loaded.
    void* Symbol(const char* name) const;

    bool loaded() const { return handle_ != nullptr; }
    // Unloads now (no-op when nothing is loaded).
    void Close();
    // Keeps the module loaded for the life of the process.
    void Release() { handle_ = nullptr; }

private:
    void* handle_ = nullptr;
};

// The middleware module: the absolute path in CORVANE_MIDDLEWARE, else
// kMiddlewareName beside this library, else that name through the loader's
// search (on Windows the application's and the system's directories only);
// a Linux build that installs the software key then tries it in corvane/
// below this library's directory. A relative CORVANE_MIDDLEWARE is refused
// with 126.
Status LoadMiddleware(Module* module);

// Absolute directory of the object this code is linked into: the shared
// library, or the program itself when linked statically (tests, tools).
// Status::FileNotFound when it is not known as an absolute path.
Status OwnDirectory(std::string* dir);

#if defined(_WIN32)
inline constexpr const char* kMiddlewareName = "TzCorvaneCspV2.dll";
#else
inline constexpr const char* kMiddlewareName = "libTzCorvaneCspV2.so";
#endif

}  // namespace corvane::platform
