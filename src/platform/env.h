// Settings taken from the environment: GetEnvironmentVariableW on Windows;
// secure_getenv on Linux, so a setuid or setgid host cannot be redirected by
// its caller.
#pragma once

#include <optional>
#include <string>

#include "base/status.h"

namespace corvane::platform {

inline constexpr const char* kEnvMiddleware = "CORVANE_MIDDLEWARE";
inline constexpr const char* kEnvSettingsFile = "CORVANE_KEYINF_CONF";
inline constexpr const char* kEnvSysfsRoot = "CORVANE_SYSFS_ROOT";
inline constexpr const char* kEnvRegistryRoot = "CORVANE_REGISTRY_ROOT";
inline constexpr const char* kEnvSoftkeyDir = "CORVANE_SOFTKEY_DIR";

// The value of an environment setting; nullopt when unset, empty, or the
// process runs with raised privileges.
std::optional<std::string> EnvSetting(const char* name);

// A setting naming a file or directory. Ok with the path when it is set and
// absolute (on Windows a drive or UNC path); Status::NotFound when unset or
// empty; Status::InvalidArgument when relative (a relative directory never
// enters a search path).
Status EnvPath(const char* name, std::string* path);

}  // namespace corvane::platform
