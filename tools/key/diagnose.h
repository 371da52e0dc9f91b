// What the library uses and whether each piece is usable, found out by the
// tool itself the way the library finds them: the library file, the settings
// file, the middleware module, the registry tree and the HID device list;
// and, when the middleware is the software key, its store. The library's
// result codes say what failed; these say why.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace corvane::tool {

namespace os {
class LoadedModule;
}

// One thing the library uses.
struct Finding {
    std::string path;  // in use ("" when none could be found)
    std::string from;  // the setting that chose it, or "default"
    bool usable = false;
    std::string problem;  // why it is not usable, naming the path; empty when usable
    std::string detail;   // more about a usable one
};

// The loaded library: its file (links resolved) and its file version, the
// part of the name after ".so." (libCorvaneKeyInfUser.so.6.4.0.8), on
// Windows that of CorvaneKeyInfUser.dll's version resource.
struct LibraryFile {
    std::string path;         // as loaded, the directory the library looks beside
    std::string file;         // links resolved
    std::string fileVersion;  // "6.4.0.8"
};
LibraryFile FindLibrary();

// The directory the library reads its settings (and on Linux its registry
// tree) from when no variable names them: on Linux <library
// directory>/../etc/corvane when there, else the sysconfdir it was built
// for; on Windows the DLL's own directory.
std::string ConfigDirectoryOf(const LibraryFile& library);

// The settings file: CORVANE_KEYINF_CONF (absolute), else keyinf.conf in
// ConfigDirectoryOf(library); read and parsed as the library does (the
// problem names the line).
Finding CheckSettings(const LibraryFile& library);

// Whether the keys' provider is registered where the library looks: on
// Linux in the registry tree CORVANE_REGISTRY_ROOT (absolute), else
// registry/ beside the default settings file; on Windows in the system's
// registry, its 32-bit view.
Finding CheckRegistry(const LibraryFile& library);

// The HID device list the library counts key devices in: on Linux
// <CORVANE_SYSFS_ROOT or /sys>/bus/hid/devices; on Windows the system's
// present HID device interfaces.
Finding CheckHidList();

// The software key's control interface, when the middleware is the software key.
class SoftwareKey {
public:
    ~SoftwareKey();
    SoftwareKey(const SoftwareKey&) = delete;
    SoftwareKey& operator=(const SoftwareKey&) = delete;

    const char* StatusText(uint32_t status) const;
    // The store the key uses in this process, and where the setting came from.
    std::string StorePath() const;
    // CVSK_OK (0) with an empty text, or the first problem of the store or of
    // the key of `serial` (empty: the store alone).
    uint32_t Check(const std::string& serial, std::string* why) const;

private:
    friend class Middleware;
    SoftwareKey() = default;
    // Functions of the module the Middleware holds loaded.
    const char* (*text_)(uint32_t) = nullptr;
    uint32_t (*path_)(char*, uint32_t*) = nullptr;
    uint32_t (*check_)(const char*, const char*, char*, uint32_t) = nullptr;
};

// The middleware module: CORVANE_MIDDLEWARE (absolute; a relative one is
// refused), else libTzCorvaneCspV2.so (TzCorvaneCspV2.dll) beside the
// library, else that name through the loader's search. Checked as the library binds it: a regular
// file, loadable, with SlotGetFunctionList giving a complete list of the
// library's size and version. The module is loaded by the check (the
// library, loading the same file, shares it).
class Middleware {
public:
    explicit Middleware(const LibraryFile& library);
    ~Middleware();
    Middleware(const Middleware&) = delete;
    Middleware& operator=(const Middleware&) = delete;

    const Finding& finding() const { return finding_; }
    // Null unless the module loaded and is the software key; lives as long
    // as this object.
    const SoftwareKey* softwareKey() const { return softwareKey_.get(); }

private:
    Finding finding_;
    std::unique_ptr<os::LoadedModule> module_;
    std::unique_ptr<SoftwareKey> softwareKey_;
};

// Why a key export failed, beyond its code: the module that cannot be loaded,
// the settings file and its line, the store and the file; empty when nothing
// more is found. `exportName` is the export that returned `code`, `serial`
// the key asked for (may be empty).
std::string CauseOf(uint32_t code, const std::string& exportName, const std::string& serial);

}  // namespace corvane::tool
