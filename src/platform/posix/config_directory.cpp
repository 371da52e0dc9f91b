#include <sys/stat.h>

#include <cerrno>

#include "platform/settings_file.h"

namespace corvane::platform {

const char* const kSystemConfigDirectory = CORVANE_SYSTEM_CONFIG_DIR;
const char kPathSeparator = '/';

std::string ConfigDirectory(const std::string& ownDir, const char* systemDir) {
    if (!ownDir.empty()) {
        std::string beside = ownDir + "/../etc/corvane";
        struct stat st {};
        if (lstat(beside.c_str(), &st) == 0 || (errno != ENOENT && errno != ENOTDIR)) return beside;
    }
    return systemDir;
}

}  // namespace corvane::platform
