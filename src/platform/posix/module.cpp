#include "platform/module.h"

#include <dlfcn.h>
#include <link.h>
#include <unistd.h>

#include <cstdint>
#include <string_view>
#include <utility>

#include "platform/env.h"
#include "platform/file_read.h"

#ifndef CORVANE_PRIVATE_MIDDLEWARE_DIR
#define CORVANE_PRIVATE_MIDDLEWARE_DIR ""
#endif

namespace corvane::platform {
namespace {

// Below the library's directory: the software key of a build that installs it.
constexpr std::string_view kPrivateMiddlewareDir = CORVANE_PRIVATE_MIDDLEWARE_DIR;

}  // namespace

Status Module::Load(const std::string& nameOrPath) {
    Close();
    // A name with a slash is opened as a path; only absolute ones are allowed.
    if (nameOrPath.empty() ||
        (nameOrPath.find('/') != std::string::npos && nameOrPath.front() != '/'))
        return Status::ModuleNotFound;
    // The loader would wait forever on a FIFO and read a device until it
    // ends: a path must name a regular file. The check goes before the load
    // (not a dlopen of /proc/self/fd/N, which would give the module that
    // name, its $ORIGIN and every path it finds beside itself). Swapping the
    // file in between takes write access to its directory, which already
    // allows loading any code.
    if (nameOrPath.front() == '/') {
        int fd = -1;
        const FileCheck check = OpenRegularFile(nameOrPath.c_str(), SIZE_MAX, Links::Follow, &fd);
        if (fd >= 0) close(fd);
        if (check.problem != FileProblem::None) return Status::ModuleNotFound;
    }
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

Status OwnDirectory(std::string* dir) {
    Dl_info info{};
    link_map* map = nullptr;
    if (!dladdr1(reinterpret_cast<void*>(&OwnDirectory), &info, reinterpret_cast<void**>(&map),
                 RTLD_DL_LINKMAP) ||
        !map)
        return Status::FileNotFound;
    std::string file;
    if (map->l_name && map->l_name[0]) {
        file = map->l_name;
    } else {
        // The main program has no name in its link map.
        char buf[4096];
        const ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return Status::FileNotFound;
        file.assign(buf, static_cast<size_t>(n));
    }
    // A module found through a relative search directory has a relative
    // name; it is not resolved against the working directory.
    const size_t slash = file.rfind('/');
    if (file.empty() || file.front() != '/' || slash == std::string::npos)
        return Status::FileNotFound;
    *dir = file.substr(0, slash == 0 ? 1 : slash);
    return Status::Ok;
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
    // Beside the library first, as its RUNPATH ($ORIGIN) would find it; done
    // here because a dlopen interposed by a sanitizer runtime loses the
    // calling library's RUNPATH.
    std::string dir;
    const bool ownDir = Ok(OwnDirectory(&dir));
    if (ownDir && access((dir + "/" + kMiddlewareName).c_str(), F_OK) == 0)
        return module->Load(dir + "/" + kMiddlewareName);
    const Status found = module->Load(kMiddlewareName);
    // The software key, where a build that installs it puts it: only when the
    // loader has no middleware, never in place of one.
    if (Ok(found) || kPrivateMiddlewareDir.empty() || !ownDir) return found;
    return module->Load(dir + "/" + std::string(kPrivateMiddlewareDir) + "/" + kMiddlewareName);
}

}  // namespace corvane::platform
