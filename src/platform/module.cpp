#include "platform/module.h"

#include <dlfcn.h>

#include <utility>

#include "platform/env.h"

namespace corvane::platform {

Module::~Module() { Close(); }

Module::Module(Module&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

Status Module::Load(const std::string& nameOrPath) {
    Close();
    // A name with a slash is opened as a path; only absolute ones are allowed.
    if (nameOrPath.empty() ||
        (nameOrPath.find('/') != std::string::npos && nameOrPath.front() != '/'))
        return Status::ModuleNotFound;
    handle_ = dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    return handle_ ? Status::Ok : Status::ModuleNotFound;
}

void* Module::Symbol(const char* name) const {
    if (!handle_ || !name) return nullptr;
    return dlsym(handle_, name);
}

void Module::Close() {
    if (handle_) dlclose(std::exchange(handle_, nullptr));
}

Status LoadMiddleware(Module* module) {
    std::string path;
    switch (EnvPath(kEnvMiddleware, &path)) {
        case Status::Ok:
            return module->Load(path);
        case Status::NotFound:
            return module->Load(kMiddlewareName);
        default:
            return Status::ModuleNotFound;
    }
}

}  // namespace corvane::platform
