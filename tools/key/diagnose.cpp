#include "diagnose.h"

#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <link.h>
#include <strings.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "corvane/keyinf.h"
#include "corvane/middleware.h"
#include "platform/file_read.h"
#include "platform/settings_file.h"

namespace corvane::tool {
namespace {

constexpr char kMiddlewareName[] = "libTzCorvaneCspV2.so";
// The provider registration CheckKeyCSP looks for, below HKEY_LOCAL_MACHINE.
constexpr const char* kProviderKey[] = {"SOFTWARE", "Microsoft", "Cryptography", "Defaults",
                                        "Provider", "Tallowen eBank CSP for Corvane"};

std::string DirectoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// A path as a person reads it: "." and ".." resolved where they exist.
std::string Shown(const std::string& path) {
    std::error_code ec;
    const std::filesystem::path shown = std::filesystem::weakly_canonical(path, ec);
    return ec ? path : shown.string();
}

// An environment setting naming a path, as the library reads it: unset or
// empty gives nothing; a relative one is refused.
struct PathSetting {
    bool set = false;
    std::string value;
    std::string refusal;  // non-empty for a relative path
};
PathSetting ReadPathSetting(const char* name) {
    PathSetting s;
    const char* v = secure_getenv(name);
    if (v == nullptr || *v == '\0') return s;
    s.set = true;
    s.value = v;
    if (s.value.front() != '/')
        s.refusal = std::string(name) + "=" + s.value +
                    " is a relative path, which the library refuses: give an absolute one";
    return s;
}

int FindLoaded(dl_phdr_info* info, size_t, void* data) {
    const char* name = info->dlpi_name;
    if (name == nullptr || *name == '\0') return 0;
    const char* base = std::strrchr(name, '/');
    base = base != nullptr ? base + 1 : name;
    if (std::strncmp(base, "libCorvaneKeyInfUser.so", 23) != 0) return 0;
    *static_cast<std::string*>(data) = name;
    return 1;
}

// Opens the child of directory `at` named `name`, ignoring case, as the
// library's registry does.
int OpenChildNoCase(int at, const char* name) {
    int fd = openat(at, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd >= 0 || errno != ENOENT) return fd;
    const int scan = dup(at);
    DIR* d = scan >= 0 ? fdopendir(scan) : nullptr;
    if (d == nullptr) {
        if (scan >= 0) close(scan);
        return -1;
    }
    while (dirent* e = readdir(d)) {
        if (strcasecmp(e->d_name, name) == 0 &&
            (fd = openat(at, e->d_name, O_RDONLY | O_DIRECTORY | O_CLOEXEC)) >= 0)
            break;
    }
    closedir(d);
    return fd;
}

// Whether root holds the key path (every component a directory).
bool HasKey(const std::string& root, const std::vector<const char*>& path) {
    int fd = open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (const char* name : path) {
        if (fd < 0) return false;
        const int child = OpenChildNoCase(fd, name);
        close(fd);
        fd = child;
    }
    if (fd < 0) return false;
    close(fd);
    return true;
}

// A 32-bit process on a 64-bit kernel reads the 32-bit view first, as the library does.
bool Wow64() {
    if (sizeof(void*) != 4) return false;
    utsname u{};
    return uname(&u) == 0 && std::strcmp(u.machine, "x86_64") == 0;
}

}  // namespace

LibraryFile FindLibrary() {
    LibraryFile lib;
    dl_iterate_phdr(FindLoaded, &lib.path);
    if (lib.path.empty()) return lib;
    char real[PATH_MAX];
    lib.file = realpath(lib.path.c_str(), real) != nullptr ? std::string(real) : lib.path;
    const size_t at = lib.file.rfind(".so.");
    if (at != std::string::npos) lib.fileVersion = lib.file.substr(at + 4);
    return lib;
}

// Where the library finds its settings and registry tree when no variable
// names them: beside it when there, else the sysconfdir it was built for.
std::string ConfigDirectoryOf(const LibraryFile& library) {
    return platform::ConfigDirectory(library.path.empty() ? std::string() : DirectoryOf(library.path));
}

Finding CheckSettings(const LibraryFile& library) {
    Finding f;
    const PathSetting env = ReadPathSetting("CORVANE_KEYINF_CONF");
    if (env.set) {
        f.from = "CORVANE_KEYINF_CONF";
        f.path = env.value;
        if (!env.refusal.empty()) {
            f.problem = env.refusal;
            return f;
        }
    } else {
        f.from = "default";
        f.path = ConfigDirectoryOf(library) + "/keyinf.conf";
    }
    std::string root, tag, why;
    const platform::SettingsFileResult rc =
        platform::ReadDeviceAuthSettings(f.path.c_str(), &root, &tag, &why);
    explicit_bzero(root.data(), root.size());
    explicit_bzero(tag.data(), tag.size());
    f.path = Shown(f.path);
    if (rc == platform::SettingsFileResult::Ok) {
        f.usable = true;
        f.detail = "root_key and diversification_tag set";
        return f;
    }
    f.problem = "settings file " + f.path + " " +
                (rc == platform::SettingsFileResult::Malformed ? "is malformed: " : "") + why;
    return f;
}

Finding CheckRegistry(const LibraryFile& library) {
    Finding f;
    const PathSetting env = ReadPathSetting("CORVANE_REGISTRY_ROOT");
    if (env.set) {
        f.from = "CORVANE_REGISTRY_ROOT";
        f.path = env.value;
        if (!env.refusal.empty()) {
            f.problem = env.refusal;
            return f;
        }
    } else {
        f.from = "default";
        f.path = ConfigDirectoryOf(library) + "/registry";
    }
    f.path = Shown(f.path);
    struct stat st {};
    if (stat(f.path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        f.problem = "registry tree " + f.path + " " +
                    (errno == ENOENT ? "does not exist" : "is not a readable directory");
        return f;
    }
    std::vector<const char*> native(std::begin(kProviderKey), std::end(kProviderKey));
    std::vector<const char*> wow = native;
    wow.insert(wow.begin() + 1, "Wow6432Node");
    std::string key;
    for (const char* name : native) {
        if (!key.empty()) key += '\\';
        key += name;
    }
    if (Wow64() && !HasKey(f.path, wow)) {
        f.problem = "the provider is not registered in " + f.path +
                    ": no key in its 32-bit view, SOFTWARE\\Wow6432Node\\...\\" + kProviderKey[5];
        return f;
    }
    if (!HasKey(f.path, native)) {
        f.problem = "the provider is not registered in " + f.path + ": no key " + key;
        return f;
    }
    f.usable = true;
    f.detail = std::string("provider \"") + kProviderKey[5] + "\" registered";
    return f;
}

Finding CheckHidList() {
    Finding f;
    const PathSetting env = ReadPathSetting("CORVANE_SYSFS_ROOT");
    f.from = env.set ? "CORVANE_SYSFS_ROOT" : "default";
    if (!env.refusal.empty()) {
        f.path = env.value;
        f.problem = env.refusal;
        return f;
    }
    f.path = (env.set ? env.value : std::string("/sys")) + "/bus/hid/devices";
    DIR* d = opendir(f.path.c_str());
    if (d == nullptr) {
        f.problem = "HID device list " + f.path + " cannot be read: " + std::strerror(errno);
        return f;
    }
    closedir(d);
    f.usable = true;
    return f;
}

SoftwareKey::~SoftwareKey() = default;

const char* SoftwareKey::StatusText(uint32_t status) const { return text_(status); }

std::string SoftwareKey::StorePath() const {
    std::vector<char> buffer(4096);
    uint32_t length = static_cast<uint32_t>(buffer.size());
    if (path_(buffer.data(), &length) != 0) return {};
    return std::string(buffer.data(), strnlen(buffer.data(), buffer.size()));
}

uint32_t SoftwareKey::Check(const std::string& serial, std::string* why) const {
    std::vector<char> text(4096);
    const uint32_t rc = check_(nullptr, serial.empty() ? nullptr : serial.c_str(), text.data(),
                               static_cast<uint32_t>(text.size()));
    why->assign(text.data(), strnlen(text.data(), text.size()));
    return rc;
}

Middleware::Middleware(const LibraryFile& library) {
    Finding& f = finding_;
    const PathSetting env = ReadPathSetting("CORVANE_MIDDLEWARE");
    std::string load;
    if (env.set) {
        f.from = "CORVANE_MIDDLEWARE";
        f.path = load = env.value;
        if (!env.refusal.empty()) {
            f.problem = env.refusal;
            return;
        }
    } else {
        f.from = "default";
        const std::string beside = library.path.empty() ? "" : DirectoryOf(library.path) + "/" + kMiddlewareName;
        if (!beside.empty() && access(beside.c_str(), F_OK) == 0) {
            f.path = load = beside;
        } else {
            load = kMiddlewareName;
            f.path = std::string(kMiddlewareName) + " (the loader's search; none beside the library)";
        }
    }
    if (load.front() == '/') {
        f.path = Shown(load);
        int fd = -1;
        const platform::FileCheck check = platform::OpenRegularFile(load.c_str(), SIZE_MAX, platform::Links::Follow, &fd);
        if (fd >= 0) close(fd);
        if (check.problem != platform::FileProblem::None) {
            f.problem = "middleware module " + f.path + " " + platform::DescribeFileProblem(check, SIZE_MAX);
            return;
        }
    }
    handle_ = dlopen(load.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle_ == nullptr) {
        const char* error = dlerror();
        f.problem = "middleware module " + f.path + " cannot be loaded: " + (error ? error : "unknown error");
        return;
    }
    auto get = reinterpret_cast<TzSlotGetFunctionListFn>(dlsym(handle_, TZ_SLOT_GET_FUNCTION_LIST_NAME));
    if (get == nullptr) {
        f.problem = "middleware module " + f.path + " has no " + TZ_SLOT_GET_FUNCTION_LIST_NAME;
        return;
    }
    // The size and version the library writes, and every operation it calls.
    const uint32_t size = sizeof(void*) == 4 ? TZ_FUNCTION_LIST_SIZE_I386 : static_cast<uint32_t>(sizeof(SlotFunctionList));
    auto list = std::make_unique<SlotFunctionList>();
    std::memset(list.get(), 0, sizeof *list);
    list->size = size;
    list->version = TZ_FUNCTION_LIST_VERSION;
    const uint32_t rc = get(list.get());
    const SlotFunctionList& l = *list;
    char text[200];
    if (rc != 0) {
        std::snprintf(text, sizeof text, " refuses the library's function list (status 0x%08X)", static_cast<unsigned>(rc));
        f.problem = "middleware module " + f.path + text;
        return;
    }
    if (l.size != size || l.version != TZ_FUNCTION_LIST_VERSION) {
        std::snprintf(text, sizeof text,
                      " gives a function list of size %u, version 0x%X; the library needs size %u, version 0x%X",
                      static_cast<unsigned>(l.size), static_cast<unsigned>(l.version),
                      static_cast<unsigned>(size), static_cast<unsigned>(TZ_FUNCTION_LIST_VERSION));
        f.problem = "middleware module " + f.path + text;
        return;
    }
    const bool complete =
        l.SlotInitialize && l.SlotEnumerate && l.SlotBeginExchange && l.SlotEndExchange &&
        l.SlotGetInfo && l.ContainerCreate && l.ContainerControl && l.ContainerEnumerate &&
        l.KeyPairGenerate && l.CertificateWrite && l.CertificateRead && l.DeviceAuthenticate &&
        l.SlotControl && l.GetChallenge && l.GetDeviceInfo && l.SlotGetSerialNumber &&
        l.SignRequest && l.KeyPairGetState && l.Transmit && l.SelectFile && l.PublicKeyExport;
    if (!complete) {
        f.problem = "middleware module " + f.path + " lacks an operation the library calls";
        return;
    }
    f.usable = true;
    auto key = std::unique_ptr<SoftwareKey>(new SoftwareKey);
    key->text_ = reinterpret_cast<const char* (*)(uint32_t)>(dlsym(handle_, "CvskStatusText"));
    key->path_ = reinterpret_cast<uint32_t (*)(char*, uint32_t*)>(dlsym(handle_, "CvskStorePath"));
    key->check_ = reinterpret_cast<uint32_t (*)(const char*, const char*, char*, uint32_t)>(
        dlsym(handle_, "CvskStoreCheck"));
    if (key->text_ && key->path_ && key->check_) {
        softwareKey_ = std::move(key);
        f.detail = "the software key";
    }
}

Middleware::~Middleware() {
    softwareKey_.reset();
    if (handle_ != nullptr) dlclose(handle_);
}

std::string CauseOf(uint32_t code, const std::string& exportName, const std::string& serial) {
    const LibraryFile library = FindLibrary();
    Middleware middleware(library);
    if (code == 126 || code == TZ_NO_FUNCTION_LIST || !middleware.finding().usable)
        return middleware.finding().problem;
    if (exportName == "TzGenP10WithDevSign" && (code == 2 || code == TZ_BAD_DATA)) {
        if (Finding s = CheckSettings(library); !s.usable) return s.problem;
    }
    if (exportName == "CheckKeyCSP" && code == 2) {
        if (Finding r = CheckRegistry(library); !r.usable) return r.problem;
    }
    if (const SoftwareKey* key = middleware.softwareKey()) {
        std::string why;
        if (key->Check(serial, &why) != 0) return why;
    }
    return {};
}

}  // namespace corvane::tool
