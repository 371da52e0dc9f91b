#include "settings.h"

#include <openssl/crypto.h>

#include <cstdlib>
#include <cstring>

#include "corvane/softkey_status.h"
#include "platform/process.h"
#include "platform/settings_file.h"
#include "platform/store_files.h"

namespace corvane::softkey {

uint32_t LoadAuthSettings(AuthSettings* out, std::string* why) {
    std::string path;
    if (std::optional<std::string> env = os::Setting("CORVANE_KEYINF_CONF"); env && !env->empty()) {
        path = *env;
        if (!os::IsAbsolutePath(path)) {
            *why = "CORVANE_KEYINF_CONF is not an absolute path: " + path;
            return CVSK_SETTINGS;
        }
    } else {
        path = platform::ConfigDirectory(os::OwnDirectory()) + platform::kPathSeparator +
               "keyinf.conf";
    }
    std::string root, tag, problem;
    const auto rc = platform::ReadDeviceAuthSettings(path.c_str(), &root, &tag, &problem);
    if (rc == platform::SettingsFileResult::Ok) {
        std::memcpy(out->rootKey, root.data(), sizeof out->rootKey);
        std::memcpy(out->tag, tag.data(), sizeof out->tag);
    } else {
        *why =
            "settings file " + path + " " +
            (rc == platform::SettingsFileResult::Unreadable ? problem : "is malformed: " + problem);
    }
    OPENSSL_cleanse(root.data(), root.size());
    OPENSSL_cleanse(tag.data(), tag.size());
    return rc == platform::SettingsFileResult::Ok ? uint32_t(CVSK_OK) : uint32_t(CVSK_SETTINGS);
}

}  // namespace corvane::softkey
