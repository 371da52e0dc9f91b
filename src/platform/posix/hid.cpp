#include "platform/hid.h"

#include <dirent.h>

#include <cerrno>
#include <memory>
#include <new>
#include <string>

#include "platform/env.h"
#include "platform/registry.h"

namespace corvane::platform {
namespace {

// The sysfs root, a setting so tests can lay out fake trees.
// A relative root is refused.
Status SysfsRoot(std::string* root) {
    Status s = EnvPath(kEnvSysfsRoot, root);
    if (s == Status::NotFound) {
        *root = "/sys";
        return Status::Ok;
    }
    return Ok(s) ? s : Status::FileNotFound;
}

struct DirCloser {
    void operator()(DIR* d) const { closedir(d); }
};

// n hexadecimal digits at the front of s.
bool TakeHex(std::string_view* s, size_t n, uint32_t* value) {
    if (s->size() < n) return false;
    uint32_t v = 0;
    for (size_t i = 0; i < n; ++i) {
        char c = (*s)[i];
        uint32_t d;
        if (c >= '0' && c <= '9')
            d = c - '0';
        else if (c >= 'a' && c <= 'f')
            d = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            d = c - 'A' + 10;
        else
            return false;
        v = v * 16 + d;
    }
    *value = v;
    s->remove_prefix(n);
    return true;
}

bool TakeChar(std::string_view* s, char c) {
    if (s->empty() || s->front() != c) return false;
    s->remove_prefix(1);
    return true;
}

}  // namespace

bool HidEntryIds(std::string_view name, uint32_t* ids) {
    // The kernel names HID devices "%04X:%04X:%04X.%04X": bus, vendor,
    // product, instance.
    uint32_t bus, vendor, product, instance;
    if (!TakeHex(&name, 4, &bus) || !TakeChar(&name, ':') || !TakeHex(&name, 4, &vendor) ||
        !TakeChar(&name, ':') || !TakeHex(&name, 4, &product) || !TakeChar(&name, '.') ||
        name.empty())
        return false;
    while (!name.empty())
        if (!TakeHex(&name, 1, &instance)) return false;
    *ids = vendor << 16 | product;
    return true;
}

namespace {

Status ListDevices(std::vector<uint32_t>* ids) {
    ids->clear();
    std::string dir;
    CORVANE_TRY(SysfsRoot(&dir));
    dir += "/bus/hid/devices";
    std::unique_ptr<DIR, DirCloser> list(opendir(dir.c_str()));
    if (!list) return SystemError(errno);
    while (dirent* e = readdir(list.get())) {
        uint32_t v;
        if (HidEntryIds(e->d_name, &v)) ids->push_back(v);
    }
    return Status::Ok;
}

}  // namespace

Status ListHidDevices(std::vector<uint32_t>* ids) {
    try {
        return ListDevices(ids);
    } catch (const std::bad_alloc&) {
        return FromCode(8);  // ERROR_NOT_ENOUGH_MEMORY
    }
}

}  // namespace corvane::platform
