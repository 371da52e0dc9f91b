#include "settings.h"

#include <dlfcn.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "corvane/softkey_status.h"

namespace corvane::softkey {
namespace {

std::string Trim(const std::string &s) {
    size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

bool Printable(const std::string &s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

}  // namespace

std::string OwnDirectory() {
    Dl_info info{};
    std::string path;
    if (dladdr(reinterpret_cast<void *>(&OwnDirectory), &info) != 0 && info.dli_fname != nullptr &&
        info.dli_fname[0] == '/')
        path = info.dli_fname;
    if (path.empty()) {
        char buf[4096];
        ssize_t n = readlink("/proc/self/exe", buf, sizeof buf - 1);
        if (n <= 0) return {};
        path.assign(buf, size_t(n));
    }
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash);
}

uint32_t ParseAuthSettings(const std::string &text, AuthSettings &out, std::string &why) {
    std::istringstream in(text);
    std::string line, root, tag;
    bool haveRoot = false, haveTag = false;
    while (std::getline(in, line)) {
        size_t hash = line.find('#');
        if (hash != std::string::npos) line.resize(hash);
        if (Trim(line).empty()) continue;
        size_t eq = line.find('=');
        if (eq == std::string::npos) {
            why = "settings line without '=': " + Trim(line);
            return CVSK_SETTINGS;
        }
        std::string name = Trim(line.substr(0, eq)), value = Trim(line.substr(eq + 1));
        if (name == "root_key") root = value, haveRoot = true;
        else if (name == "diversification_tag") tag = value, haveTag = true;
    }
    if (!haveRoot || !haveTag) {
        why = haveRoot ? "diversification_tag is not set" : "root_key is not set";
        return CVSK_SETTINGS;
    }
    if (root.size() != 16 || !Printable(root)) {
        why = "root_key must be 16 printable ASCII characters";
        return CVSK_SETTINGS;
    }
    if (tag.size() != 4 || !Printable(tag)) {
        why = "diversification_tag must be 4 printable ASCII characters";
        return CVSK_SETTINGS;
    }
    std::memcpy(out.rootKey, root.data(), 16);
    std::memcpy(out.tag, tag.data(), 4);
    return CVSK_OK;
}

uint32_t LoadAuthSettings(AuthSettings &out, std::string &why) {
    std::string path;
    if (const char *env = secure_getenv("CORVANE_KEYINF_CONF"); env != nullptr && *env != '\0') {
        path = env;
    } else {
        std::string dir = OwnDirectory();
        if (dir.empty()) {
            why = "cannot locate the settings file";
            return CVSK_SETTINGS;
        }
        path = dir + "/../etc/corvane/keyinf.conf";
    }
    std::ifstream file(path);
    if (!file) {
        why = "cannot read settings file " + path;
        return CVSK_SETTINGS;
    }
    std::stringstream text;
    text << file.rdbuf();
    uint32_t rc = ParseAuthSettings(text.str(), out, why);
    if (rc != CVSK_OK) why = path + ": " + why;
    return rc;
}

}  // namespace corvane::softkey
