#include "platform/settings.h"

#include <fstream>
#include <map>
#include <mutex>
#include <sstream>

#include <openssl/crypto.h>

#include "platform/env.h"
#include "platform/module.h"

namespace corvane::platform {
namespace {

constexpr size_t kMaxFileSize = 64 * 1024;

struct Settings {
    Status status = Status::Ok;
    std::map<std::string, std::string> values;
};

std::mutex g_lock;
bool g_loaded = false;
Settings g_settings;

Status FindPath(std::string* path) {
    const Status env = EnvPath(kEnvSettingsFile, path);
    if (env != Status::NotFound) return Ok(env) ? env : Status::FileNotFound;
    std::string dir;
    CORVANE_TRY(OwnDirectory(&dir));
    *path = dir + "/../etc/corvane/keyinf.conf";
    return Status::Ok;
}

std::string Trim(const std::string& s) {
    const size_t b = s.find_first_not_of(" \t\r");
    if (b == std::string::npos) return {};
    const size_t e = s.find_last_not_of(" \t\r");
    return s.substr(b, e - b + 1);
}

Settings Parse(const std::string& text) {
    Settings out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = Trim(line);
        if (t.empty() || t.front() == '#') continue;
        const size_t eq = t.find('=');
        if (eq == std::string::npos) return {Status::BadData, {}};
        const std::string key = Trim(t.substr(0, eq));
        const std::string value = Trim(t.substr(eq + 1));
        if (key.empty() || !out.values.emplace(key, value).second) return {Status::BadData, {}};
    }
    return out;
}

Settings Load() {
    std::string path;
    if (Status s = FindPath(&path); !Ok(s)) return {s, {}};
    std::ifstream file(path, std::ios::binary);
    if (!file) return {Status::FileNotFound, {}};
    std::string text;
    char buf[4096];
    while (file.read(buf, sizeof buf) || file.gcount() > 0) {
        text.append(buf, static_cast<size_t>(file.gcount()));
        if (text.size() > kMaxFileSize) return {Status::BadData, {}};
    }
    if (file.bad()) return {Status::FileNotFound, {}};
    Settings parsed = Parse(text);
    OPENSSL_cleanse(text.data(), text.size());
    return parsed;
}

bool PrintableAscii(const std::string& s) {
    for (unsigned char c : s)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

// A setting of exactly `length` printable ASCII characters.
Status Fixed(const Settings& s, const char* key, size_t length, std::string* out) {
    const auto it = s.values.find(key);
    if (it == s.values.end() || it->second.size() != length || !PrintableAscii(it->second))
        return Status::BadData;
    *out = it->second;
    return Status::Ok;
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
        std::string key, t;
        CORVANE_TRY(Fixed(g_settings, "root_key", 16, &key));
        CORVANE_TRY(Fixed(g_settings, "diversification_tag", 4, &t));
        *rootKey = std::move(key);
        *tag = std::move(t);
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
    for (auto& [k, v] : g_settings.values) OPENSSL_cleanse(v.data(), v.size());
    g_settings = {};
    g_loaded = false;
}

}  // namespace corvane::platform
