// corvane-key: the library's key functions for a person or a script.
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "der_files.h"
#include "enrolment_check.h"
#include "keyinf_client.h"
#include "result_codes.h"

namespace corvane::tool {
namespace {

using nlohmann::json;

enum Exit : int {
    kExitOk = 0,
    kExitNo = 1,       // a negative answer: certificate absent, enrolment check failed
    kExitUsage = 2,    // bad usage
    kExitFailure = 3,  // the library or a file failed
};

constexpr char kExitText[] =
    "Exit status: 0 success; 1 a negative answer (check-cert: not present, verify-enrolment: a "
    "check failed); 2 bad usage; 3 a failure (the library's result code is printed).";

const std::map<std::string, uint32_t> kKeyTypes = {{"rsa1024", 1}, {"rsa2048", 2}, {"sm2", 4}};
const std::map<std::string, uint32_t> kHashTypes = {
    {"md5", 1}, {"sha1", 2}, {"sha384", 3}, {"sha512", 4}, {"sm3", 5}};

struct Options {
    bool json = false;
    std::string serial;
    std::string key;
    std::string hash;
    std::string requestFile;
    std::string envelopeFile;
    std::string caFile;
    std::string subject;
    std::string file;
};

// Where each command leaves what it found: one JSON object, or lines of text.
struct Output {
    bool json = false;
    nlohmann::json object = nlohmann::json::object();
    void Line(const std::string& text) const {
        if (!json) std::cout << text << '\n';
    }
};

std::string Or(const std::optional<std::string>& value, const char* fallback) {
    return value ? *value : fallback;
}

json OrNull(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

int Detect(Output& out) {
    LibrarySession session;
    std::optional<int32_t> usb = CountUsbKeys();
    std::vector<std::string> serials = SlotSerials();
    out.object["usb_devices"] = usb ? json(*usb) : json(nullptr);
    out.object["slots"] = json::array();
    out.Line("USB key devices: " + (usb ? std::to_string(*usb) : std::string("count failed")));
    out.Line("middleware slots: " + std::to_string(serials.size()));
    for (uint32_t i = 1; i <= serials.size(); ++i) {
        SlotDescription slot = DescribeSlot(i);
        bool registered = slot.cspCheck == 0;
        ResultInfo check = DescribeResult(slot.cspCheck);
        out.object["slots"].push_back({{"index", i},
                                       {"serial", OrNull(slot.serial)},
                                       {"type", OrNull(slot.type)},
                                       {"csp", OrNull(slot.cspName)},
                                       {"csp_registered", registered},
                                       {"csp_check", HexCode(slot.cspCheck)}});
        out.Line("  slot " + std::to_string(i) + ": serial " + Or(slot.serial, "(unreadable)") +
                 ", type " + Or(slot.type, "(unreadable)"));
        out.Line("          CSP " + Or(slot.cspName, "(no USB device for this index)") + ": " +
                 (registered ? std::string("registered")
                             : "not registered, " + HexCode(slot.cspCheck) + " " + check.name));
    }
    return kExitOk;
}

int List(Output& out) {
    LibrarySession session;
    std::vector<std::string> serials = SlotSerials();
    out.object["serials"] = serials;
    for (const std::string& s : serials) out.Line(s);
    return kExitOk;
}

// Runs the enrolment, with a spinner on a terminal: a real key takes many
// seconds to generate RSA-2048.
Enrolment EnrolShowingProgress(const std::string& serial, uint32_t keyType, uint32_t hashType) {
    if (!isatty(STDERR_FILENO)) return Enrol(serial, keyType, hashType);
    std::atomic<bool> done{false};
    std::optional<Enrolment> result;
    std::optional<LibraryError> error;
    std::thread worker([&] {
        try {
            result = Enrol(serial, keyType, hashType);
        } catch (const LibraryError& e) {
            error = e;
        }
        done = true;
    });
    const char spin[] = "|/-\\";
    auto start = std::chrono::steady_clock::now();
    for (unsigned tick = 0; !done; ++tick) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        std::fprintf(stderr, "\r%c the key is generating and signing on %s (%llds)",
                     spin[tick % 4], serial.c_str(), static_cast<long long>(seconds));
        std::fflush(stderr);
        std::this_thread::sleep_for(std::chrono::milliseconds(150));
    }
    worker.join();
    std::fprintf(stderr, "\r\033[K");
    std::fflush(stderr);
    if (error) throw *error;
    return std::move(*result);
}

int Enrol(const Options& o, Output& out) {
    LibrarySession session;
    Enrolment e = EnrolShowingProgress(o.serial, kKeyTypes.at(o.key), kHashTypes.at(o.hash));
    std::string requestPem = PemEncode(e.request, "CERTIFICATE REQUEST");
    std::string envelopePem = PemEncode(e.envelope, "PKCS7");
    out.object = {{"serial", o.serial}, {"key", o.key}, {"hash", o.hash}};
    if (!o.requestFile.empty()) {
        WriteTextFile(o.requestFile, requestPem);
        out.object["request_file"] = o.requestFile;
    } else if (out.json) {
        out.object["request"] = requestPem;
    } else {
        std::cout << requestPem;
    }
    if (!o.envelopeFile.empty()) {
        WriteTextFile(o.envelopeFile, envelopePem);
        out.object["envelope_file"] = o.envelopeFile;
    } else if (out.json) {
        out.object["envelope"] = envelopePem;
    } else {
        std::cout << envelopePem;
    }
    if (!o.requestFile.empty() && !o.envelopeFile.empty()) {
        out.Line("enrolled " + o.serial + " (" + o.key + ", " + o.hash + "): request " +
                 o.requestFile + ", envelope " + o.envelopeFile);
    } else if (!out.json) {
        std::cerr << "enrolled " << o.serial << " (" << o.key << ", " << o.hash << ")\n";
    }
    return kExitOk;
}

int WriteCert(const Options& o, Output& out) {
    Bytes der = DecodeDerObject(ReadFileBytes(o.file), {"CERTIFICATE", "X509 CERTIFICATE"}, o.file);
    LibrarySession session;
    WriteCertificate(o.serial, der);
    out.object = {{"serial", o.serial}, {"file", o.file}, {"written", true}};
    out.Line("written " + o.file + " to " + o.serial);
    return kExitOk;
}

int CheckCert(const Options& o, Output& out) {
    LibrarySession session;
    bool present = CertificatePresent(o.serial, o.subject);
    out.object = {{"serial", o.serial}, {"subject", o.subject}, {"present", present}};
    out.Line(std::string(present ? "present" : "not present") + ": " + o.subject + " on " +
             o.serial);
    return present ? kExitOk : kExitNo;
}

int CertInfo(const Options& o, Output& out) {
    Bytes der = DecodeDerObject(ReadFileBytes(o.file), {"CERTIFICATE", "X509 CERTIFICATE"}, o.file);
    CertificateAttributes a = ReadAttributes(der);
    out.object = {{"serial", a.serial},         {"subject", a.subject},
                  {"issuer", a.issuer},         {"not_before", a.notBefore},
                  {"not_after", a.notAfter},    {"days_left", a.daysLeft}};
    out.Line("serial      " + a.serial);
    out.Line("subject     " + a.subject);
    out.Line("issuer      " + a.issuer);
    out.Line("not before  " + a.notBefore);
    out.Line("not after   " + a.notAfter);
    out.Line("days left   " + std::to_string(a.daysLeft));
    return kExitOk;
}

int VerifyEnrolment(const Options& o, Output& out) {
    EnrolmentInput in;
    in.request = DecodeDerObject(ReadFileBytes(o.requestFile),
                                 {"CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST"}, o.requestFile);
    in.envelope = DecodeDerObject(ReadFileBytes(o.envelopeFile), {"PKCS7"}, o.envelopeFile);
    in.manufacturerCa = DecodeCertificates(ReadFileBytes(o.caFile), o.caFile);
    if (!o.serial.empty()) in.serial = o.serial;
    std::vector<CheckResult> checks = CheckEnrolment(in);

    std::vector<std::string> failed;
    out.object["checks"] = json::array();
    for (const CheckResult& c : checks) {
        if (!c.passed) failed.push_back(c.name);
        out.object["checks"].push_back(
            {{"name", c.name}, {"title", c.title}, {"passed", c.passed}, {"detail", c.detail}});
        out.Line(std::string(c.passed ? "  passed  " : "  FAILED  ") + c.title + ": " + c.detail);
    }
    out.object["passed"] = failed.empty();
    out.object["failed"] = failed;
    if (failed.empty()) {
        out.Line("enrolment verified: all " + std::to_string(checks.size()) + " checks passed");
    } else {
        std::string names;
        for (const std::string& n : failed) names += (names.empty() ? "" : ", ") + n;
        out.Line("enrolment NOT verified: " + std::to_string(failed.size()) + " of " +
                 std::to_string(checks.size()) + " checks failed (" + names + ")");
    }
    return failed.empty() ? kExitOk : kExitNo;
}

void ReportError(const Output& out, const std::string& command, const std::string& message,
                 const std::optional<uint32_t>& code) {
    json error = {{"command", command}, {"message", message}};
    std::string line = "corvane-key " + command + ": " + message;
    if (code) {
        ResultInfo info = DescribeResult(*code);
        error["code"] = HexCode(*code);
        error["name"] = info.name;
        error["explanation"] = info.explanation;
        line += " " + HexCode(*code) + " (" + info.name + "): " + info.explanation;
    }
    std::cerr << line << '\n';
    if (out.json) std::cout << json{{"error", error}}.dump(2) << '\n';
}

int Run(int argc, char** argv) {
    CLI::App app{"Find, enrol and inspect USB security keys through CorvaneKeyInfUser.",
                 "corvane-key"};
    app.require_subcommand(1, 1);
    app.footer(kExitText);
    Options o;
    auto common = [&](CLI::App* sub) {
        sub->add_flag("--json", o.json, "Print one JSON object on standard output");
        sub->footer(kExitText);
        return sub;
    };
    auto serialOption = [&](CLI::App* sub) {
        sub->add_option("--serial", o.serial, "Serial number of the key")->required();
    };

    auto* detect = common(app.add_subcommand(
        "detect", "Attached key devices, and each middleware slot's serial, type and CSP check"));
    auto* list = common(app.add_subcommand("list", "Serial numbers of the plugged keys"));

    auto* enrol = common(app.add_subcommand(
        "enrol", "Generate a key pair on the key and write its PKCS#10 request and the PKCS#7 "
                 "device-signature envelope as PEM"));
    serialOption(enrol);
    enrol->add_option("--key", o.key, "New key pair")
        ->required()
        ->check(CLI::IsMember({"rsa1024", "rsa2048", "sm2"}));
    enrol->add_option("--hash", o.hash, "Hash of the request signature (sm2 takes sm3 only)")
        ->required()
        ->check(CLI::IsMember({"md5", "sha1", "sha384", "sha512", "sm3"}));
    enrol->add_option("--request", o.requestFile, "Write the request here (default: stdout)");
    enrol->add_option("--envelope", o.envelopeFile, "Write the envelope here (default: stdout)");

    auto* writeCert = common(app.add_subcommand(
        "write-cert", "Write a certificate (PEM or DER) into the container whose key pair matches"));
    serialOption(writeCert);
    writeCert->add_option("file", o.file, "Certificate file")->required()->check(CLI::ExistingFile);

    auto* checkCert = common(app.add_subcommand(
        "check-cert", "Whether the key holds a certificate with this subject and its key pair "
                      "(exit 0 present, 1 not)"));
    serialOption(checkCert);
    checkCert->add_option("--subject", o.subject, "Subject text, as cert-info shows it")
        ->required();

    auto* certInfo = common(app.add_subcommand(
        "cert-info", "Serial, subject, issuer, validity and days left of a certificate"));
    certInfo->add_option("file", o.file, "Certificate: PEM, DER or one-line Base64")
        ->required()
        ->check(CLI::ExistingFile);

    auto* verify = common(app.add_subcommand(
        "verify-enrolment", "The bank's check of an enrolment: request self-signature, device "
                            "signature, signer certificate, chain to the manufacturer CA, device "
                            "certificate of the key's serial, a request key that is not the "
                            "device key"));
    verify->add_option("--request", o.requestFile, "PKCS#10 request (PEM, DER or Base64)")
        ->required()
        ->check(CLI::ExistingFile);
    verify->add_option("--envelope", o.envelopeFile, "PKCS#7 envelope (PEM, DER or Base64)")
        ->required()
        ->check(CLI::ExistingFile);
    verify->add_option("--ca", o.caFile, "Manufacturer CA certificate(s), PEM or DER")
        ->required()
        ->check(CLI::ExistingFile);
    verify->add_option("--serial", o.serial,
                       "The key's serial: the request subject must be CN=<serial> and the device "
                       "certificate's CN the serial (without it: the request's CN)");

    try {
        app.parse(argc, argv);
    } catch (const CLI::ParseError& e) {
        int rc = app.exit(e);
        return rc == 0 ? kExitOk : kExitUsage;
    }

    CLI::App* command = app.get_subcommands().front();
    Output out;
    out.json = o.json;
    int rc = kExitFailure;
    try {
        if (command == detect) rc = Detect(out);
        else if (command == list) rc = List(out);
        else if (command == enrol) rc = Enrol(o, out);
        else if (command == writeCert) rc = WriteCert(o, out);
        else if (command == checkCert) rc = CheckCert(o, out);
        else if (command == certInfo) rc = CertInfo(o, out);
        else if (command == verify) rc = VerifyEnrolment(o, out);
    } catch (const LibraryError& e) {
        ReportError(out, command->get_name(), e.during + " returned", e.code);
        return kExitFailure;
    } catch (const InputError& e) {
        ReportError(out, command->get_name(), e.message, std::nullopt);
        return kExitFailure;
    }
    if (out.json) std::cout << out.object.dump(2) << '\n';
    return rc;
}

}  // namespace
}  // namespace corvane::tool

int main(int argc, char** argv) {
    try {
        return corvane::tool::Run(argc, argv);
    } catch (const std::exception& e) {
        std::cerr << "corvane-key: " << e.what() << '\n';
        return corvane::tool::kExitFailure;
    }
}
