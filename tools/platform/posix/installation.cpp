// The library as the loader lists it, the registry tree of files that stands
// in for the system's registry, the HID device list in sysfs, and modules
// through dlopen.
#include "platform/installation.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <vector>

#include "platform/system.h"

namespace corvane::tool::os {

const char kLibraryName[] = "libCorvaneKeyInfUser.so";
const char kMiddlewareName[] = "libTzCorvaneCspV2.so";

}  // namespace corvane::tool::os

namespace corvane::tool {
namespace {

// The provider registration CheckKeyCSP looks for, below HKEY_LOCAL_MACHINE.
constexpr const char* kProviderKey[] = {"SOFTWARE", "Microsoft", "Cryptography",
                                        "Defaults", "Provider",  "Tallowen eBank CSP for Corvane"};

int FindLoaded(dl_phdr_info* info, size_t, void* data) {
    const char* name = info->dlpi_name;
    if (name == nullptr || *name == '\0') return 0;
    const char* base = std::strrchr(name, '/');
    base = base != nullptr ? base + 1 : name;
    if (std::strncmp(base, os::kLibraryName, sizeof os::kLibraryName - 1) != 0) return 0;
    *static_cast<std::string*>(data) = name;
    return 1;
}

// Opens the child of directory `at` named `name`, ignoring case, as the
// library's registry does.
int OpenChildNoCase(int at, const char* name) {
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    const int scan = dup(at);
    DIR* d = scan >= 0 ? fdopendir(scan) : nullptr;
    if (d == nullptr) {
        if (scan >= 0) close(scan);
        return -1;
    }
    while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name) == 0 &&
            (fd = openat(at, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0)
            break;
    }
    closedir(d);
    return fd;
}

// Whether root holds the key path (every component a directory).
bool HasKey(const std::string& root, const std::vector<const char*>& path) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const char* name : path) {
        if (fd < 0) return false;
        const int child = OpenChildNoCase(fd, name);
        close(fd);
        fd = child;
    }
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A 32-bit process on a 64-bit kernel reads the 32-bit view first, as the library does.
bool Wow64() {
    if (sizeof(void*) != 4) return false;
    utsname u{};
    return uname(&u) == 0 && std::strcmp(u.machine, "x86_64") == 0;
}

// An environment setting naming a directory: unset gives nothing, a
// relative one the refusal.
bool ReadRoot(const char* name, Finding* f) {
    const std::optional<std::string> v = os::Environment(name);
    if (!v) return false;
    f->from = name;
    f->path = *v;
    if (!os::IsAbsolutePath(*v))
        f->problem = std::string(name) + "=" + *v +
                     " is a relative path, which the library refuses: give an absolute one";
    return true;
}

}  // namespace

LibraryFile FindLibrary() {
    LibraryFile lib;
    dl_iterate_phdr(FindLoaded, &lib.path);
    if (lib.path.empty()) return lib;
    char real[PATH_MAX];
    lib.file = realpath(lib.path.c_str(), real) != nullptr ? std::string(real) : lib.path;
    const size_t at = lib.file.rfind(".so.");
    if (at != std::string::npos) lib.fileVersion = lib.file.substr(at + 4);
    return lib;
}

Finding CheckRegistry(const LibraryFile& library) {
    Finding f;
    if (ReadRoot("CORVANE_REGISTRY_ROOT", &f)) {
        if (!f.problem.empty()) return f;
    } else {
        f.from = "default";
        f.path = ConfigDirectoryOf(library) + "/registry";
    }
    f.path = os::ShownPath(f.path);
    struct stat st {};
    if (stat(f.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        f.problem = "registry tree " + f.path + " " +
                    (errno == ENOENT ? "does not exist" : "is not a readable directory");
        return f;
    }
    std::vector<const char*> native(std::begin(kProviderKey), std::end(kProviderKey));
    std::vector<const char*> wow = native;
    wow.insert(wow.begin() + 1, "Wow6432Node");
    std::string key;
    for (const char* name : native) {
        if (!key.empty()) key += '\\';
        key += name;
    }
    if (Wow64() && !HasKey(f.path, wow)) {
        f.problem = "the provider is not registered in " + f.path +
                    ": no key in its 32-bit view, SOFTWARE\\Wow6432Node\\...\\" + kProviderKey[5];
        return f;
    }
    if (!HasKey(f.path, native)) {
        f.problem = "the provider is not registered in " + f.path + ": no key " + key;
        return f;
    }
    f.usable = true;
    f.detail = std::string("provider \"") + kProviderKey[5] + "\" registered";
    return f;
}

Finding CheckHidList() {
    Finding f;
    const bool set = ReadRoot("CORVANE_SYSFS_ROOT", &f);
    if (!f.problem.empty()) return f;
    if (!set) f.from = "default";
    f.path = (set ? f.path : std::string("/sys")) + "/bus/hid/devices";
    DIR* d = opendir(f.path.c_str());
    if (d == nullptr) {
        f.problem = "HID device list " + f.path + " cannot be read: " + std::strerror(errno);
        return f;
    }
    closedir(d);
    f.usable = true;
    return f;
}

namespace os {

LoadedModule::~LoadedModule() {
    if (handle_ != nullptr) dlclose(handle_);
}

bool LoadedModule::Load(const std::string& nameOrPath, std::string* why) {
    handle_ = dlopen(nameOrPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ != nullptr) return true;
    const char* error = dlerror();
    *why = error != nullptr ? error : "unknown error";
    return false;
}

void* LoadedModule::Symbol(const char* name) const {
    return handle_ != nullptr ? dlsym(handle_, name) : nullptr;
}

MiddlewareChoice DefaultMiddleware(const LibraryFile& library) {
    const std::string beside =
        library.path.empty() ? "" : DirectoryOf(library.path) + "/" + kMiddlewareName;
    if (!beside.empty() && access(beside.c_str(), F_OK) == 0) return {beside, beside};
    return {kMiddlewareName,
            std::string(kMiddlewareName) + " (the loader's search; none beside the library)"};
}

platform::FileCheck CheckModuleFile(const std::string& path) {
    int fd = -1;
    const platform::FileCheck check =
        platform::OpenRegularFile(path.c_str(), SIZE_MAX, platform::Links::Follow, &fd);
    if (fd >= 0) close(fd);
    return check;
}

}  // namespace os
}  // namespace corvane::tool
