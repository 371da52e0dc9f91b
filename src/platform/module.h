// Loading of a shared module at run time (the middleware), as LoadLibrary and
// GetProcAddress do on Windows.
#pragma once

#include <string>

#include "base/status.h"

namespace corvane::platform {

// An owned dlopen handle; closes the module when destroyed unless released.
class Module {
public:
    Module() = default;
    ~Module();
    Module(Module&& other) noexcept;
    Module& operator=(Module&& other) noexcept;
    Module(const Module&) = delete;
    Module& operator=(const Module&) = delete;

    // Loads a module by file name through the loader's normal search, or by
    // absolute path. A relative path is refused, never resolved against the
    // working directory; an absolute one must name a regular file (links
    // followed), so a FIFO or device is refused, never waited on. Failure:
    // Status::ModuleNotFound (126).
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
// libTzCorvaneCspV2.so beside this library, else that name through the
// loader's search; a build that installs the software key then tries it in
// corvane/ below this library's directory. A relative CORVANE_MIDDLEWARE is
// refused with 126.
Status LoadMiddleware(Module* module);

// Absolute directory of the object this code is linked into: the shared
// library, or the program itself when linked statically (tests, tools).
// Status::FileNotFound when it is not known as an absolute path.
Status OwnDirectory(std::string* dir);

inline constexpr const char* kMiddlewareName = "libTzCorvaneCspV2.so";

}  // namespace corvane::platform
