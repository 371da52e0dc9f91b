// corvane-key: the library's key functions for a person or a script.
#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>

#include "cert_times.h"
#include "cli.h"
#include "der_files.h"
#include "diagnose.h"
#include "enrolment_check.h"
#include "keyinf_client.h"
#include "out_file.h"
#include "platform/help.h"
#include "platform/installation.h"
#include "platform/system.h"
#include "result_codes.h"

namespace corvane::tool {
namespace {

using nlohmann::json;

constexpr char kProgram[] = "corvane-key";

constexpr const char* kFooter = os::kKeyFooter;

// The names here must match those the --key and --hash options accept in Run: Enrol looks them up
// with at(), which throws for a name the parser lets through but the map lacks.
const std::map<std::string, uint32_t> kKeyTypes = {{"rsa1024", 1}, {"rsa2048", 2}, {"sm2", 4}};
const std::map<std::string, uint32_t> kHashTypes = {
    {"md5", 1}, {"sha1", 2}, {"sha384", 3}, {"sha512", 4}, {"sm3", 5}};

// Bad usage found after the parse.
struct UsageError {
    // Run appends a pointer to the command's --help, so the text should read well without a
    // closing full stop.
    std::string message;
};

// One object serves all subcommands: enrol and verify-enrolment both fill requestFile, for
// instance. That works because exactly one subcommand runs. An empty string means the option was
// not given.
struct Options {
    bool json = false;
    std::string serial;
    std::string key;
    std::string hash;
    std::string requestFile;
    std::string envelopeFile;
    std::string caFile;
    std::string subject;
    std::string certFile;
    std::string file;
    std::string inform = "auto";
    // Compared in upper case; Run converts what the user typed right after the parse.
    std::string outform = "PEM";
};

// Where each command leaves what it found: one JSON object, or lines of text.
struct Output {
    bool json = false;
    // Commands fill this as they go, not at the end, so that a later failure can still report what
    // was found before it.
    nlohmann::json object = nlohmann::json::object();
    // Prints nothing in JSON mode, so commands call it without testing the mode. The flush makes
    // each line visible before the next, possibly slow or failing, library call.
    void Line(const std::string& text) const {
        if (!json) std::cout << DisplaySafe(text) << '\n' << std::flush;
    }
};

std::string Or(const std::optional<std::string>& value, const char* fallback) {
    return value ? *value : fallback;
}

// A missing value is null in JSON, where the text output shows a fallback phrase through Or; a
// script need not know those phrases.
json OrNull(const std::optional<std::string>& value) {
    return value ? json(*value) : json(nullptr);
}

InputForm InformOf(const Options& o) {
    InputForm form = InputForm::Auto;
    if (!ParseInputForm(o.inform, &form))
        throw UsageError{"--inform must be auto, PEM, DER or BASE64"};
    return form;
}

Bytes ReadCertificate(const std::string& path, InputForm form) {
    return DecodeDerObject(ReadFileBytes(path), {"CERTIFICATE", "X509 CERTIFICATE"}, path, form);
}

int Detect(Output& out) {
    // The bus first: it needs neither the runtime nor the middleware, and is
    // shown even when they fail.
    std::optional<int32_t> usb = CountUsbKeys();
    out.object["usb_devices"] = usb ? json(*usb) : json(nullptr);
    // Null until the slots have been read. If the session or SlotSerials throws, the reported
    // object keeps null, which differs from the empty array of a machine with no key plugged in.
    out.object["slots"] = nullptr;
    out.Line("USB key devices: " + (usb ? std::to_string(*usb) : std::string("count failed")));
    LibrarySession session;
    std::vector<std::string> serials = SlotSerials();
    out.object["slots"] = json::array();
    out.Line("middleware slots: " + std::to_string(serials.size()));
    // Filled at the first slot whose check returns 2 and then reused, so the registry is examined
    // at most once however many slots there are.
    std::optional<Finding> registry;
    // Slot indexes start at 1, so the serials are only counted here; each slot's own serial is
    // read again by DescribeSlot.
    for (uint32_t i = 1; i <= serials.size(); ++i) {
        SlotDescription slot = DescribeSlot(i);
        bool registered = slot.cspCheck == 0;
        ResultInfo check = DescribeResult(slot.cspCheck);
        json entry = {{"index", i},
                      {"serial", OrNull(slot.serial)},
                      {"type", OrNull(slot.type)},
                      {"csp", OrNull(slot.cspName)},
                      {"csp_registered", registered},
                      {"csp_check", HexCode(slot.cspCheck)}};
        std::string why;
        if (!registered) {
            if (slot.cspCheck == 2 && !registry) registry = CheckRegistry(FindLibrary());
            // registry is dereferenced only for code 2, and the line above has filled it by then.
            // An unusable registry gives the more precise reason; for another code, or a usable
            // registry, the general explanation of the code is used.
            why = slot.cspCheck == 2 && !registry->usable ? registry->problem : check.explanation;
            entry["csp_problem"] = why;
        }
        out.object["slots"].push_back(entry);
        out.Line("  slot " + std::to_string(i) + ": serial " + Or(slot.serial, "(unreadable)") +
                 ", type " + Or(slot.type, "(unreadable)"));
        // A missing provider name has its own wording, because GetKeyCSP counts USB devices and
        // not slots: a slot can exist without a device at the same index.
        out.Line("          CSP " + Or(slot.cspName, "(no USB device for this index)") + ": " +
                 (registered ? std::string("registered")
                             : "not registered, " + HexCode(slot.cspCheck) + " " + check.name +
                                   ": " + why));
    }
    // An unregistered provider is a finding and not a failure, so the exit code stays OK; info is
    // the command whose exit code judges usability.
    return kExitOk;
}

int List(Output& out) {
    LibrarySession session;
    std::vector<std::string> serials = SlotSerials();
    out.object["serials"] = serials;
    for (const std::string& s : serials) out.Line(s);
    // Having no key is still a success. The notice goes to standard error, so a script reading
    // standard output sees an empty list and no stray text.
    if (serials.empty()) {
        std::string where;
        // Looked up only for the notice: with a software key in use, the store path tells the user
        // where keys were looked for.
        Middleware middleware(FindLibrary());
        if (const SoftwareKey* key = middleware.softwareKey())
            where = " (software key store " + key->StorePath() + ")";
        std::cerr << kProgram << " list: no key is plugged in" << DisplaySafe(where) << '\n';
    }
    return kExitOk;
}

// Runs the enrolment, with a spinner on a terminal: a real key takes many
// seconds to generate RSA-2048.
Enrolment EnrolShowingProgress(const std::string& serial, uint32_t keyType, uint32_t hashType) {
    // Without a terminal there is nobody to watch a spinner, so the call runs directly on this
    // thread and its exceptions pass straight through.
    if (!os::StderrIsTerminal()) return Enrol(serial, keyType, hashType);
    // done is the only variable both threads touch while the worker runs. result and error are
    // plain objects, written by the worker before done is set and read here only after join.
    std::atomic<bool> done{false};
    std::optional<Enrolment> result;
    std::optional<LibraryError> error;
    std::thread worker([&] {
        try {
            result = Enrol(serial, keyType, hashType);
        } catch (const LibraryError& e) {
            // An exception cannot cross from one thread to another by itself, so the library's
            // error is stored and thrown again by the calling thread.
            error = e;
        }
        done = true;
    });
    const char spin[] = "|/-\\";
    auto start = std::chrono::steady_clock::now();
    size_t shown = 0;
    // Redraws about every 150 ms until the worker is done. tick % 4 walks through the four spinner
    // characters, so tick 5 shows '/' again; the terminating zero of spin is never reached.
    for (unsigned tick = 0; !done; ++tick) {
        auto seconds = std::chrono::duration_cast<std::chrono::seconds>(
                           std::chrono::steady_clock::now() - start)
                           .count();
        const std::string line = std::string(1, spin[tick % 4]) +
                                 " the key is generating and signing on " + DisplaySafe(serial) +
                                 " (" + std::to_string(seconds) + "s)";
        // The seconds only grow, so no line is shorter than the one it overwrites, and the last
        // length is enough to blank the line afterwards. It stays 0 if the worker finished before
        // the first pass.
        shown = line.size();
        std::cerr << '\r' << line << std::flush;
        os::Pause(std::chrono::milliseconds(150));
    }
    // Must come before error and result are read and before they go out of scope, since the worker
    // refers to them.
    worker.join();
    // Blanks over the line: a console need not know terminal escapes.
    std::cerr << '\r' << std::string(shown, ' ') << '\r' << std::flush;
    // Thrown only now, after the spinner line has been blanked, so the error message starts on a
    // clean line. Without an error the worker has filled result.
    if (error) throw *error;
    return std::move(*result);
}

// Pairs the library hands to the key although they cannot succeed: each
// failure would leave a container on the key for good.
void RefuseFailingPair(const std::string& key, const std::string& hash) {
    // Together the two tests leave nine pairs: rsa1024 and rsa2048 with each of md5, sha1, sha384
    // and sha512, and sm2 with sm3.
    if (key == "sm2" && hash != "sm3")
        throw UsageError{"an sm2 key is enrolled with --hash sm3 only; the key refuses " + hash};
    if (key != "sm2" && hash == "sm3")
        throw UsageError{
            "an RSA key cannot be enrolled with sm3: the request names RSA with SM3 while "
            "the key is handed SM2 with SM3, so the key's signature never matches; "
            "choose md5, sha1, sha384 or sha512"};
}

// The order matters because key generation is the step that cannot be taken back. Usage is checked
// first, then the output files are opened, and only then is a session started and the key asked.
// Writing and committing the files follow, and the report comes last.
int Enrol(const Options& o, Output& out) {
    RefuseFailingPair(o.key, o.hash);
    const bool der = o.outform == "DER";
    // requestTo and envelopeTo treat a missing option and "-" alike. The original options are
    // still consulted below where the two differ: with --json a missing option puts the object
    // into the JSON, while an explicit "-" is refused.
    const std::string requestTo = o.requestFile.empty() ? "-" : o.requestFile;
    const std::string envelopeTo = o.envelopeFile.empty() ? "-" : o.envelopeFile;
    if (requestTo != "-" && requestTo == envelopeTo)
        throw UsageError{"--request and --envelope name the same file " + requestTo};
    if (out.json && (o.requestFile == "-" || o.envelopeFile == "-"))
        throw UsageError{
            "with --json standard output holds the JSON object: give files, or leave "
            "--request and --envelope out to have both in the object"};
    // One DER object on standard output is fine, so giving a file for either of the two is enough.
    // Two PEM texts may share the stream because their labels tell them apart.
    if (der && !out.json && requestTo == "-" && envelopeTo == "-")
        throw UsageError{
            "--outform DER writes two objects that cannot be told apart on one stream: "
            "give --request or --envelope a file"};
    // DER is binary and the JSON object carries text, so here both objects need files, unlike the
    // case without --json.
    if (der && out.json && (o.requestFile.empty() || o.envelopeFile.empty()))
        throw UsageError{
            "--outform DER with --json needs --request and --envelope files (the JSON "
            "object holds PEM text)"};

    // Both files exist before the key generates anything: a path that cannot
    // be written must not cost a container.
    PendingFile requestFile, envelopeFile;
    std::string why;
    if (requestTo != "-" && !requestFile.Open(requestTo, &why)) throw InputError{why};
    if (envelopeTo != "-" && !envelopeFile.Open(envelopeTo, &why)) throw InputError{why};

    // Opened after the files, so a bad path is reported without starting the library at all.
    LibrarySession session;
    Enrolment e = EnrolShowingProgress(o.serial, kKeyTypes.at(o.key), kHashTypes.at(o.hash));
    const std::string requestPem = PemEncode(e.request, "CERTIFICATE REQUEST");
    const std::string envelopePem = PemEncode(e.envelope, "PKCS7");
    // Gives the content for files and plain standard output. The JSON object takes the PEM strings
    // directly, which agrees with --outform because DER with --json has already been required to
    // name two files.
    auto form = [&](const Bytes& bytes, const std::string& pem) {
        return der ? std::string(bytes.begin(), bytes.end()) : pem;
    };
    // All or nothing: both written, then both renamed into place; a failure
    // on the way leaves neither.
    if (requestTo != "-" && !requestFile.Write(form(e.request, requestPem), &why))
        throw InputError{why};
    if (envelopeTo != "-" && !envelopeFile.Write(form(e.envelope, envelopePem), &why))
        throw InputError{why};
    if (requestTo != "-" && !requestFile.Commit(&why)) throw InputError{why};
    if (envelopeTo != "-" && !envelopeFile.Commit(&why)) {
        os::RemoveFile(requestTo);
        throw InputError{why + " (" + requestTo + " removed with it)"};
    }

    // This assignment replaces the whole object, so the request and envelope fields have to be
    // added after it.
    out.object = {{"serial", o.serial}, {"key", o.key}, {"hash", o.hash}, {"outform", o.outform}};
    // Each object goes to exactly one place: its file, with only the path reported; the JSON
    // object, as PEM; or standard output, written raw without DisplaySafe so that DER bytes and
    // PEM line ends arrive unchanged.
    if (requestTo != "-")
        out.object["request_file"] = requestTo;
    else if (out.json)
        out.object["request"] = requestPem;
    else
        std::cout << form(e.request, requestPem);
    if (envelopeTo != "-")
        out.object["envelope_file"] = envelopeTo;
    else if (out.json)
        out.object["envelope"] = envelopePem;
    else
        std::cout << form(e.envelope, envelopePem);
    // Pushes the objects out before the closing message, which may go to standard error and could
    // otherwise appear ahead of them on a terminal.
    std::cout << std::flush;
    if (!out.json) {
        std::string line = "enrolled " + o.serial + " (" + o.key + ", " + o.hash + ")";
        // With both files the line ends ": request r.pem, envelope e.pem"; with only an envelope
        // file the colon moves there, ": envelope e.pem"; with neither it ends after the key and
        // hash.
        if (requestTo != "-") line += ": request " + requestTo;
        if (envelopeTo != "-")
            line += std::string(requestTo != "-" ? "," : ":") + " envelope " + envelopeTo;
        // The message goes where the objects do not.
        (requestTo != "-" && envelopeTo != "-" ? std::cout : std::cerr)
            << DisplaySafe(line) << '\n';
    }
    return kExitOk;
}

// The certificate is read and decoded before the session opens, so a bad file is reported without
// the key being touched.
int WriteCert(const Options& o, Output& out) {
    Bytes der = ReadCertificate(o.file, InformOf(o));
    LibrarySession session;
    WriteCertificate(o.serial, der);
    out.object = {{"serial", o.serial}, {"file", o.file}, {"written", true}};
    out.Line("written " + o.file + " to " + o.serial);
    return kExitOk;
}

// Why the answer "not present" would be wrong: the key cannot be asked, or
// there is no such key. Empty when the key was asked and answered.
std::optional<std::string> CannotAsk(const std::string& serial) {
    std::vector<std::string> serials = SlotSerials();  // throws LibraryError: cannot ask
    // The serial has to match a slot's serial exactly, including case.
    const bool plugged = std::find(serials.begin(), serials.end(), serial) != serials.end();
    // Only a software key's Check can fill this. For a hardware key it stays empty, and being
    // plugged in is then enough to count as having answered.
    std::string why;
    Middleware middleware(FindLibrary());
    // The return value is dropped because the text decides: a non-empty why means a problem. It is
    // added to the "no such key" message or, for a plugged key, becomes the message itself.
    if (const SoftwareKey* key = middleware.softwareKey()) (void)key->Check(serial, &why);
    if (!plugged)
        return "no such key: no plugged key has the serial " + serial +
               (why.empty() ? "" : "; " + why);
    if (!why.empty()) return "cannot ask the key: " + why;
    return std::nullopt;
}

// Has three outcomes: present, not present, and an InputError when the question could not be put
// to the key. A script can therefore rely on "not present" being a real answer.
int CheckCert(const Options& o, Output& out) {
    // The two sides are equal when both options are given and when neither is, so this one test
    // refuses both cases. An empty --subject counts as not given.
    if (o.subject.empty() == o.certFile.empty())
        throw UsageError{"give one of --subject and --cert"};
    std::string subject = o.subject;
    // The subject is taken through the same ReadAttributes that cert-info prints from, so --cert
    // compares the same text a user would copy into --subject. It runs before the session, which
    // it does not use.
    if (!o.certFile.empty())
        subject = ReadAttributes(ReadCertificate(o.certFile, InformOf(o))).subject;
    // Has to stay open past the presence test, because CannotAsk reads the slot serials through
    // the same session.
    LibrarySession session;
    const bool present = CertificatePresent(o.serial, subject);
    // TzCheckCert answers 0 for every failure too: tell those from absence.
    if (!present) {
        if (std::optional<std::string> why = CannotAsk(o.serial)) throw InputError{*why};
    }
    out.object = {{"serial", o.serial}, {"subject", subject}, {"present", present}};
    if (!o.certFile.empty()) out.object["cert_file"] = o.certFile;
    out.Line(std::string(present ? "present" : "not present") + ": " + subject + " on " + o.serial);
    // A hint for subjects in another notation, such as "/C=CN/O=X" or "C=CN, O=X", which would be
    // compared as typed. It goes to standard error and does not change the answer or the exit
    // code.
    if (!present && !out.json && !subject.empty() &&
        (subject.front() == '/' || subject.find(", ") != std::string::npos))
        std::cerr << kProgram
                  << " check-cert: the subject is compared as cert-info shows it "
                     "(C=CN,O=...,CN=..., no spaces)\n";
    return present ? kExitOk : kExitNo;
}

// Needs neither a key nor a session. The library supplies the fields and the local times; ZoneOf
// works from the certificate's DER to add the zone and the UTC time, with false selecting the
// not-before date and true the not-after date.
int CertInfo(const Options& o, Output& out) {
    Bytes der = ReadCertificate(o.file, InformOf(o));
    CertificateAttributes a = ReadAttributes(der);
    out.object = {{"serial", a.serial},      {"subject", a.subject},
                  {"issuer", a.issuer},      {"not_before", a.notBefore},
                  {"not_after", a.notAfter}, {"days_left", a.daysLeft}};
    const std::optional<ZonedTime> before = ZoneOf(der, false, a.notBefore);
    const std::optional<ZonedTime> after = ZoneOf(der, true, a.notAfter);
    // Does two jobs: it adds the _utc and _zone fields to the JSON object and returns the text for
    // the plain output. It must therefore run in both modes, before the lines are printed.
    auto zoned = [&](const char* name, const std::string& local,
                     const std::optional<ZonedTime>& z) {
        const std::string field = name;
        out.object[field + "_utc"] = z ? json(z->utc) : json(nullptr);
        // With zone "CST" and offset "+08:00" this gives "CST, UTC+08:00"; without a zone name
        // just "UTC+08:00".
        out.object[field + "_zone"] =
            z ? json((z->zone.empty() ? "" : z->zone + ", ") + "UTC" + z->offset) : json(nullptr);
        // With no zone result the library's time is shown alone and marked as local, and both
        // added JSON fields are null.
        if (!z) return local + " (local time)";
        // Turns "2030-01-02T03:04:05Z" into "2030-01-02 03:04:05 " and then appends "UTC". This
        // relies on utc being non-empty and ending in a single marker character, which is
        // overwritten by the space.
        std::string utc = z->utc;
        std::replace(utc.begin(), utc.end(), 'T', ' ');
        utc.back() = ' ';
        return local + " " + (z->zone.empty() ? "" : z->zone + " ") + "(UTC" + z->offset + "); " +
               utc + "UTC";
    };
    const std::string beforeText = zoned("not_before", a.notBefore, before);
    const std::string afterText = zoned("not_after", a.notAfter, after);
    out.Line("serial      " + a.serial);
    out.Line("subject     " + a.subject);
    out.Line("issuer      " + a.issuer);
    out.Line("not before  " + beforeText);
    out.Line("not after   " + afterText);
    out.Line("days left   " + std::to_string(a.daysLeft));
    return kExitOk;
}

// Works on files alone: no LibrarySession is opened and no key needs to be plugged in. It decodes
// the inputs, lets CheckEnrolment judge them and turns the results into output and an exit code.
int VerifyEnrolment(const Options& o, Output& out) {
    const InputForm form = InformOf(o);
    // Standard input can be read to its end only once, so a second "-" would find nothing left.
    // Each comparison counts as 0 or 1, and a sum above 1 is refused.
    if (int(o.requestFile == "-") + int(o.envelopeFile == "-") + int(o.caFile == "-") > 1)
        throw UsageError{"only one of --request, --envelope and --ca can be - (standard input)"};
    EnrolmentInput in;
    in.request =
        DecodeDerObject(ReadFileBytes(o.requestFile),
                        {"CERTIFICATE REQUEST", "NEW CERTIFICATE REQUEST"}, o.requestFile, form);
    in.envelope = DecodeDerObject(ReadFileBytes(o.envelopeFile), {"PKCS7"}, o.envelopeFile, form);
    // The CA file is told from its content: often a PEM bundle beside DER objects.
    in.manufacturerCa = DecodeCertificates(ReadFileBytes(o.caFile), o.caFile);
    // Left unset rather than set to an empty string: an absent serial makes the check compare the
    // device certificate with the request's own CN, while a present one must match.
    if (!o.serial.empty()) in.serial = o.serial;
    std::vector<CheckResult> checks = CheckEnrolment(in);

    // Collects the names of failed checks in check order. The overall verdict, the JSON "failed"
    // list and the closing line are all drawn from it, so they cannot disagree.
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
    // A failed check is an answer and not an error of the program, so it returns kExitNo;
    // unreadable input leaves earlier as an exception.
    return failed.empty() ? kExitOk : kExitNo;
}

// An empty path or problem becomes null, so a script can test for absence. The detail text is not
// included; callers add what they need as fields of their own.
json FindingJson(const Finding& f) {
    return {{"path", f.path.empty() ? json(nullptr) : json(f.path)},
            {"from", f.from},
            {"usable", f.usable},
            {"problem", f.problem.empty() ? json(nullptr) : json(f.problem)}};
}

// What the library uses and whether each piece is usable: the first thing to
// ask when something does not work.
int Info(Output& out) {
    // Looked up once and passed to the settings, middleware and registry checks, so all of them
    // describe the same loaded library.
    const LibraryFile library = FindLibrary();
    Finding lib;
    lib.path = library.file;
    lib.from = "the loader";
    lib.usable = !library.file.empty();
    if (!lib.usable)
        lib.problem = std::string(os::kLibraryName) + " is not among the loaded objects";
    const Finding settings = CheckSettings(library);
    // Stays in scope to the end of the function because module and the software key used for the
    // store line are obtained from it.
    Middleware middleware(library);
    const Finding& module = middleware.finding();
    const Finding registry = CheckRegistry(library);
    Finding hid = CheckHidList();
    int32_t devices = -1;  // not counted
    // Devices are counted only when the HID list is usable. The value -1 covers both "not counted"
    // and "count failed", and either becomes null in the JSON object.
    if (hid.usable) {
        devices = CountUsbKeys().value_or(-1);
        hid.detail = devices >= 0
                         ? std::to_string(devices) + " key device" + (devices == 1 ? "" : "s")
                         : std::string("the library could not count them");
    }

    json libJson = FindingJson(lib);
    libJson["file_version"] = library.fileVersion;
    out.object = {{"library", libJson},
                  {"settings", FindingJson(settings)},
                  {"middleware", FindingJson(module)},
                  {"registry", FindingJson(registry)},
                  {"hid", FindingJson(hid)},
                  {"store", nullptr}};
    out.object["middleware"]["software_key"] = middleware.softwareKey() != nullptr;
    out.object["hid"]["key_devices"] = devices >= 0 ? json(devices) : json(nullptr);
    // One unusable piece is enough to make the whole answer negative. The store joins in further
    // down, and only when a software key is in use.
    bool usable = lib.usable && settings.usable && module.usable && registry.usable && hid.usable;

    // Prints one row: the path or "(none)", where it came from unless that is the default or the
    // loader, and then either the extra detail or the problem. A row can read "settings:    /x/y:
    // usable".
    auto line = [&](const char* what, const Finding& f, const std::string& extra) {
        std::string text = std::string(what) + (f.path.empty() ? std::string("(none)") : f.path);
        if (f.from != "default" && f.from != "the loader") text += " (from " + f.from + ")";
        text += f.usable ? ": usable" + (extra.empty() ? "" : ", " + extra)
                         : ": NOT usable: " + f.problem;
        out.Line(text);
    };
    line("library:     ", lib, "file version " + library.fileVersion);
    line("settings:    ", settings, settings.detail);
    line("middleware:  ", module, module.detail);
    line("registry:    ", registry, registry.detail);
    line("HID devices: ", hid, hid.detail);
    // The store exists only with a software key; otherwise its JSON field stays null and no row is
    // printed.
    if (const SoftwareKey* key = middleware.softwareKey()) {
        Finding store;
        store.path = key->StorePath();
        // Names the environment variable when it is set, so that a user who sees an unexpected
        // path knows which setting to look at.
        store.from = os::Environment("CORVANE_SOFTKEY_DIR") ? "CORVANE_SOFTKEY_DIR" : "default";
        std::string why;
        store.usable = key->Check("", &why) == 0;
        store.problem = why;
        out.object["store"] = FindingJson(store);
        line("store:       ", store, "");
        usable = usable && store.usable;
    }
    out.object["usable"] = usable;
    return usable ? kExitOk : kExitNo;
}

// Handed to ParseCommandLine as a function, not as ready text, so the library is looked up only if
// the line is wanted.
std::string LoadedLibraryLine() {
    const LibraryFile library = FindLibrary();
    if (library.file.empty()) return "library in use: none found\n";
    return "library in use: " + library.file + " (file version " + library.fileVersion + ")\n";
}

// Declares the command line, runs the one chosen command and turns its result or exception into
// output and an exit code. Commands throw and do not print their own failures, so the mapping of
// errors to messages lives in one place below.
int Run(int argc, char** argv) {
    CLI::App app{"Find, enrol and inspect USB security keys through CorvaneKeyInfUser.", kProgram};
    // Exactly one subcommand is required, which is what lets the code after the parse take the
    // first entry without checking for an empty list.
    app.require_subcommand(1, 1);
    // Options begin with - on every system: /path is a path, never an option.
    app.allow_windows_style_options(false);
    app.footer(kFooter);
    Options o;
    // Only gives the flag a target and a place in the help text; nothing below reads it.
    bool version = false;  // taken before the parse
    app.add_flag("--version", version,
                 "Print the version of the program and of the library in use, and exit");
    // Every subcommand passes through here, so --json is accepted after any command name and sets
    // the same field.
    auto common = [&](CLI::App* sub) {
        sub->add_flag("--json", o.json, "Print one JSON object on standard output (errors too)");
        sub->footer(kFooter);
        return sub;
    };
    auto serialOption = [&](CLI::App* sub) {
        sub->add_option("--serial", o.serial, "Serial number of the key (required)")
            ->required()
            ->type_name("SERIAL");
    };
    // Shared by the commands that read a certificate. verify-enrolment declares its own --inform,
    // because its help has to say that the CA file is not affected.
    auto informOption = [&](CLI::App* sub) {
        sub->add_option("--inform", o.inform,
                        "Form of the input files: auto (PEM, DER or Base64, told from the "
                        "content), PEM, DER or BASE64 (default: auto)")
            ->type_name("FORM")
            ->check(CLI::IsMember({"auto", "PEM", "DER", "BASE64"}, CLI::ignore_case));
    };

    auto* detect = common(app.add_subcommand(
        "detect", "Attached key devices, and each middleware slot's serial, type and CSP check"));
    auto* list = common(app.add_subcommand("list", "Serial numbers of the plugged keys"));
    auto* info = common(app.add_subcommand(
        "info",
        "Which library, settings file, middleware module, registry tree, HID device list "
        "and store are in use, and whether each is usable (exit 1 when one is not)"));

    auto* enrol = common(app.add_subcommand(
        "enrol",
        "Generate a key pair on the key and write its PKCS#10 request and the PKCS#7 "
        "device-signature envelope"));
    serialOption(enrol);
    enrol->add_option("--key", o.key, "New key pair (required)")
        ->required()
        ->type_name("KEY")
        ->check(CLI::IsMember({"rsa1024", "rsa2048", "sm2"}));
    // The parser only checks that the hash name is known. Whether it suits the chosen key type is
    // decided after the parse by RefuseFailingPair.
    enrol
        ->add_option("--hash", o.hash,
                     "Hash of the request signature (required): rsa1024 and rsa2048 take md5, "
                     "sha1, sha384 or sha512; sm2 takes sm3")
        ->required()
        ->type_name("HASH")
        ->check(CLI::IsMember({"md5", "sha1", "sha384", "sha512", "sm3"}));
    // No default is stored for --request or --envelope: Enrol needs to see whether the option was
    // left out or given as "-".
    enrol
        ->add_option("--request", o.requestFile,
                     "Write the request to FILE (default, or -: standard output)")
        ->type_name("FILE");
    enrol
        ->add_option("--envelope", o.envelopeFile,
                     "Write the envelope to FILE (default, or -: standard output)")
        ->type_name("FILE");
    enrol
        ->add_option("--outform", o.outform,
                     "Form of the request and the envelope: PEM or DER (default: PEM)")
        ->type_name("FORM")
        ->check(CLI::IsMember({"PEM", "DER"}, CLI::ignore_case));

    auto* writeCert = common(app.add_subcommand(
        "write-cert", "Write a certificate into the container whose key pair matches"));
    serialOption(writeCert);
    informOption(writeCert);
    writeCert->add_option("file", o.file, "Certificate file, - for standard input (required)")
        ->required()
        ->type_name("FILE");

    auto* checkCert = common(app.add_subcommand(
        "check-cert",
        "Whether the key holds a certificate with this subject and its key pair "
        "(exit 0 present, 1 not present, 3 no such key or the key cannot be asked)"));
    serialOption(checkCert);
    // Neither --subject nor --cert is marked required, since either will do; CheckCert enforces
    // that exactly one is given.
    checkCert
        ->add_option("--subject", o.subject,
                     "Subject text as cert-info shows it, C=CN,O=...,CN=... (this or --cert)")
        ->type_name("TEXT");
    checkCert
        ->add_option(
            "--cert", o.certFile,
            "Take the subject from this certificate file, - for standard input (this or --subject)")
        ->type_name("FILE");
    informOption(checkCert);

    auto* certInfo = common(app.add_subcommand(
        "cert-info",
        "Serial, subject, issuer, validity (local time with its zone, and UTC) and "
        "days left of a certificate"));
    informOption(certInfo);
    certInfo->add_option("file", o.file, "Certificate file, - for standard input (required)")
        ->required()
        ->type_name("FILE");

    auto* verify = common(
        app.add_subcommand("verify-enrolment",
                           "The bank's check of an enrolment: request self-signature, device "
                           "signature, signer certificate, chain to the manufacturer CA, device "
                           "certificate of the key's serial, a request key that is not the "
                           "device key"));
    verify
        ->add_option("--request", o.requestFile,
                     "PKCS#10 request file, - for standard input (required)")
        ->required()
        ->type_name("FILE");
    verify
        ->add_option("--envelope", o.envelopeFile,
                     "PKCS#7 envelope file, - for standard input (required)")
        ->required()
        ->type_name("FILE");
    verify
        ->add_option(
            "--ca", o.caFile,
            "Manufacturer CA certificate(s), one or a PEM bundle, - for standard input (required)")
        ->required()
        ->type_name("FILE");
    // Declared separately from serialOption because the serial is optional here and has a
    // different meaning: something to compare with, not a key to address.
    verify
        ->add_option("--serial", o.serial,
                     "The key's serial: the request subject must be CN=<serial> and the device "
                     "certificate's CN the serial (default: the request's CN)")
        ->type_name("SERIAL");
    verify
        ->add_option("--inform", o.inform,
                     "Form of the request and envelope files: auto (PEM, DER or Base64, told from "
                     "the content), PEM, DER or BASE64 (default: auto; the CA file is always told "
                     "from its content)")
        ->type_name("FORM")
        ->check(CLI::IsMember({"auto", "PEM", "DER", "BASE64"}, CLI::ignore_case));

    // A returned value means the run ends here with that exit code; otherwise the options are
    // filled in and a command can start.
    if (std::optional<int> stop = ParseCommandLine(app, argc, argv, kProgram, LoadedLibraryLine))
        return *stop;
    // The option's check ignores case while Enrol compares with "DER" exactly. Without this step
    // "der" would be accepted and then written as PEM.
    for (char& c : o.outform) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    CLI::App* command = app.get_subcommands().front();
    // Declared outside the try block so that whatever a command had stored before it threw is
    // still available to the error report.
    Output out;
    out.json = o.json;
    ErrorReport error;
    error.command = command->get_name();
    int rc = kExitFailure;
    try {
        // Compares the pointers returned by add_subcommand, so renaming a command needs no change
        // here. A new command needs its own branch, or rc stays at kExitFailure.
        if (command == detect)
            rc = Detect(out);
        else if (command == list)
            rc = List(out);
        else if (command == info)
            rc = Info(out);
        else if (command == enrol)
            rc = Enrol(o, out);
        else if (command == writeCert)
            rc = WriteCert(o, out);
        else if (command == checkCert)
            rc = CheckCert(o, out);
        else if (command == certInfo)
            rc = CertInfo(o, out);
        else if (command == verify)
            rc = VerifyEnrolment(o, out);
        // The object is printed once, after the command has returned, so standard output never
        // holds half a JSON text. If the command throws, ReportError receives the object instead.
        if (out.json) std::cout << out.object.dump(2) << '\n';
        return rc;
    } catch (const LibraryError& e) {
        // By the time this handler runs, unwinding has already closed the command's session. The
        // library and middleware are looked up afresh, because the explanation of a code can
        // depend on a software key being in use.
        const LibraryFile library = FindLibrary();
        Middleware middleware(library);
        const ResultInfo info = DescribeResult(e.code, middleware.softwareKey());
        error.message = e.during + " returned";
        error.returned = true;
        error.code = e.code;
        error.name = info.name;
        error.explanation = info.explanation;
        // The serial is passed along with the code and the export's name; it is empty for commands
        // that take none.
        error.cause = CauseOf(e.code, e.during, o.serial);
    } catch (const InputError& e) {
        error.message = e.message;
    } catch (const UsageError& e) {
        // Produces, for example, "give one of --subject and --cert (run corvane-key check-cert
        // --help)".
        error.message =
            e.message + " (run " + std::string(kProgram) + " " + error.command + " --help)";
        error.usage = true;
    }
    // A command that found something before it failed keeps it in the object.
    ReportError(kProgram, error, out.json, out.object.empty() ? nullptr : &out.object);
    // The exit code is derived from the filled report, so the fields set in the handlers above,
    // such as returned, code and usage, must be in place before this point.
    return ExitOf(error);
}

}  // namespace
}  // namespace corvane::tool

// Takes the arguments from ProgramStart rather than using its own, and keeps that object alive
// until Run has returned. Standard exceptions that Run does not handle end here as a plain message
// and kExitFailure; the tool's own error types are dealt with inside Run.
int main(int argc, char** argv) {
    try {
        corvane::tool::os::ProgramStart start(argc, argv);
        return corvane::tool::Run(start.argc(), start.argv());
    } catch (const std::exception& e) {
        std::cerr << "corvane-key: " << e.what() << '\n';
        return corvane::tool::kExitFailure;
    }
}
