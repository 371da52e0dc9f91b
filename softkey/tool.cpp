// corvane-softkey: provisions and manages the keys of a software-key store.
#include <openssl/bio.h>
#include <openssl/pem.h>
#include <openssl/x509.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <string>

#include "corvane/softkey_control.h"
#include "corvane/softkey_status.h"
#include "store.h"

namespace corvane::softkey {
namespace {

using nlohmann::json;

constexpr int kExitFailure = 1;
constexpr int kExitUsage = 2;

const char *DeviceKeyName(uint32_t k) {
    switch (k) {
    case CVSK_DEVICE_RSA1024: return "rsa1024";
    case CVSK_DEVICE_RSA2048: return "rsa2048";
    case CVSK_DEVICE_SM2: return "sm2";
    default: return "unknown";
    }
}

std::string PairName(const KeyPair &p) {
    if (p.family == KeyFamily::sm2) return "sm2";
    return "rsa" + std::to_string(p.bits);
}

Cert ParseCert(ByteSpan der) {
    const uint8_t *p = der.data();
    Cert cert(d2i_X509(nullptr, &p, long(der.size())));
    if (cert && p != der.data() + der.size()) cert.reset();
    return cert;
}

std::string NameText(const X509_NAME *name) {
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr) return {};
    X509_NAME_print_ex(bio, name, 0, XN_FLAG_RFC2253 & ~ASN1_STRFLGS_ESC_MSB);
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text = n > 0 ? std::string(data, size_t(n)) : std::string();
    BIO_free(bio);
    return text;
}

std::string CertPem(X509 *cert) {
    BIO *bio = BIO_new(BIO_s_mem());
    if (bio == nullptr || PEM_write_bio_X509(bio, cert) != 1) {
        BIO_free(bio);
        return {};
    }
    char *data = nullptr;
    long n = BIO_get_mem_data(bio, &data);
    std::string text = n > 0 ? std::string(data, size_t(n)) : std::string();
    BIO_free(bio);
    return text;
}

json KeyJson(const KeyState &key, bool full) {
    json j = {{"serial", key.serial},
              {"plugged", key.plugged},
              {"device_number", key.deviceNumber},
              {"device_key", DeviceKeyName(key.deviceKey)},
              {"damaged", false}};
    if (!full) {
        j["containers"] = key.containers.size();
        return j;
    }
    if (Cert cert = ParseCert(key.deviceCertificate)) {
        j["device_certificate"] = CertPem(cert.get());
        j["device_certificate_subject"] = NameText(X509_get_subject_name(cert.get()));
        j["device_certificate_issuer"] = NameText(X509_get_issuer_name(cert.get()));
    } else {
        j["device_certificate"] = nullptr;
    }
    json containers = json::array();
    for (const Container &c : key.containers) {
        json jc = {{"name", c.name}};
        jc["control"] = c.controlSet ? json(c.controlValue) : json(nullptr);
        json pairs = json::array();
        for (uint32_t spec = 1; spec <= 2; ++spec) {
            const KeyPair &p = c.pairs[spec];
            if (p.family == KeyFamily::none) continue;
            json jp = {{"key_spec", spec}, {"type", PairName(p)}, {"flags", p.flags}};
            if (p.certificate.empty()) {
                jp["certificate_subject"] = nullptr;
            } else if (Cert cert = ParseCert(p.certificate)) {
                jp["certificate_subject"] = NameText(X509_get_subject_name(cert.get()));
            } else {
                jp["certificate_subject"] = "(unparsable certificate, " +
                                            std::to_string(p.certificate.size()) + " bytes)";
            }
            pairs.push_back(jp);
        }
        jc["key_pairs"] = pairs;
        containers.push_back(jc);
    }
    j["containers"] = containers;
    return j;
}

void PrintKey(const json &j) {
    std::cout << "serial:        " << j["serial"].get<std::string>() << "\n"
              << "plugged:       " << (j["plugged"].get<bool>() ? "yes" : "no") << "\n"
              << "device number: " << j["device_number"].get<uint32_t>() << "\n"
              << "device key:    " << j["device_key"].get<std::string>() << "\n";
    if (j.contains("device_certificate_subject"))
        std::cout << "device cert:   " << j["device_certificate_subject"].get<std::string>()
                  << " (issuer " << j["device_certificate_issuer"].get<std::string>() << ")\n";
    std::cout << "containers:    " << j["containers"].size() << "\n";
    for (const json &c : j["containers"]) {
        std::cout << "  " << c["name"].get<std::string>();
        if (!c["control"].is_null()) std::cout << " (control " << c["control"].get<uint32_t>() << ")";
        std::cout << "\n";
        for (const json &p : c["key_pairs"]) {
            std::cout << "    key spec " << p["key_spec"].get<uint32_t>() << ": "
                      << p["type"].get<std::string>() << ", certificate: "
                      << (p["certificate_subject"].is_null() ? std::string("none")
                                                             : p["certificate_subject"].get<std::string>())
                      << "\n";
        }
    }
}

int Fail(int code, const std::string &message) {
    std::cerr << "corvane-softkey: " << message << "\n";
    return code;
}

bool ParseNumber(const std::string &text, uint32_t &out) {
    if (text.empty()) return false;
    size_t used = 0;
    unsigned long long v = 0;
    try {
        v = std::stoull(text, &used, 0);
    } catch (...) {
        return false;
    }
    if (used != text.size() || v > 0xFFFFFFFFull || text[0] == '-') return false;
    out = uint32_t(v);
    return true;
}

int Run(int argc, char **argv) {
    CLI::App app{"Provisions and manages software keys"};
    app.require_subcommand(1);
    app.fallthrough();  // --store may follow the subcommand
    std::string storeDir;
    app.add_option("--store", storeDir,
                   "store directory, instead of CORVANE_SOFTKEY_DIR (a relative one is taken from the working directory)");

    bool json_ = false;
    std::string serial, deviceKey = "rsa2048", deviceNumber;
    auto *init = app.add_subcommand("init", "provision a new key");
    init->add_option("--serial", serial,
                     "serial number (1-28 printable ASCII, none of | , = + ; \" \\ < > # /, no "
                     "space at either end)")
        ->required();
    init->add_option("--device-key", deviceKey, "rsa1024, rsa2048 or sm2")
        ->check(CLI::IsMember({"rsa1024", "rsa2048", "sm2"}));
    init->add_option("--device-number", deviceNumber, "32-bit device number (default random)");
    init->add_flag("--json", json_, "JSON output");
    auto *list = app.add_subcommand("list", "list the store's keys");
    list->add_flag("--json", json_, "JSON output");
    CLI::App *show = app.add_subcommand("show", "show one key");
    CLI::App *plug = app.add_subcommand("plug", "plug a key in");
    CLI::App *unplug = app.add_subcommand("unplug", "unplug a key");
    CLI::App *remove = app.add_subcommand("remove", "remove a key from the store");
    for (CLI::App *sub : {show, plug, unplug, remove}) {
        sub->add_option("serial", serial, "serial number")->required();
        sub->add_flag("--json", json_, "JSON output");
    }
    auto *ca = app.add_subcommand("ca", "print the manufacturer CA certificate (PEM)");
    ca->add_flag("--json", json_, "JSON output");

    try {
        app.parse(argc, argv);
    } catch (const CLI::CallForHelp &e) {
        return app.exit(e);
    } catch (const CLI::CallForAllHelp &e) {
        return app.exit(e);
    } catch (const CLI::ParseError &e) {
        std::cerr << "corvane-softkey: " << e.what() << "\n" << "run with --help for usage\n";
        return kExitUsage;
    }

    if (!storeDir.empty() && storeDir.front() != '/') storeDir = std::filesystem::absolute(storeDir).lexically_normal();
    if (storeDir.empty()) storeDir = Store::DefaultDir();
    if (storeDir.empty()) return Fail(kExitFailure, "no store directory: set CORVANE_SOFTKEY_DIR or use --store");
    if (storeDir.front() != '/')
        return Fail(kExitFailure, "CORVANE_SOFTKEY_DIR is not an absolute path: " + storeDir);
    Store store(storeDir);
    // A store others may write (or this user cannot read) is refused before
    // anything in it is opened or created.
    if (std::string why; store.Check(&why) != CVSK_OK && !why.empty()) return Fail(kExitFailure, why);
    bool needsSerial = !list->parsed() && !ca->parsed();
    if (needsSerial && !ValidSerial(serial))
        return Fail(kExitUsage, "invalid serial \"" + serial +
                                    "\": a serial is 1 to 28 printable ASCII characters");

    if (init->parsed()) {
        uint32_t number = 0;
        if (deviceNumber.empty()) {
            if (!RandomBytes(reinterpret_cast<uint8_t *>(&number), sizeof number))
                return Fail(kExitFailure, "no random device number");
        } else if (!ParseNumber(deviceNumber, number)) {
            return Fail(kExitUsage, "invalid device number \"" + deviceNumber + "\": expected 0 to 4294967295");
        }
        uint32_t type = deviceKey == "rsa1024" ? CVSK_DEVICE_RSA1024
                        : deviceKey == "sm2"   ? CVSK_DEVICE_SM2
                                               : CVSK_DEVICE_RSA2048;
        std::string why;
        uint32_t rc = store.Provision(serial, type, number, true, why);
        if (rc == CVSK_SERIAL_EXISTS || rc == CVSK_BAD_SERIAL) return Fail(kExitUsage, why);
        if (rc != CVSK_OK) return Fail(kExitFailure, why + " (" + CvskStatusText(rc) + ")");
        KeyState key;
        if (store.Load(serial, key) != CVSK_OK) return Fail(kExitFailure, "key written but not readable");
        if (json_) std::cout << KeyJson(key, true).dump(2) << "\n";
        else std::cout << "initialised key " << serial << " (" << DeviceKeyName(type) << ", device number "
                       << number << ") in " << storeDir << "\n";
        return 0;
    }

    if (list->parsed()) {
        json out = json::array();
        std::vector<StoreEntry> entries;
        std::string why;
        if (store.List(entries, &why) != CVSK_OK) return Fail(kExitFailure, why);
        for (const StoreEntry &e : entries) {
            if (e.damaged) out.push_back({{"serial", e.serial}, {"damaged", true}, {"reason", e.reason}});
            else out.push_back(KeyJson(e.key, false));
        }
        if (json_) {
            std::cout << out.dump(2) << "\n";
            return 0;
        }
        if (out.empty()) std::cout << "no keys in " << storeDir << "\n";
        for (const json &j : out) {
            if (j["damaged"].get<bool>()) {
                std::cout << j["serial"].get<std::string>() << "  DAMAGED: " << j["reason"].get<std::string>() << "\n";
                continue;
            }
            std::cout << j["serial"].get<std::string>() << "  " << (j["plugged"].get<bool>() ? "plugged" : "unplugged")
                      << "  " << j["device_key"].get<std::string>() << "  device number "
                      << j["device_number"].get<uint32_t>() << "  containers " << j["containers"].get<size_t>()
                      << "\n";
        }
        return 0;
    }

    if (ca->parsed()) {
        Cert cert;
        Pkey key;
        std::string why;
        uint32_t rc = store.LoadCa(cert, key, &why);
        if (rc != CVSK_OK)
            return Fail(kExitFailure, rc == CVSK_NO_CA ? "the store " + storeDir + " has no manufacturer CA yet (run init)"
                                      : !why.empty()   ? why
                                                       : std::string("cannot read the CA: ") + CvskStatusText(rc));
        std::string pem = CertPem(cert.get());
        if (json_) std::cout << json{{"certificate", pem}, {"subject", NameText(X509_get_subject_name(cert.get()))}}.dump(2) << "\n";
        else std::cout << pem;
        return 0;
    }

    if (remove->parsed()) {
        uint32_t rc = store.Remove(serial);
        if (rc == CVSK_KEY_NOT_FOUND) return Fail(kExitFailure, "no key \"" + serial + "\" in " + storeDir);
        if (rc != CVSK_OK) return Fail(kExitFailure, CvskStatusText(rc));
        if (json_) std::cout << json{{"serial", serial}, {"removed", true}}.dump(2) << "\n";
        else std::cout << "removed key " << serial << "\n";
        return 0;
    }

    std::string why;
    if (plug->parsed() || unplug->parsed()) {
        bool in = plug->parsed();
        if (uint32_t rc = store.Plug(serial, in, why); rc != CVSK_OK) return Fail(kExitFailure, why);
        if (json_) std::cout << json{{"serial", serial}, {"plugged", in}}.dump(2) << "\n";
        else std::cout << (in ? "plugged " : "unplugged ") << serial << "\n";
        return 0;
    }

    // show
    KeyState key;
    uint32_t rc = store.Load(serial, key, &why);
    if (rc == CVSK_KEY_NOT_FOUND) return Fail(kExitFailure, "no key \"" + serial + "\" in " + storeDir);
    if (rc != CVSK_OK) return Fail(kExitFailure, rc == CVSK_KEY_DAMAGED ? "key \"" + serial + "\" is damaged: " + why : why);
    json j = KeyJson(key, true);
    if (json_) std::cout << j.dump(2) << "\n";
    else PrintKey(j);
    return 0;
}

}  // namespace
}  // namespace corvane::softkey

int main(int argc, char **argv) {
    try {
        return corvane::softkey::Run(argc, argv);
    } catch (const std::exception &e) {
        std::cerr << "corvane-softkey: " << e.what() << "\n";
        return 1;
    }
}
