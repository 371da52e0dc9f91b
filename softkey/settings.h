// The device-authentication settings: root key and diversification tag.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::softkey {

struct AuthSettings {
    uint8_t rootKey[16];
    uint8_t tag[4];
};

// Reads the settings file: the path in CORVANE_KEYINF_CONF, else
// <directory of this binary>/../etc/corvane/keyinf.conf. `root_key` must
// be 16 and `diversification_tag` 4 printable ASCII characters. On failure
// returns CVSK_SETTINGS and says why in `why`.
uint32_t LoadAuthSettings(AuthSettings &out, std::string &why);
// Parses settings text (lines of name = value; # starts a comment).
uint32_t ParseAuthSettings(const std::string &text, AuthSettings &out, std::string &why);
// Directory of the binary holding this code (module or tool).
std::string OwnDirectory();

}  // namespace corvane::softkey
