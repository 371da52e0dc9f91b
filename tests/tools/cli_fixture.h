// The fixture of the command-line tests: corvane-key and corvane-softkey run
// as a user runs them, on a temporary store and a fake HID device list.
#pragma once

#include <dlfcn.h>
#include <sys/stat.h>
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
#include "run_program.h"
#include "temp_dir.h"

namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using namespace tools_test;

const std::string kBuild = CORVANE_BUILD_DIR;
const std::string kKeyTool = CORVANE_KEY_TOOL;
const std::string kSoftkeyTool = CORVANE_SOFTKEY_TOOL;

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
        // Where CheckKeyCSP reads the system's registry, the provider is
        // registered there as the key maker's installer would.
        if (kRegisterProvider) {
            Result r = Softkey({"register"});
            ASSERT_EQ(r.exit, 0) << r.err;
        }
    }
    // Runs a program with the store and the fake bus in its environment;
    // `extra` (NAME=value) adds to it or replaces, `input` is its standard input.
    Result Exec(const std::string& program, const std::vector<std::string>& args,
                const std::vector<std::string>& extra = {}, const std::string& input = "") {
        std::vector<std::string> env = extra;
        auto set = [&env](const std::string& v) {
            for (const std::string& e : env)
                if (v.compare(0, v.find('=') + 1, e, 0, e.find('=') + 1) == 0) return true;
            return false;
        };
        std::vector<std::string> defaults = ToolEnvironment();
        defaults.push_back("CORVANE_SOFTKEY_DIR=" + store_.string());
        defaults.push_back("CORVANE_SYSFS_ROOT=" + (dir_ / "sys").string());
        for (const std::string& v : defaults)
            if (!set(v)) env.push_back(v);
        for (const std::string& e : ProcessEnvironment())
            if (!set(e)) env.push_back(e);
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr", in = dir_ / "stdin";
        WriteAll(in, input);
        Result r;
        r.exit = RunProgram(program, args, env, in, out, err);
        if (r.exit < 0) ADD_FAILURE() << "cannot run " << program;
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        return r;
    }
    Result Key(const std::vector<std::string>& args, const std::vector<std::string>& extra = {},
               const std::string& input = "") {
        return Exec(kKeyTool, args, extra, input);
    }
    Result Softkey(const std::vector<std::string>& args,
                   const std::vector<std::string>& extra = {}) {
        return Exec(kSoftkeyTool, args, extra);
    }
    // The openssl command line of this system (CORVANE_OPENSSL: a bare name
    // is looked up in PATH), with a settings file when it has none of its own.
    Result Openssl(const std::vector<std::string>& args) {
        const std::string conf = CORVANE_OPENSSL_CONF;
        return Exec(CORVANE_OPENSSL, args,
                    conf.empty() ? std::vector<std::string>{}
                                 : std::vector<std::string>{"OPENSSL_CONF=" + conf});
    }

    // `openssl req -verify` of OpenSSL 3.0 exits 0 on a bad self-signature
    // too: only its message tells. Empty when the request verifies.
    std::string RequestSelfSignatureFault(std::vector<std::string> args) {
        Result r = Openssl(args);
        if (r.exit == 0 && r.err.find("self-signature verify OK") != std::string::npos) return "";
        return "exit " + std::to_string(r.exit) + ": " + r.err;
    }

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
        std::vector<std::string> args = {
            "verify-enrolment",  "--request", f.request.string(), "--envelope",
            f.envelope.string(), "--ca",      ca.string(),        "--json"};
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
        std::set<std::string> expected = {"request-signature",  "device-signature",
                                          "signer-certificate", "device-certificate-chain",
                                          "device-serial",      "request-key"};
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
            read(store_.string().c_str(), serial.c_str(), fileId, nullptr, &length) == CVSK_OK) {
            content.resize(length);
            if (read(store_.string().c_str(), serial.c_str(), fileId,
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
        std::vector<std::string> args = {"x509",        "-req",      "-in",        request.string(),
                                         "-CA",         ca.string(), "-CAkey",     key.string(),
                                         "-set_serial", serialHex,   "-days",      "30",
                                         "-sha256",     "-out",      cert.string()};
        for (const auto& a : Sm2Id(sm2)) args.push_back(a);
        Result r = Openssl(args);
        EXPECT_EQ(r.exit, 0) << r.err;
        return cert;
    }

    corvane::testing::TempDir temp_{"corvane-cli"};
    fs::path dir_, store_;
};

}  // namespace
