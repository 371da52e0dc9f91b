#include "diagnose.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "corvane/keyinf.h"
#include "corvane/middleware.h"
#include "platform/file_read.h"
#include "platform/settings_file.h"
#include "platform/installation.h"
#include "platform/system.h"

namespace corvane::tool {
namespace {

// An environment setting naming a path, as the library reads it: unset or
// empty gives nothing; a relative one is refused.
struct PathSetting {
    bool set = false;
    std::string value;
    std::string refusal;  // non-empty for a relative path
};
PathSetting ReadPathSetting(const char* name) {
    PathSetting s;
    const std::optional<std::string> v = os::Environment(name);
    if (!v) return s;
    s.set = true;
    s.value = *v;
    if (!os::IsAbsolutePath(s.value))
        s.refusal = std::string(name) + "=" + s.value +
                    " is a relative path, which the library refuses: give an absolute one";
    return s;
}

}  // namespace

std::string ConfigDirectoryOf(const LibraryFile& library) {
    return platform::ConfigDirectory(library.path.empty() ? std::string()
                                                          : os::DirectoryOf(library.path));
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
        f.path = ConfigDirectoryOf(library) + platform::kPathSeparator + "keyinf.conf";
    }
    std::string root, tag, why;
    const platform::SettingsFileResult rc =
        platform::ReadDeviceAuthSettings(f.path.c_str(), &root, &tag, &why);
    platform::WipeBytes(root.data(), root.size());
    platform::WipeBytes(tag.data(), tag.size());
    f.path = os::ShownPath(f.path);
    if (rc == platform::SettingsFileResult::Ok) {
        f.usable = true;
        f.detail = "root_key and diversification_tag set";
        return f;
    }
    f.problem = "settings file " + f.path + " " +
                (rc == platform::SettingsFileResult::Malformed ? "is malformed: " : "") + why;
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
        const os::MiddlewareChoice choice = os::DefaultMiddleware(library);
        load = choice.load;
        f.path = choice.shown;
    }
    if (os::IsAbsolutePath(load)) {
        f.path = os::ShownPath(load);
        const platform::FileCheck check = os::CheckModuleFile(load);
        if (check.problem != platform::FileProblem::None) {
            f.problem = "middleware module " + f.path + " " +
                        platform::DescribeFileProblem(check, SIZE_MAX);
            return;
        }
    }
    module_ = std::make_unique<os::LoadedModule>();
    if (std::string why; !module_->Load(load, &why)) {
        f.problem = "middleware module " + f.path + " cannot be loaded: " + why;
        return;
    }
    auto get =
        reinterpret_cast<TzSlotGetFunctionListFn>(module_->Symbol(TZ_SLOT_GET_FUNCTION_LIST_NAME));
    if (get == nullptr) {
        f.problem = "middleware module " + f.path + " has no " + TZ_SLOT_GET_FUNCTION_LIST_NAME;
        return;
    }
    // The size and version the library writes, and every operation it calls.
    const uint32_t size = sizeof(void*) == 4 ? TZ_FUNCTION_LIST_SIZE_I386
                                             : static_cast<uint32_t>(sizeof(SlotFunctionList));
    auto list = std::make_unique<SlotFunctionList>();
    std::memset(list.get(), 0, sizeof *list);
    list->size = size;
    list->version = TZ_FUNCTION_LIST_VERSION;
    const uint32_t rc = get(list.get());
    const SlotFunctionList& l = *list;
    char text[200];
    if (rc != 0) {
        std::snprintf(text, sizeof text, " refuses the library's function list (status 0x%08X)",
                      static_cast<unsigned>(rc));
        f.problem = "middleware module " + f.path + text;
        return;
    }
    if (l.size != size || l.version != TZ_FUNCTION_LIST_VERSION) {
        std::snprintf(text, sizeof text,
                      " gives a function list of size %u, version 0x%X; the library needs size %u, "
                      "version 0x%X",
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
    key->text_ = reinterpret_cast<const char* (*)(uint32_t)>(module_->Symbol("CvskStatusText"));
    key->path_ = reinterpret_cast<uint32_t (*)(char*, uint32_t*)>(module_->Symbol("CvskStorePath"));
    key->check_ = reinterpret_cast<uint32_t (*)(const char*, const char*, char*, uint32_t)>(
        module_->Symbol("CvskStoreCheck"));
    if (key->text_ && key->path_ && key->check_) {
        softwareKey_ = std::move(key);
        f.detail = "the software key";
    }
}

Middleware::~Middleware() {
    softwareKey_.reset();
    module_.reset();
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
