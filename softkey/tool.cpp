// corvane-softkey: provisions and manages the keys of a software-key store.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "cli.h"
#include "corvane/softkey_control.h"
#include "corvane/softkey_status.h"
#include "name_text.h"
#include "out_file.h"
#include "platform/help.h"
#include "platform/provider.h"
#include "platform/system.h"
#include "store.h"

namespace corvane::softkey {
namespace {

using nlohmann::json;
using tool::ErrorReport;
using tool::kExitFailure;
using tool::kExitOk;

constexpr char kProgram[] = "corvane-softkey";

constexpr const char* kFooter = tool::os::kSoftkeyFooter;

// A failure with the key's status, or a usage error; thrown to Run.
struct Failure {
    std::string message;
    uint32_t status = CVSK_INTERNAL;
    bool usage = false;
};

[[noreturn]] void Fail(uint32_t status, const std::string& message) {
    throw Failure{message, status, false};
}
[[noreturn]] void Usage(const std::string& message) { throw Failure{message, 0, true}; }

const char* StatusName(uint32_t status) {
#define CVSK_NAME_ROW(name, code, sw, text) \
    if (status == (code)) return #name;
    CVSK_STATUS_TABLE(CVSK_NAME_ROW)
#undef CVSK_NAME_ROW
    return "unknown status";
}

const char* DeviceKeyName(uint32_t k) {
    switch (k) {
        case CVSK_DEVICE_RSA1024:
            return "rsa1024";
        case CVSK_DEVICE_RSA2048:
            return "rsa2048";
        case CVSK_DEVICE_SM2:
            return "sm2";
        default:
            return "unknown";
    }
}

std::string PairName(const KeyPair& p) {
    if (p.family == KeyFamily::sm2) return "sm2";
    return "rsa" + std::to_string(p.bits);
}

Cert ParseCert(ByteSpan der) {
    const uint8_t* p = der.data();
    Cert cert(d2i_X509(nullptr, &p, long(der.size())));
    if (cert && p != der.data() + der.size()) cert.reset();
    return cert;
}

std::string CertPem(X509* cert) {
    BIO* bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1) {
        BIO_free(bio);
        return {};
    }
    char* data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text = n > 0 ? std::string(data, size_t(n)) : std::string();
    BIO_free(bio);
    return text;
}

std::string CertDer(X509* cert) {
    int n = i2d_X509(cert, nullptr);
    if (n <= 0) return {};
    std::string der(size_t(n), '\0');
    unsigned char* p = reinterpret_cast<unsigned char*>(der.data());
    return i2d_X509(cert, &p) == n ? der : std::string();
}

json ContainerJson(const Container& c, size_t index) {
    json jc = {{"index", index}, {"name", c.name}};
    jc["control"] = c.controlSet ? json(c.controlValue) : json(nullptr);
    json pairs = json::array();
    for (uint32_t spec = 1; spec <= 2; ++spec) {
        const KeyPair& p = c.pairs[spec];
        if (p.family == KeyFamily::none) continue;
        json jp = {{"key_spec", spec}, {"type", PairName(p)}, {"flags", p.flags}};
        if (p.certificate.empty()) {
            jp["certificate_subject"] = nullptr;
        } else if (Cert cert = ParseCert(p.certificate)) {
            jp["certificate_subject"] = tool::NameText(X509_get_subject_name(cert.get()));
        } else {
            jp["certificate_subject"] =
                "(unparsable certificate, " + std::to_string(p.certificate.size()) + " bytes)";
        }
        pairs.push_back(jp);
    }
    jc["key_pairs"] = pairs;
    return jc;
}

json KeyJson(const KeyState& key, bool full) {
    json j = {{"serial", key.serial},
              {"plugged", key.plugged},
              {"device_number", key.deviceNumber},
              {"device_key", DeviceKeyName(key.deviceKey)},
              {"damaged", false},
              {"container_count", key.containers.size()},
              {"container_capacity", kMaxContainers}};
    if (!full) return j;
    if (Cert cert = ParseCert(key.deviceCertificate)) {
        j["device_certificate"] = CertPem(cert.get());
        j["device_certificate_subject"] = tool::NameText(X509_get_subject_name(cert.get()));
        j["device_certificate_issuer"] = tool::NameText(X509_get_issuer_name(cert.get()));
    } else {
        j["device_certificate"] = nullptr;
    }
    json containers = json::array();
    for (size_t i = 0; i < key.containers.size(); ++i)
        containers.push_back(ContainerJson(key.containers[i], i + 1));
    j["containers"] = containers;
    return j;
}

std::string Count(const json& j) {
    return std::to_string(j["container_count"].get<size_t>()) + " of " +
           std::to_string(j["container_capacity"].get<size_t>());
}

void PrintContainers(const json& containers) {
    for (const json& c : containers) {
        std::string line =
            "  " + std::to_string(c["index"].get<size_t>()) + " " + c["name"].get<std::string>();
        if (!c["control"].is_null())
            line += " (control " + std::to_string(c["control"].get<uint32_t>()) + ")";
        std::cout << tool::DisplaySafe(line) << "\n";
        for (const json& p : c["key_pairs"]) {
            std::cout << tool::DisplaySafe("      key spec " +
                                           std::to_string(p["key_spec"].get<uint32_t>()) + ": " +
                                           p["type"].get<std::string>() + ", certificate: " +
                                           (p["certificate_subject"].is_null()
                                                ? std::string("none")
                                                : p["certificate_subject"].get<std::string>()))
                      << "\n";
        }
    }
}

void PrintKey(const json& j) {
    std::cout << "serial:        " << j["serial"].get<std::string>() << "\n"
              << "plugged:       " << (j["plugged"].get<bool>() ? "yes" : "no") << "\n"
              << "device number: " << j["device_number"].get<uint32_t>() << "\n"
              << "device key:    " << j["device_key"].get<std::string>() << "\n";
    if (j.contains("device_certificate_subject"))
        std::cout << tool::DisplaySafe(
                         "device cert:   " + j["device_certificate_subject"].get<std::string>() +
                         " (issuer " + j["device_certificate_issuer"].get<std::string>() + ")")
                  << "\n";
    std::cout << "containers:    " << Count(j) << "\n";
    PrintContainers(j["containers"]);
}

bool ParseNumber(const std::string& text, uint32_t* out) {
    if (text.empty()) return false;
    size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(text, &used, 0);
    } catch (...) {
        return false;
    }
    if (used != text.size() || v > 0xFFFFFFFFull || text[0] == '-') return false;
    *out = uint32_t(v);
    return true;
}

KeyState LoadKey(const Store& store, const std::string& serial) {
    KeyState key;
    std::string why;
    uint32_t rc = store.Load(serial, &key, &why);
    if (rc == CVSK_KEY_NOT_FOUND) Fail(rc, "no key \"" + serial + "\" in " + store.dir());
    if (rc == CVSK_KEY_DAMAGED) Fail(rc, "key \"" + serial + "\" is damaged: " + why);
    if (rc != CVSK_OK) Fail(rc, why);
    return key;
}

// The HID list follows every change of a plug; a failure to keep it is
// worth a word, not a failed command.
void KeepHidList(const Store& store) {
    std::string why;
    if (store.SyncHid(&why) != CVSK_OK)
        std::cerr << kProgram
                  << ": warning: the HID device list was not kept: " << tool::DisplaySafe(why)
                  << "\n";
}

struct Options {
    bool json = false;
    std::string storeDir;
    std::string serial, serialArgument;
    std::string deviceKey = "rsa2048";
    std::string deviceNumber;
    std::string outform = "PEM";
    std::string outFile;
    std::vector<std::string> names;
    bool all = false, uncertified = false;
    std::string sysfs;
    bool off = false;
};

void Emit(const Options& o, const json& j, const std::string& text) {
    if (o.json)
        std::cout << j.dump(2) << "\n";
    else if (!text.empty())
        std::cout << tool::DisplaySafe(text) << "\n";
}

int Init(const Options& o, const Store& store) {
    uint32_t number = 0;
    if (o.deviceNumber.empty()) {
        if (!RandomBytes(reinterpret_cast<uint8_t*>(&number), sizeof number))
            Fail(CVSK_CRYPTO_FAILED, "no random device number");
    } else if (!ParseNumber(o.deviceNumber, &number)) {
        Usage("invalid device number \"" + o.deviceNumber + "\": expected 0 to 4294967295");
    }
    uint32_t type = o.deviceKey == "rsa1024" ? CVSK_DEVICE_RSA1024
                    : o.deviceKey == "sm2"   ? CVSK_DEVICE_SM2
                                             : CVSK_DEVICE_RSA2048;
    std::string why;
    uint32_t rc = store.Provision(o.serial, type, number, true, &why);
    if (rc == CVSK_SERIAL_EXISTS || rc == CVSK_BAD_SERIAL) Usage(why);
    if (rc != CVSK_OK) Fail(rc, why);
    KeepHidList(store);
    KeyState key = LoadKey(store, o.serial);
    Emit(o, KeyJson(key, true),
         "initialised key " + o.serial + " (" + DeviceKeyName(type) + ", device number " +
             std::to_string(number) + ") in " + store.dir());
    return kExitOk;
}

int List(const Options& o, const Store& store) {
    std::vector<StoreEntry> entries;
    std::string why;
    if (uint32_t rc = store.List(&entries, &why); rc != CVSK_OK) Fail(rc, why);
    json keys = json::array();
    for (const StoreEntry& e : entries) {
        if (e.damaged)
            keys.push_back({{"serial", e.serial}, {"damaged", true}, {"reason", e.reason}});
        else
            keys.push_back(KeyJson(e.key, false));
    }
    if (entries.empty())
        std::cerr << kProgram << " list: no keys in store " << tool::DisplaySafe(store.dir())
                  << "\n";
    if (o.json) {
        std::cout << json{{"store", store.dir()}, {"keys", keys}}.dump(2) << "\n";
        return kExitOk;
    }
    for (const json& j : keys) {
        std::string line = j["serial"].get<std::string>() + "  ";
        if (j["damaged"].get<bool>()) {
            line += "DAMAGED: " + j["reason"].get<std::string>();
        } else {
            line += std::string(j["plugged"].get<bool>() ? "plugged" : "unplugged") + "  " +
                    j["device_key"].get<std::string>() + "  device number " +
                    std::to_string(j["device_number"].get<uint32_t>()) + "  containers " + Count(j);
        }
        std::cout << tool::DisplaySafe(line) << "\n";
    }
    return kExitOk;
}

int Show(const Options& o, const Store& store) {
    json j = KeyJson(LoadKey(store, o.serial), true);
    if (o.json)
        std::cout << j.dump(2) << "\n";
    else
        PrintKey(j);
    return kExitOk;
}

int Plug(const Options& o, const Store& store, bool in) {
    std::string why;
    if (uint32_t rc = store.Plug(o.serial, in, &why); rc != CVSK_OK) Fail(rc, why);
    KeepHidList(store);
    Emit(o, {{"serial", o.serial}, {"plugged", in}}, (in ? "plugged " : "unplugged ") + o.serial);
    return kExitOk;
}

int Remove(const Options& o, const Store& store) {
    uint32_t rc = store.Remove(o.serial);
    if (rc == CVSK_KEY_NOT_FOUND) Fail(rc, "no key \"" + o.serial + "\" in " + store.dir());
    if (rc != CVSK_OK)
        Fail(rc, std::string("cannot remove key \"") + o.serial + "\": " + CvskStatusText(rc));
    KeepHidList(store);
    Emit(o, {{"serial", o.serial}, {"removed", true}}, "removed key " + o.serial);
    return kExitOk;
}

int Containers(const Options& o, const Store& store) {
    json j = KeyJson(LoadKey(store, o.serial), true);
    json out = {{"serial", o.serial},
                {"container_count", j["container_count"]},
                {"container_capacity", j["container_capacity"]},
                {"containers", j["containers"]}};
    if (o.json) {
        std::cout << out.dump(2) << "\n";
        return kExitOk;
    }
    std::cout << tool::DisplaySafe("containers of " + o.serial + ": " + Count(j)) << "\n";
    PrintContainers(j["containers"]);
    return kExitOk;
}

int RemoveContainers(const Options& o, const Store& store) {
    if (int(!o.names.empty()) + int(o.all) + int(o.uncertified) != 1)
        Usage("give exactly one of --name, --all and --uncertified");
    KeyState key = LoadKey(store, o.serial);
    std::vector<std::string> names;
    for (const Container& c : key.containers) {
        const bool certified = !c.pairs[1].certificate.empty() || !c.pairs[2].certificate.empty();
        if (o.all || (o.uncertified && !certified)) names.push_back(c.name);
    }
    // Every name is checked before any container goes.
    for (const std::string& name : o.names) {
        if (std::none_of(key.containers.begin(), key.containers.end(),
                         [&](const Container& c) { return c.name == name; }))
            Fail(CVSK_NO_SUCH_CONTAINER,
                 "key \"" + o.serial + "\" holds no container \"" + name + "\"; nothing removed");
        names.push_back(name);
    }
    json removed = json::array();
    for (const std::string& name : names) {
        std::string why;
        if (uint32_t rc = store.RemoveContainer(o.serial, name, &why); rc != CVSK_OK) {
            if (!removed.empty()) why += " (" + std::to_string(removed.size()) + " removed before)";
            Fail(rc, why);
        }
        removed.push_back(name);
    }
    const size_t left = LoadKey(store, o.serial).containers.size();
    Emit(o,
         {{"serial", o.serial},
          {"removed", removed},
          {"container_count", left},
          {"container_capacity", kMaxContainers}},
         "removed " + std::to_string(removed.size()) + " container" +
             (removed.size() == 1 ? "" : "s") + " of " + o.serial + ": " + std::to_string(left) +
             " of " + std::to_string(kMaxContainers) + " left");
    return kExitOk;
}

int Ca(const Options& o, const Store& store) {
    const bool der = o.outform == "DER";
    if (der && o.json && o.outFile.empty())
        Usage("--outform DER with --json needs --out FILE (the JSON object holds PEM text)");
    tool::PendingFile file;
    std::string why;
    if (!o.outFile.empty() && o.outFile != "-" && !file.Open(o.outFile, &why))
        Fail(CVSK_STORE_IO, why);
    Cert cert;
    Pkey key;
    uint32_t rc = store.LoadCa(&cert, &key, &why);
    if (rc == CVSK_NO_CA)
        Fail(rc, "the store " + store.dir() + " has no manufacturer CA yet (run init)");
    if (rc != CVSK_OK)
        Fail(rc, !why.empty() ? why : std::string("cannot read the CA: ") + CvskStatusText(rc));
    const std::string pem = CertPem(cert.get());
    const std::string content = der ? CertDer(cert.get()) : pem;
    if (pem.empty() || content.empty())
        Fail(CVSK_CRYPTO_FAILED, "cannot encode the CA certificate");
    const bool toFile = !o.outFile.empty() && o.outFile != "-";
    if (toFile && (!file.Write(content, &why) || !file.Commit(&why))) Fail(CVSK_STORE_IO, why);
    if (o.json) {
        json j = {{"subject", tool::NameText(X509_get_subject_name(cert.get()))},
                  {"certificate", pem}};
        if (toFile) j["file"] = o.outFile;
        std::cout << j.dump(2) << "\n";
    } else if (!toFile) {
        std::cout << content << std::flush;
    }
    return kExitOk;
}

int Hid(const Options& o, const Store& store) {
    if (!o.sysfs.empty() && o.off) Usage("give --sysfs or --off, not both");
    std::string why;
    if (!o.sysfs.empty() || o.off) {
        std::string root = o.sysfs;
        if (!root.empty() && !tool::os::IsAbsolutePath(root)) root = tool::os::AbsolutePath(root);
        if (uint32_t rc = store.SetHidRoot(root, &why); rc != CVSK_OK) {
            if (rc == CVSK_BAD_ARGUMENT) Usage(why);
            Fail(rc, why);
        }
    }
    std::string root;
    if (uint32_t rc = store.HidRoot(&root, &why); rc != CVSK_OK) Fail(rc, why);
    json j = {{"store", store.dir()},
              {"sysfs_root", root.empty() ? json(nullptr) : json(root)},
              {"hid_devices", root.empty() ? json(nullptr) : json(root + "/bus/hid/devices")}};
    Emit(o, j,
         root.empty() ? "HID device list: off"
                      : "HID device list: " + root +
                            "/bus/hid/devices, one entry per plugged key (for CORVANE_SYSFS_ROOT=" +
                            root + ")");
    return kExitOk;
}

// The provider registration the library's CheckKeyCSP looks for, as the key
// maker's installer writes it; no store is involved.
int Register(const Options& o, bool add) {
    std::string why;
    const uint32_t rc = add ? os::RegisterProvider(&why) : os::UnregisterProvider(&why);
    if (rc != CVSK_OK) Fail(rc, why.empty() ? std::string(CvskStatusText(rc)) : why);
    Emit(o, {{"provider", os::kProviderName}, {"registered", add}},
         std::string(add ? "registered" : "unregistered") + " the provider \"" + os::kProviderName +
             "\"");
    return kExitOk;
}

int Run(int argc, char** argv) {
    CLI::App app{"Provisions and manages the software keys of a store.", kProgram};
    app.require_subcommand(1, 1);
    app.fallthrough();  // --store may follow the subcommand
    // Options begin with - on every system: /path is a path, never an option.
    app.allow_windows_style_options(false);
    app.footer(kFooter);
    Options o;
    bool version = false;  // taken before the parse
    app.add_flag("--version", version, "Print the version and exit");
    app.add_option("--store", o.storeDir,
                   std::string("Store directory (default: ") + tool::os::kStoreDefault +
                       "); a relative one is taken from the working directory")
        ->type_name("DIR");

    auto common = [&](CLI::App* sub) {
        sub->add_flag("--json", o.json, "Print one JSON object on standard output (errors too)");
        sub->footer(kFooter);
        return sub;
    };
    // --serial, or the serial as the one positional argument.
    auto serialOption = [&](CLI::App* sub, bool positional) {
        sub->add_option("--serial", o.serial,
                        "Serial number (required): 1 to 28 printable ASCII characters, none of | , "
                        "= + ; \" \\ "
                        "< > # /, no space at either end")
            ->type_name("SERIAL");
        if (positional)
            sub->add_option("serial", o.serialArgument, "The serial, as --serial")
                ->type_name("SERIAL");
    };

    auto* init = common(app.add_subcommand("init", "Provision a new key, plugged in"));
    serialOption(init, false);
    init->add_option("--device-key", o.deviceKey,
                     "Device key pair: rsa1024, rsa2048 or sm2 (default: rsa2048)")
        ->type_name("KEY")
        ->check(CLI::IsMember({"rsa1024", "rsa2048", "sm2"}));
    init->add_option("--device-number", o.deviceNumber,
                     "32-bit device number, decimal or 0x hex (default: random)")
        ->type_name("NUMBER");
    auto* list =
        common(app.add_subcommand("list", "The store's keys, damaged ones with the reason"));
    auto* show = common(
        app.add_subcommand("show", "One key: device certificate, containers and their count"));
    auto* plug = common(app.add_subcommand("plug", "Plug a key in"));
    auto* unplug = common(app.add_subcommand("unplug", "Unplug a key"));
    auto* remove = common(app.add_subcommand("remove", "Remove a key from the store"));
    auto* containers = common(app.add_subcommand(
        "containers",
        "The containers of a key with their key pairs and certificates, and how many it can hold"));
    for (CLI::App* sub : {show, plug, unplug, remove, containers}) serialOption(sub, true);
    auto* removeContainer = common(app.add_subcommand(
        "remove-container",
        "Remove containers from a key, with their key pairs and certificates, to make room"));
    serialOption(removeContainer, true);
    removeContainer
        ->add_option("--name", o.names, "Remove the container of this name (may be repeated)")
        ->type_name("NAME");
    removeContainer->add_flag("--all", o.all, "Remove every container");
    removeContainer->add_flag(
        "--uncertified", o.uncertified,
        "Remove the containers without a certificate (left by enrolments never completed)");
    auto* ca = common(app.add_subcommand("ca", "Print the store's manufacturer CA certificate"));
    ca->add_option("--outform", o.outform, "PEM or DER (default: PEM)")
        ->type_name("FORM")
        ->check(CLI::IsMember({"PEM", "DER"}, CLI::ignore_case));
    ca->add_option("--out", o.outFile, "Write it to FILE (default, or -: standard output)")
        ->type_name("FILE");
    auto* hid = common(app.add_subcommand(
        "hid",
        "Keep a HID device list of the plugged keys for CORVANE_SYSFS_ROOT, so that the library "
        "counts them as key devices (default: off; without options: show the setting)"));
    hid->add_option("--sysfs", o.sysfs, "Keep <DIR>/bus/hid/devices from now on (not /sys itself)")
        ->type_name("DIR");
    hid->add_flag("--off", o.off, "Stop, and remove the entries made");
    auto* registerProvider = common(app.add_subcommand(
        "register",
        "Register the keys' provider in the system's registry as the key maker's installer "
        "does (Windows, as an administrator; on Linux the install's registry tree holds it)"));
    auto* unregisterProvider = common(
        app.add_subcommand("unregister", "Remove the provider registration that register writes"));

    if (std::optional<int> stop = tool::ParseCommandLine(app, argc, argv, kProgram)) return *stop;
    CLI::App* command = app.get_subcommands().front();
    ErrorReport error;
    error.command = command->get_name();
    try {
        if (!o.serialArgument.empty()) {
            if (!o.serial.empty() && o.serial != o.serialArgument)
                Usage("two serials given: --serial " + o.serial + " and " + o.serialArgument);
            o.serial = o.serialArgument;
        }
        if (command == registerProvider || command == unregisterProvider)
            return Register(o, command == registerProvider);
        const bool needsSerial = command != list && command != ca && command != hid;
        if (needsSerial && o.serial.empty()) Usage("--serial is required");
        if (needsSerial && !ValidSerial(o.serial))
            Usage("invalid serial \"" + o.serial +
                  "\": a serial is 1 to 28 printable ASCII characters");

        std::string dir = o.storeDir;
        if (!dir.empty() && !tool::os::IsAbsolutePath(dir)) {
            dir = tool::os::AbsolutePath(o.storeDir);
            if (dir.empty()) Fail(CVSK_NO_STORE, "cannot find the store directory " + o.storeDir);
        }
        if (dir.empty()) dir = Store::DefaultDir();
        if (dir.empty())
            Fail(CVSK_NO_STORE, "no store directory: set CORVANE_SOFTKEY_DIR or use --store");
        if (!tool::os::IsAbsolutePath(dir))
            Fail(CVSK_NO_STORE, "CORVANE_SOFTKEY_DIR is not an absolute path: " + dir);
        Store store(dir);
        // A store others may write (or this user cannot read) is refused before
        // anything in it is opened or created.
        std::string why;
        if (uint32_t rc = store.Check(&why); rc != CVSK_OK && !why.empty()) Fail(rc, why);

        if (command == init) return Init(o, store);
        if (command == list) return List(o, store);
        if (command == show) return Show(o, store);
        if (command == plug) return Plug(o, store, true);
        if (command == unplug) return Plug(o, store, false);
        if (command == remove) return Remove(o, store);
        if (command == containers) return Containers(o, store);
        if (command == removeContainer) return RemoveContainers(o, store);
        if (command == ca) return Ca(o, store);
        if (command == hid) return Hid(o, store);
        Fail(CVSK_INTERNAL, "no such command");
    } catch (const Failure& f) {
        error.message = f.message;
        error.usage = f.usage;
        if (!f.usage) {
            error.code = f.status;
            error.name = StatusName(f.status);
            error.explanation = CvskStatusText(f.status);
        } else {
            error.message += " (run " + std::string(kProgram) + " " + error.command + " --help)";
        }
    }
    tool::ReportError(kProgram, error, o.json);
    return tool::ExitOf(error);
}

}  // namespace
}  // namespace corvane::softkey

int main(int argc, char** argv) {
    try {
        corvane::tool::os::ProgramStart start(argc, argv);
        return corvane::softkey::Run(start.argc(), start.argv());
    } catch (const std::exception& e) {
        std::cerr << "corvane-softkey: " << e.what() << "\n";
        return corvane::tool::kExitFailure;
    }
}
