// The DLL's settings are beside it, where its installer puts keyinf.conf
// (cmake/win32/install.cmake); there is no system directory to fall back
// on, and the registry is the system's own.
#include "platform/settings_file.h"

namespace corvane::platform {

const char* const kSystemConfigDirectory = "";
const char kPathSeparator = '\\';

std::string ConfigDirectory(const std::string& ownDir, const char* systemDir) {
    if (!ownDir.empty()) return ownDir;
    return systemDir ? systemDir : "";
}

}  // namespace corvane::platform
