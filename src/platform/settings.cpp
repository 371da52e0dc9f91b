#include "platform/settings.h"

#include <mutex>

#include <openssl/crypto.h>

#include "platform/env.h"
#include "platform/module.h"
#include "platform/settings_file.h"

namespace corvane::platform {
namespace {

struct Settings {
    Status status = Status::Ok;
    std::string rootKey, tag;
};

std::mutex g_lock;
bool g_loaded = false;
Settings g_settings;

Status FindPath(std::string* path) {
    const Status env = EnvPath(kEnvSettingsFile, path);
    if (env != Status::NotFound) return Ok(env) ? env : Status::FileNotFound;
    std::string dir;
    if (!Ok(OwnDirectory(&dir))) dir.clear();
    const std::string configDir = ConfigDirectory(dir);
    if (configDir.empty()) return Status::FileNotFound;  // no directory known to hold it
    *path = configDir + kPathSeparator + "keyinf.conf";
    return Status::Ok;
}

// A file that cannot be read as a file (missing, a FIFO or other special
// file, unreadable) is FileNotFound; one that is not of the settings form,
// too large included, is BadData.
Settings Load() {
    std::string path;
    if (Status s = FindPath(&path); !Ok(s)) return {s, {}, {}};
    Settings out;
    std::string why;
    switch (ReadDeviceAuthSettings(path.c_str(), &out.rootKey, &out.tag, &why)) {
        case SettingsFileResult::Ok:
            return out;
        case SettingsFileResult::Malformed:
            return {Status::BadData, {}, {}};
        case SettingsFileResult::Unreadable:
            break;
    }
    return {Status::FileNotFound, {}, {}};
}

void Forget(Settings* s) {
    OPENSSL_cleanse(s->rootKey.data(), s->rootKey.size());
    OPENSSL_cleanse(s->tag.data(), s->tag.size());
    *s = {};
}

}  // namespace

Status DeviceAuthSettings(std::string* rootKey, std::string* tag) {
    if (!rootKey || !tag) return Status::InvalidArgument;
    try {
        std::lock_guard<std::mutex> hold(g_lock);
        if (!g_loaded) {
            g_settings = Load();
            g_loaded = true;
        }
        CORVANE_TRY(g_settings.status);
        *rootKey = g_settings.rootKey;
        *tag = g_settings.tag;
        return Status::Ok;
    } catch (const std::bad_alloc&) {
        return Status::NoMemory;
    } catch (...) {
        return Status::BadData;
    }
}

Status SettingsPath(std::string* path) {
    if (!path) return Status::InvalidArgument;
    try {
        return FindPath(path);
    } catch (...) {
        return Status::NoMemory;
    }
}

void ResetSettingsForTesting() {
    std::lock_guard<std::mutex> hold(g_lock);
    Forget(&g_settings);
    g_loaded = false;
}

}  // namespace corvane::platform
