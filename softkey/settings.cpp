#include "settings.h"

#include <dlfcn.h>
#include <unistd.h>

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "corvane/softkey_status.h"
#include "platform/settings_file.h"

namespace corvane::softkey {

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

uint32_t LoadAuthSettings(AuthSettings &out, std::string &why) {
    std::string path;
    if (const char *env = secure_getenv("CORVANE_KEYINF_CONF"); env != nullptr && *env != '\0') {
        path = env;
        if (path.front() != '/') {
            why = "CORVANE_KEYINF_CONF is not an absolute path: " + path;
            return CVSK_SETTINGS;
        }
    } else {
        path = platform::ConfigDirectory(OwnDirectory()) + "/keyinf.conf";
    }
    std::string root, tag, problem;
    const auto rc = platform::ReadDeviceAuthSettings(path.c_str(), &root, &tag, &problem);
    if (rc == platform::SettingsFileResult::Ok) {
        std::memcpy(out.rootKey, root.data(), sizeof out.rootKey);
        std::memcpy(out.tag, tag.data(), sizeof out.tag);
    } else {
        why = "settings file " + path + " " +
              (rc == platform::SettingsFileResult::Unreadable ? problem : "is malformed: " + problem);
    }
    OPENSSL_cleanse(root.data(), root.size());
    OPENSSL_cleanse(tag.data(), tag.size());
    return rc == platform::SettingsFileResult::Ok ? uint32_t(CVSK_OK) : uint32_t(CVSK_SETTINGS);
}

}  // namespace corvane::softkey
