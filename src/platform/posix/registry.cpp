#include "platform/registry.h"

#include "platform/module.h"

#include <dirent.h>
#include <fcntl.h>
#include <strings.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <new>
#include <utility>

#include "platform/env.h"
#include "platform/settings_file.h"

namespace corvane::platform {
namespace {

int OpenDir(int at, const char* name) {
    return openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
}

// Opens the child directory of `at` whose name equals `name` ignoring case;
// -1 with errno set when there is none.
int OpenChildNoCase(int at, const std::string& name) {
    int fd = OpenDir(at, name.c_str());
    if (fd >= 0 || errno != ENOENT) return fd;
    int scan = dup(at);
    if (scan < 0) return -1;
    DIR* d = fdopendir(scan);
    if (!d) {
        close(scan);
        return -1;
    }
    rewinddir(d);
    fd = -1;
    errno = ENOENT;
    while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name.c_str()) != 0) continue;
        fd = OpenDir(at, e->d_name);
        if (fd >= 0) break;
    }
    int err = errno;
    closedir(d);
    errno = err;
    return fd;
}

// Closes a descriptor on every path out.
struct FdHolder {
    int fd;
    ~FdHolder() {
        if (fd >= 0) close(fd);
    }
};

Status FindRoot(std::string* root) {
    Status s = EnvPath(kEnvRegistryRoot, root);
    if (s != Status::NotFound) return Ok(s) ? s : Status::FileNotFound;
    // Beside the object this code is linked into (the shared library, or a
    // statically linked program), as <prefix>/etc beside <prefix>/lib, else
    // in the system's directory.
    std::string dir;
    if (!Ok(OwnDirectory(&dir))) dir.clear();
    *root = ConfigDirectory(dir) + "/registry";
    return Status::Ok;
}

}  // namespace

Status SystemError(int err) {
    switch (err) {
        case ENOENT:
        case ENOTDIR:
            return Status::FileNotFound;  // ERROR_FILE_NOT_FOUND
        case EACCES:
        case EPERM:
            return FromCode(5);  // ERROR_ACCESS_DENIED
        case ENOMEM:
            return FromCode(8);  // ERROR_NOT_ENOUGH_MEMORY
        case EMFILE:
        case ENFILE:
            return FromCode(4);  // ERROR_TOO_MANY_OPEN_FILES
        default:
            return FromCode(31);  // ERROR_GEN_FAILURE
    }
}

Status RegistryRoot(std::string* root) {
    try {
        return FindRoot(root);
    } catch (const std::bad_alloc&) {
        return FromCode(8);  // ERROR_NOT_ENOUGH_MEMORY
    }
}

RegistryKey::~RegistryKey() { Close(); }

void RegistryKey::Close() {
    if (fd_ >= 0) close(fd_);
    fd_ = -1;
}

Status RegistryKey::Open(std::string_view path) {
    Close();
    try {
        return OpenPath(path, &fd_);
    } catch (const std::bad_alloc&) {
        return FromCode(8);  // ERROR_NOT_ENOUGH_MEMORY
    }
}

Status RegistryKey::OpenPath(std::string_view path, int* out) {
    std::string root;
    CORVANE_TRY(RegistryRoot(&root));
    FdHolder fd{OpenDir(AT_FDCWD, root.c_str())};
    if (fd.fd < 0) return SystemError(errno);
    while (!path.empty()) {
        size_t cut = path.find('\\');
        std::string name(path.substr(0, cut));
        path = cut == std::string_view::npos ? std::string_view() : path.substr(cut + 1);
        // A key name never walks the tree: no empty, "." or ".." names,
        // no '/' inside a name.
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return Status::FileNotFound;
        FdHolder child{OpenChildNoCase(fd.fd, name)};
        if (child.fd < 0) return SystemError(errno);
        std::swap(fd.fd, child.fd);
    }
    *out = std::exchange(fd.fd, -1);
    return Status::Ok;
}

bool IsWow64Process() {
    if (sizeof(void*) != 4) return false;
    utsname u{};
    if (uname(&u) != 0) return false;
    std::string_view m = u.machine;
    return m.find("64") != std::string_view::npos || m == "s390x";
}

}  // namespace corvane::platform
