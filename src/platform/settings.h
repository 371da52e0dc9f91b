// The settings file (its form: settings_file.h). Its path is
// CORVANE_KEYINF_CONF, else keyinf.conf in ConfigDirectory() of this
// library's directory (<libdir>/../etc/corvane, else the system's
// directory; on Windows <directory of the DLL>\keyinf.conf). Read once, on
// first use; a missing or malformed file or setting is an error returned to
// whoever asks, never a built-in value.
#pragma once

#include <string>

#include "base/status.h"

namespace corvane::platform {

// The device-authentication settings: the root key (exactly 16 ASCII
// characters) and the diversification tag (exactly 4). Errors:
// Status::FileNotFound when the file cannot be found or read as a regular
// file (a FIFO or device is refused, never waited on), Status::BadData when
// it is too large, malformed, or lacks or misstates a setting.
Status DeviceAuthSettings(std::string* rootKey, std::string* tag);

// The path the settings are read from (for messages and tools).
Status SettingsPath(std::string* path);

// Forgets what was read, so the next request reads the file again. Tests only.
void ResetSettingsForTesting();

}  // namespace corvane::platform
