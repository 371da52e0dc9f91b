#include "platform/env.h"

#include <cstdlib>

namespace corvane::platform {

std::optional<std::string> EnvSetting(const char* name) {
    const char* value = secure_getenv(name);
    if (!value || !*value) return std::nullopt;
    return std::string(value);
}

Status EnvPath(const char* name, std::string* path) {
    std::optional<std::string> value = EnvSetting(name);
    if (!value) return Status::NotFound;
    if (value->front() != '/') return Status::InvalidArgument;
    *path = std::move(*value);
    return Status::Ok;
}

}  // namespace corvane::platform
