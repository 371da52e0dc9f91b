// corvane-key and corvane-softkey run as a user runs them, on a temporary
// store: enrolment, the bank's check, certificates written back, usage.
#include <dlfcn.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "corvane/softkey_control.h"
#include "temp_dir.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;
using nlohmann::json;

const std::string kBuild = CORVANE_BUILD_DIR;
const std::string kKeyTool = kBuild + "/bin/corvane-key";
const std::string kSoftkeyTool = kBuild + "/bin/corvane-softkey";

struct Result {
    int exit = -1;
    std::string out, err;
    json Json() const {
        json j = json::parse(out, nullptr, false);
        EXPECT_FALSE(j.is_discarded()) << "not one JSON object:\n" << out;
        return j;
    }
};

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

void WriteAll(const fs::path& p, const std::string& text) {
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
}

class CliTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kKeyTool) || !fs::exists(kSoftkeyTool))
            GTEST_SKIP() << "corvane-key or corvane-softkey not built";
        ASSERT_FALSE(temp_.path().empty());
        dir_ = temp_.path();
        store_ = dir_ / "store";
        // The software keys are not on the USB bus: a HID list stands for them.
        fs::create_directories(dir_ / "sys/bus/hid/devices");
        char entry[64];
        std::snprintf(entry, sizeof entry, "0003:%04X:%04X.0001",
                      static_cast<unsigned>(std::strtoul(CORVANE_KEY_VENDOR_ID, nullptr, 16)),
                      static_cast<unsigned>(std::strtoul(CORVANE_KEY_PRODUCT_ID, nullptr, 16)));
        fs::create_directories(dir_ / "sys/bus/hid/devices" / entry);
    }

    // Runs a program with the store and the fake bus in its environment.
    Result Exec(const std::string& program, const std::vector<std::string>& args) {
        std::vector<std::string> env = {"CORVANE_SOFTKEY_DIR=" + store_.string(),
                                        "CORVANE_SYSFS_ROOT=" + (dir_ / "sys").string()};
        for (char** e = environ; *e; ++e) {
            std::string v = *e;
            if (v.rfind("CORVANE_SOFTKEY_DIR=", 0) != 0 && v.rfind("CORVANE_SYSFS_ROOT=", 0) != 0)
                env.push_back(v);
        }
        std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        posix_spawn_file_actions_t fa;
        posix_spawn_file_actions_init(&fa);
        posix_spawn_file_actions_addopen(&fa, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", O_RDONLY, 0);
        pid_t pid;
        Result r;
        // A bare name is looked up in PATH, as a shell would.
        int rc = posix_spawnp(&pid, program.c_str(), &fa, nullptr, argv.data(), envp.data());
        posix_spawn_file_actions_destroy(&fa);
        if (rc != 0) {
            ADD_FAILURE() << "cannot run " << program;
            return r;
        }
        int status = 0;
        waitpid(pid, &status, 0);
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        return r;
    }
    Result Key(const std::vector<std::string>& args) { return Exec(kKeyTool, args); }
    Result Softkey(const std::vector<std::string>& args) { return Exec(kSoftkeyTool, args); }
    Result Openssl(const std::vector<std::string>& args) { return Exec("openssl", args); }

    void Provision(const std::string& serial, const std::string& deviceKey) {
        Result r = Softkey({"init", "--serial", serial, "--device-key", deviceKey});
        ASSERT_EQ(r.exit, 0) << r.err;
    }

    fs::path ManufacturerCa() {
        fs::path ca = dir_ / "manufacturer-ca.pem";
        Result r = Softkey({"ca"});
        EXPECT_EQ(r.exit, 0) << r.err;
        WriteAll(ca, r.out);
        return ca;
    }

    struct Files {
        fs::path request, envelope;
    };
    Files Enrol(const std::string& serial, const std::string& key, const std::string& hash,
                const std::string& tag) {
        Files f{dir_ / (tag + ".req.pem"), dir_ / (tag + ".p7.pem")};
        Result r = Key({"enrol", "--serial", serial, "--key", key, "--hash", hash, "--request",
                     f.request.string(), "--envelope", f.envelope.string()});
        EXPECT_EQ(r.exit, 0) << r.err;
        return f;
    }

    // Verifies (an empty serial: without --serial), and gives the names of
    // the failed checks.
    std::set<std::string> FailedChecks(const Files& f, const fs::path& ca,
                                       const std::string& serial, int* exit) {
        std::vector<std::string> args = {"verify-enrolment", "--request", f.request.string(),
                                         "--envelope", f.envelope.string(), "--ca", ca.string(),
                                         "--json"};
        if (!serial.empty()) args.insert(args.end(), {"--serial", serial});
        Result r = Key(args);
        *exit = r.exit;
        json j = r.Json();
        if (!j.is_object() || !j.contains("checks")) return {"(no report)"};
        std::set<std::string> failed, all;
        for (const auto& c : j["checks"]) {
            all.insert(c["name"].get<std::string>());
            if (!c["passed"].get<bool>()) failed.insert(c["name"].get<std::string>());
        }
        std::set<std::string> expected = {"request-signature", "device-signature",
                                          "signer-certificate", "device-certificate-chain",
                                          "device-serial", "request-key"};
        if (!serial.empty()) expected.insert("request-subject");
        EXPECT_EQ(all, expected);
        EXPECT_EQ(j["passed"].get<bool>(), failed.empty());
        return failed;
    }

    // A key file of a key in the store, read as anyone who can read the
    // store can: through the software key's control interface.
    std::string KeyFile(const std::string& serial, uint32_t fileId) {
        void* module = dlopen(CORVANE_SOFTKEY_MODULE, RTLD_NOW | RTLD_LOCAL);
        EXPECT_NE(module, nullptr) << dlerror();
        if (module == nullptr) return {};
        auto read = reinterpret_cast<decltype(&CvskKeyFileRead)>(dlsym(module, "CvskKeyFileRead"));
        std::string content;
        uint32_t length = 0;
        if (read != nullptr &&
            read(store_.c_str(), serial.c_str(), fileId, nullptr, &length) == CVSK_OK) {
            content.resize(length);
            if (read(store_.c_str(), serial.c_str(), fileId,
                     reinterpret_cast<uint8_t*>(content.data()), &length) != CVSK_OK)
                content.clear();
        }
        dlclose(module);
        EXPECT_FALSE(content.empty()) << "file " << fileId << " of " << serial;
        return content;
    }

    // A bank CA (OpenSSL) that issues a certificate for a request.
    // OpenSSL checks an SM2 request with the empty user ID unless told the default one.
    static std::vector<std::string> Sm2Id(bool sm2) {
        if (!sm2) return {};
        return {"-vfyopt", "distid:1234567812345678"};
    }

    fs::path Issue(const fs::path& request, const std::string& tag, const std::string& serialHex,
                   bool sm2) {
        const fs::path key = dir_ / "bank.key", ca = dir_ / "bank.pem";
        if (!fs::exists(ca)) {
            Result r = Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                             key.string(), "-out", ca.string(), "-days", "3650", "-subj",
                             "/C=CN/O=Demo Bank/CN=Demo Bank CA"});
            EXPECT_EQ(r.exit, 0) << r.err;
        }
        const fs::path cert = dir_ / (tag + ".cert.pem");
        std::vector<std::string> args = {"x509", "-req", "-in", request.string(), "-CA",
                                         ca.string(), "-CAkey", key.string(), "-set_serial",
                                         serialHex, "-days", "30", "-sha256", "-out",
                                         cert.string()};
        for (const auto& a : Sm2Id(sm2)) args.push_back(a);
        Result r = Openssl(args);
        EXPECT_EQ(r.exit, 0) << r.err;
        return cert;
    }

    corvane::testing::TempDir temp_{"corvane-cli"};
    fs::path dir_, store_;
};

struct CycleCase {
    const char* name;
    const char* deviceKey;
    const char* key;
    const char* hash;
    bool derToKey;  // write-cert from DER rather than PEM
};

void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

class EnrolmentCycle : public CliTest, public ::testing::WithParamInterface<CycleCase> {};

// The whole cycle of the demo on one key: provision, detect, list, enrol,
// the bank's check, a certificate issued and written back, checked, shown.
TEST_P(EnrolmentCycle, EnrolVerifyWriteCheckShow) {
    const CycleCase& c = GetParam();
    const std::string serial = std::string("CVK-") + c.name;
    Provision(serial, c.deviceKey);
    Provision("CVK-OTHER", "rsa1024");

    Result detect = Key({"detect", "--json"});
    ASSERT_EQ(detect.exit, 0) << detect.err;
    json d = detect.Json();
    EXPECT_EQ(d["usb_devices"], 1);
    ASSERT_EQ(d["slots"].size(), 2u);
    std::set<std::string> slotSerials;
    for (const auto& s : d["slots"]) {
        slotSerials.insert(s["serial"].get<std::string>());
        EXPECT_TRUE(s["csp_registered"].get<bool>()) << s.dump();
        EXPECT_EQ(s["type"].get<std::string>(), s["serial"].get<std::string>().substr(0, 6));
    }
    EXPECT_EQ(slotSerials, (std::set<std::string>{serial, "CVK-OTHER"}));

    Result list = Key({"list", "--json"});
    ASSERT_EQ(list.exit, 0) << list.err;
    auto serials = list.Json()["serials"].get<std::vector<std::string>>();
    EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()), slotSerials);

    Files f = Enrol(serial, c.key, c.hash, c.name);
    EXPECT_NE(ReadAll(f.request).find("-----BEGIN CERTIFICATE REQUEST-----"), std::string::npos);
    EXPECT_NE(ReadAll(f.envelope).find("-----BEGIN PKCS7-----"), std::string::npos);
    int exit = -1;
    EXPECT_EQ(FailedChecks(f, ManufacturerCa(), serial, &exit), std::set<std::string>{});
    EXPECT_EQ(exit, 0);
    // OpenSSL agrees that the request is well formed and self-signed.
    const bool sm2 = std::string(c.key) == "sm2";
    std::vector<std::string> verifyArgs = {"req", "-in", f.request.string(), "-verify", "-noout"};
    for (const auto& a : Sm2Id(sm2)) verifyArgs.push_back(a);
    Result req = Openssl(verifyArgs);
    EXPECT_EQ(req.exit, 0) << req.err;

    const fs::path cert = Issue(f.request, c.name, "0x9A0102", sm2);
    Result info = Key({"cert-info", cert.string(), "--json"});
    ASSERT_EQ(info.exit, 0) << info.err;
    json i = info.Json();
    EXPECT_EQ(i["serial"], "009A0102");
    EXPECT_EQ(i["subject"], "CN=" + serial);
    EXPECT_EQ(i["issuer"], "C=CN,O=Demo Bank,CN=Demo Bank CA");
    EXPECT_EQ(i["days_left"], 30);
    EXPECT_EQ(i["not_after"].get<std::string>().size(), 15u);
    // The same certificate as DER and as one-line Base64 reads the same.
    const fs::path der = dir_ / "cert.der", b64 = dir_ / "cert.b64";
    Openssl({"x509", "-in", cert.string(), "-outform", "DER", "-out", der.string()});
    WriteAll(b64, Openssl({"base64", "-A", "-in", der.string()}).out);
    for (const fs::path& form : {der, b64}) {
        SCOPED_TRACE(form.string());
        Result other = Key({"cert-info", form.string(), "--json"});
        EXPECT_EQ(other.exit, 0) << other.err;
        EXPECT_EQ(other.Json(), i);
    }

    // Before it is written the key does not hold it; after, it does.
    EXPECT_EQ(Key({"check-cert", "--serial", serial, "--subject", "CN=" + serial}).exit, 1);
    Result write = Key({"write-cert", "--serial", serial, (c.derToKey ? der : cert).string()});
    ASSERT_EQ(write.exit, 0) << write.err;
    Result check = Key({"check-cert", "--serial", serial, "--subject", "CN=" + serial, "--json"});
    EXPECT_EQ(check.exit, 0) << check.err;
    EXPECT_EQ(check.Json()["present"], true);
    EXPECT_EQ(Key({"check-cert", "--serial", serial, "--subject", "CN=" + serial.substr(0, 5)}).exit, 1);
    EXPECT_EQ(Key({"check-cert", "--serial", "CVK-OTHER", "--subject", "CN=" + serial}).exit, 1);
}

INSTANTIATE_TEST_SUITE_P(Keys, EnrolmentCycle,
                         ::testing::Values(CycleCase{"RSA", "rsa2048", "rsa2048", "sha1", false},
                                           CycleCase{"SM2", "sm2", "sm2", "sm3", true},
                                           CycleCase{"R1K", "rsa1024", "rsa1024", "sha512", true}),
                         [](const auto& info) { return std::string(info.param.name); });

// The bank's check names what is wrong with a forged or mixed-up enrolment.
TEST_F(CliTest, VerifyEnrolmentNamesTheFailedCheck) {
    Provision("CVK-A", "rsa2048");
    Provision("CVK-B", "rsa2048");
    Provision("CVK-S", "sm2");
    const fs::path ca = ManufacturerCa();
    Files a = Enrol("CVK-A", "rsa2048", "sha1", "a");
    Files b = Enrol("CVK-B", "rsa2048", "sha1", "b");
    Files s = Enrol("CVK-S", "sm2", "sm3", "s");

    // Request altered by one byte: its last, inside the self-signature.
    auto alter = [&](const Files& f, const std::string& tag) {
        Result der = Openssl({"req", "-in", f.request.string(), "-outform", "DER"});
        std::string bytes = der.out;
        bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
        Files g{dir_ / (tag + ".req.der"), f.envelope};
        WriteAll(g.request, bytes);
        return g;
    };
    const fs::path requestDer = alter(a, "a-der").request;
    {
        std::string bytes = ReadAll(requestDer);
        bytes.back() = static_cast<char>(bytes.back() ^ 0x01);  // undo the change
        WriteAll(requestDer, bytes);
    }
    // A CA with the manufacturer's name but another key.
    const fs::path fakeCa = dir_ / "fake-ca.pem";
    {
        Result subject = Openssl({"x509", "-in", ca.string(), "-noout", "-subject", "-nameopt", "compat"});
        std::string name = subject.out.substr(subject.out.find('=') + 1);
        name.erase(name.find_last_not_of("\n ") + 1);
        Result r = Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                         (dir_ / "fake.key").string(), "-out", fakeCa.string(), "-subj", name});
        ASSERT_EQ(r.exit, 0) << r.err;
    }

    // Requests made outside the key, paired with a genuine envelope.
    auto outside = [&](const std::string& subject, const std::string& tag) {
        Files g{dir_ / (tag + ".req.pem"), a.envelope};
        Result r = Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            (dir_ / (tag + ".key")).string(), "-subj", subject, "-sha1", "-out",
                            g.request.string()});
        EXPECT_EQ(r.exit, 0) << r.err;
        return g;
    };
    const fs::path bundle = dir_ / "bundle.pem";
    WriteAll(bundle, ReadAll(fakeCa) + ReadAll(ca));

    struct Case {
        const char* name;
        Files files;
        fs::path ca;
        std::string serial;
        std::set<std::string> failed;
    };
    const std::vector<Case> cases = {
        {"genuine RSA", a, ca, "CVK-A", {}},
        {"genuine SM2", s, ca, "CVK-S", {}},
        {"RSA request altered", alter(a, "a-altered"), ca, "CVK-A",
         {"request-signature", "device-signature"}},
        {"SM2 request altered", alter(s, "s-altered"), ca, "CVK-S",
         {"request-signature", "device-signature"}},
        {"envelope of another key", {a.request, b.envelope}, ca, "CVK-A",
         {"device-signature", "device-serial"}},
        {"SM2 envelope for an RSA request", {a.request, s.envelope}, ca, "CVK-A",
         {"device-signature", "device-serial"}},
        {"another CA", a, fakeCa, "CVK-A", {"device-certificate-chain"}},
        {"the right CA in a bundle", a, bundle, "CVK-A", {}},
        {"another serial", a, ca, "CVK-B", {"request-subject", "device-serial"}},
        {"request made outside the key", outside("/CN=CVK-A", "out1"), ca, "CVK-A",
         {"device-signature"}},
        {"subject with more than the CN", outside("/CN=CVK-A/O=Bank", "out2"), ca, "CVK-A",
         {"device-signature", "request-subject"}},
        {"subject CN with a longer serial", outside("/CN=CVK-AB", "out3"), ca, "CVK-A",
         {"device-signature", "request-subject"}},
        {"request as envelope", {a.request, requestDer}, ca, "CVK-A",
         {"device-signature", "signer-certificate", "device-certificate-chain", "device-serial",
          "request-key"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int exit = -1;
        EXPECT_EQ(FailedChecks(c.files, c.ca, c.serial, &exit), c.failed);
        EXPECT_EQ(exit, c.failed.empty() ? 0 : 1);
    }

    // The text report names the failed check too.
    Result text = Key({"verify-enrolment", "--request", a.request.string(), "--envelope",
                    b.envelope.string(), "--ca", ca.string()});
    EXPECT_EQ(text.exit, 1);
    EXPECT_NE(text.out.find("FAILED  device signature"), std::string::npos) << text.out;
    EXPECT_NE(text.out.find("(device-signature, device-serial)"), std::string::npos) << text.out;
}

// A genuine device signature vouches only for its own key: a request for
// another serial signed with a device key read from the store, and a
// request whose key is the device key itself, are refused by name.
TEST_F(CliTest, VerifyEnrolmentBindsTheDeviceToTheSerial) {
    const std::string owner = "NEW-RSA2048-01", victim = "VICTIM-9999";
    Provision(owner, "rsa2048");
    Provision(victim, "rsa2048");
    const fs::path ca = ManufacturerCa();
    const fs::path deviceKey = dir_ / "device.key", deviceCert = dir_ / "device.pem";
    WriteAll(deviceKey, KeyFile(owner, CVSK_FILE_DEVICE_PRIVATE));
    Result show = Softkey({"show", owner, "--json"});
    ASSERT_EQ(show.exit, 0) << show.err;
    WriteAll(deviceCert, show.Json()["device_certificate"].get<std::string>());

    // A request made outside the key, and its envelope signed as the key
    // signs: PKCS#1 v1.5 with SHA-1 over the request DER, no attributes.
    auto forge = [&](const std::string& subject, const std::vector<std::string>& keyArgs,
                     const std::string& tag) {
        Files f{dir_ / (tag + ".req.der"), dir_ / (tag + ".p7.der")};
        std::vector<std::string> req = {"req", "-new", "-subj", subject, "-sha1", "-outform",
                                        "DER", "-out", f.request.string()};
        req.insert(req.end(), keyArgs.begin(), keyArgs.end());
        Result r = Openssl(req);
        EXPECT_EQ(r.exit, 0) << r.err;
        r = Openssl({"smime", "-sign", "-binary", "-noattr", "-md", "sha1", "-in",
                     f.request.string(), "-signer", deviceCert.string(), "-inkey",
                     deviceKey.string(), "-outform", "DER", "-out", f.envelope.string()});
        EXPECT_EQ(r.exit, 0) << r.err;
        return f;
    };
    const Files forged = forge("/CN=" + victim,
                               {"-newkey", "rsa:2048", "-nodes", "-keyout",
                                (dir_ / "forged.key").string()},
                               "forged");
    const Files ownKey = forge("/CN=" + owner, {"-key", deviceKey.string()}, "own-key");
    const Files genuine = Enrol(owner, "rsa2048", "sha1", "genuine");

    struct Case {
        const char* name;
        Files files;
        std::string serial;  // empty: no --serial
        std::set<std::string> failed;
    };
    const std::vector<Case> cases = {
        {"genuine", genuine, owner, {}},
        {"genuine, no serial given", genuine, "", {}},
        {"another serial's request, its serial given", forged, victim, {"device-serial"}},
        {"another serial's request, no serial given", forged, "", {"device-serial"}},
        {"another serial's request, the device's serial given", forged, owner,
         {"request-subject"}},
        {"the device key as the request key", ownKey, owner, {"request-key"}},
        {"the device key as the request key, no serial given", ownKey, "", {"request-key"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        int exit = -1;
        EXPECT_EQ(FailedChecks(c.files, ca, c.serial, &exit), c.failed);
        EXPECT_EQ(exit, c.failed.empty() ? 0 : 1);
    }

    // The text report says which check failed and what was compared.
    Result text = Key({"verify-enrolment", "--request", forged.request.string(), "--envelope",
                       forged.envelope.string(), "--ca", ca.string(), "--serial", victim});
    EXPECT_EQ(text.exit, 1);
    EXPECT_NE(text.out.find("FAILED  device certificate CN is the key's serial: device "
                            "certificate /O=Corvane Software Keys/CN=" + owner +
                            ", expected CN=" + victim + " (from --serial)"),
              std::string::npos)
        << text.out;
    EXPECT_NE(text.out.find("(device-serial)"), std::string::npos) << text.out;
    text = Key({"verify-enrolment", "--request", ownKey.request.string(), "--envelope",
                ownKey.envelope.string(), "--ca", ca.string()});
    EXPECT_EQ(text.exit, 1);
    EXPECT_NE(text.out.find("FAILED  request key is a new key, not the device key: the "
                            "request's public key is the device key"),
              std::string::npos)
        << text.out;
}

// Requests and envelopes go to stdout when no file is named; each is read
// back from PEM, DER or Base64.
TEST_F(CliTest, EnrolToStdoutAndEveryInputForm) {
    Provision("CVK-A", "sm2");
    const fs::path ca = ManufacturerCa();
    Result r = Key({"enrol", "--serial", "CVK-A", "--key", "sm2", "--hash", "sm3"});
    ASSERT_EQ(r.exit, 0) << r.err;
    const size_t p7 = r.out.find("-----BEGIN PKCS7-----");
    ASSERT_NE(p7, std::string::npos);
    ASSERT_EQ(r.out.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
    WriteAll(dir_ / "req.pem", r.out.substr(0, p7));
    WriteAll(dir_ / "p7.pem", r.out.substr(p7));
    Openssl({"req", "-in", (dir_ / "req.pem").string(), "-outform", "DER", "-out",
             (dir_ / "req.der").string()});
    Result b64 = Openssl({"base64", "-A", "-in", (dir_ / "req.der").string()});
    WriteAll(dir_ / "req.b64", b64.out);
    for (const char* request : {"req.pem", "req.der", "req.b64"}) {
        SCOPED_TRACE(request);
        Files f{dir_ / request, dir_ / "p7.pem"};
        int exit = -1;
        EXPECT_EQ(FailedChecks(f, ca, "CVK-A", &exit), std::set<std::string>{});
    }
    Result js = Key({"enrol", "--serial", "CVK-A", "--key", "sm2", "--hash", "sm3", "--json"});
    ASSERT_EQ(js.exit, 0) << js.err;
    json j = js.Json();
    EXPECT_NE(j["request"].get<std::string>().find("BEGIN CERTIFICATE REQUEST"), std::string::npos);
    EXPECT_NE(j["envelope"].get<std::string>().find("BEGIN PKCS7"), std::string::npos);
}

// Failures of the library print the code, its name and a line; --json gives
// the same as one object.
TEST_F(CliTest, LibraryErrorsShowTheResultCode) {
    Provision("CVK-A", "rsa1024");
    WriteAll(dir_ / "junk.b64", "QUJDRA==");
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string code, name;
    };
    const std::vector<Case> cases = {
        {{"enrol", "--serial", "NO-SUCH-KEY", "--key", "rsa1024", "--hash", "sha1"}, 3,
         "0xE0600008", "TZ_NOT_FOUND"},
        {{"enrol", "--serial", "CVK-A", "--key", "sm2", "--hash", "sha1"}, 3, "0xE0600007",
         "TZ_INVALID_ARGUMENT"},
        {{"cert-info", (dir_ / "junk.b64").string()}, 3, "0xE0600003", "TZ_BAD_DATA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Result text = Key(c.args);
        EXPECT_EQ(text.exit, c.exit);
        EXPECT_NE(text.err.find(c.code + " (" + c.name + "): "), std::string::npos) << text.err;
        EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1) << text.err;
        auto args = c.args;
        args.push_back("--json");
        Result j = Key(args);
        EXPECT_EQ(j.exit, c.exit);
        json e = j.Json()["error"];
        EXPECT_EQ(e["code"], c.code);
        EXPECT_EQ(e["name"], c.name);
        EXPECT_FALSE(e["explanation"].get<std::string>().empty());
    }
    // check-cert answers "not present" for a key it cannot find.
    EXPECT_EQ(Key({"check-cert", "--serial", "NO-SUCH-KEY", "--subject", "CN=x"}).exit, 1);
}

// Bad usage exits 2 with a message; --help exits 0 for every subcommand.
TEST_F(CliTest, UsageAndHelp) {
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"enrol", "--key", "rsa2048", "--hash", "sha1"},
        {"enrol", "--serial", "A", "--key", "rsa4096", "--hash", "sha1"},
        {"enrol", "--serial", "A", "--key", "rsa2048", "--hash", "sha256"},
        {"cert-info"},
        {"cert-info", (dir_ / "absent.pem").string()},
        {"check-cert", "--serial", "A"},
        {"verify-enrolment", "--request", "x"},
        {"list", "--bogus"},
    };
    for (const auto& args : bad) {
        std::string joined;
        for (const auto& a : args) joined += a + " ";
        SCOPED_TRACE(joined);
        Result r = Key(args);
        EXPECT_EQ(r.exit, 2);
        EXPECT_FALSE(r.err.empty());
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    for (const char* sub : {"detect", "list", "enrol", "write-cert", "check-cert", "cert-info",
                            "verify-enrolment"}) {
        SCOPED_TRACE(sub);
        Result r = Key({sub, "--help"});
        EXPECT_EQ(r.exit, 0);
        EXPECT_NE(r.out.find("--json"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(sub), std::string::npos);
    }
}

}  // namespace
