// The settings file beside the DLL (<DLL directory>\keyinf.conf), or the
// absolute path in CORVANE_KEYINF_CONF. Only a disk file is read, at most
// 64 KiB: a pipe or device in its place is refused, never waited on.
#include "platform/settings.h"

#include <map>
#include <memory>
#include <mutex>
#include <sstream>

#include <openssl/crypto.h>

#include "platform/env.h"
#include "platform/module.h"
#include "platform/win32/system.h"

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
    *path = dir + "\\keyinf.conf";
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

struct HandleClose {
    void operator()(void* h) const { CloseHandle(h); }
};

// The whole file, when it is a disk file of at most kMaxFileSize bytes.
Status ReadWhole(const std::string& path, std::string* text) {
    HANDLE raw = CreateFileW(win32::Wide(path).c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr,
                             OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (raw == INVALID_HANDLE_VALUE) return Status::FileNotFound;
    std::unique_ptr<void, HandleClose> file(raw);
    LARGE_INTEGER size;
    if (GetFileType(raw) != FILE_TYPE_DISK || !GetFileSizeEx(raw, &size)) return Status::FileNotFound;
    if (size.QuadPart < 0 || static_cast<uint64_t>(size.QuadPart) > kMaxFileSize) return Status::BadData;
    text->assign(static_cast<size_t>(size.QuadPart), '\0');
    DWORD done = 0;
    if (!::ReadFile(raw, text->data(), static_cast<DWORD>(text->size()), &done, nullptr))
        return Status::FileNotFound;
    text->resize(done);
    return Status::Ok;
}

Settings Load() {
    std::string path;
    if (Status s = FindPath(&path); !Ok(s)) return {s, {}};
    std::string text;
    Status read = ReadWhole(path, &text);
    Settings parsed = Ok(read) ? Parse(text) : Settings{read, {}};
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
