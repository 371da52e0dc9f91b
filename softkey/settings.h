// The device-authentication settings: root key and diversification tag.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::softkey {

struct AuthSettings {
    uint8_t rootKey[16];
    uint8_t tag[4];
};

// Reads the settings file, in the form the library reads it
// (platform/settings_file.h): the absolute path in CORVANE_KEYINF_CONF, else
// keyinf.conf in platform::ConfigDirectory() of this binary's directory
// (<dir>/../etc/corvane, else the system's directory; on Windows <dir>
// itself). On failure returns
// CVSK_SETTINGS and says why, with the path, in `why`.
uint32_t LoadAuthSettings(AuthSettings* out, std::string* why);

}  // namespace corvane::softkey
