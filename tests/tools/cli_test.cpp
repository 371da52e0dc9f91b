// corvane-key and corvane-softkey run as a user runs them, on a temporary
// store: enrolment, the bank's check, certificates written back, usage.
#include "cli_fixture.h"

namespace {

// Drives corvane-key and corvane-softkey end to end through the CliTest helpers: keys are
// provisioned into a temporary store, requests and envelopes are made, and each program's exit
// code and output are compared with what is expected. One parameterised test follows a certificate
// from enrolment to the key and back; the others vary the inputs of a single step. A key must be
// provisioned before it is enrolled, and files pass between steps through dir_, named by tag, so a
// reused tag overwrites earlier files. Exit codes carry meaning throughout: 0 success, 1 a
// negative answer, 2 bad usage, 3 a library failure.
struct CycleCase {
    const char* name;
    const char* deviceKey;
    const char* key;
    const char* hash;
    bool derToKey;  // write-cert from DER rather than PEM
};

// GoogleTest finds this by argument-dependent lookup when it prints a parameter. Without it a
// failure would show the raw bytes of the struct, mostly pointer values.
void PrintTo(const CycleCase& c, std::ostream* os) { *os << c.name; }

class EnrolmentCycle : public CliTest, public ::testing::WithParamInterface<CycleCase> {};

// The whole cycle of the demo on one key: provision, detect, list, enrol,
// the bank's check, a certificate issued and written back, checked, shown.
TEST_P(EnrolmentCycle, EnrolVerifyWriteCheckShow) {
    const CycleCase& c = GetParam();
    // The case name becomes part of the serial, so RSA gives CVK-RSA. The prefix checks further
    // down rely on serials of this shape.
    const std::string serial = std::string("CVK-") + c.name;
    Provision(serial, c.deviceKey);
    // A second key gives detect and list more than one entry to report, and gives the last
    // check-cert a key that must not hold the certificate.
    Provision("CVK-OTHER", "rsa1024");

    Result detect = Key({"detect", "--json"});
    ASSERT_EQ(detect.exit, 0) << detect.err;
    json d = detect.Json();
    EXPECT_EQ(d["usb_devices"], kKeyDevicesShown);
    ASSERT_EQ(d["slots"].size(), 2u);
    std::set<std::string> slotSerials;
    for (const auto& s : d["slots"]) {
        slotSerials.insert(s["serial"].get<std::string>());
        EXPECT_TRUE(s["csp_registered"].get<bool>()) << s.dump();
        // The expected type is the first six characters of the serial: CVK-RSA gives CVK-RS and
        // CVK-OTHER gives CVK-OT.
        EXPECT_EQ(s["type"].get<std::string>(), s["serial"].get<std::string>().substr(0, 6));
    }
    // Comparing sets leaves the slot order open. With the size already asserted as 2, the same
    // slot reported twice would leave one element here and fail.
    EXPECT_EQ(slotSerials, (std::set<std::string>{serial, "CVK-OTHER"}));

    Result list = Key({"list", "--json"});
    ASSERT_EQ(list.exit, 0) << list.err;
    auto serials = list.Json()["serials"].get<std::vector<std::string>>();
    EXPECT_EQ(std::set<std::string>(serials.begin(), serials.end()), slotSerials);

    Files f = Enrol(serial, c.key, c.hash, c.name);
    EXPECT_NE(ReadAll(f.request).find("-----BEGIN CERTIFICATE REQUEST-----"), std::string::npos);
    EXPECT_NE(ReadAll(f.envelope).find("-----BEGIN PKCS7-----"), std::string::npos);
    int exit = -1;
    // FailedChecks writes the exit code through the pointer before it returns, so it is asserted
    // in a separate statement. It also requires the full list of check names, so an empty set
    // means that every check ran and passed.
    EXPECT_EQ(FailedChecks(f, ManufacturerCa(), serial, &exit), std::set<std::string>{});
    EXPECT_EQ(exit, 0);
    // OpenSSL agrees that the request is well formed and self-signed.
    const bool sm2 = std::string(c.key) == "sm2";
    std::vector<std::string> verifyArgs = {"req", "-in", f.request.string(), "-verify", "-noout"};
    // Only SM2 needs the extra option; for the RSA cases Sm2Id returns nothing and the command
    // stays as it is.
    for (const auto& a : Sm2Id(sm2)) verifyArgs.push_back(a);
    EXPECT_EQ(RequestSelfSignatureFault(verifyArgs), "");

    const fs::path cert = Issue(f.request, c.name, "0x9A0102", sm2);
    Result info = Key({"cert-info", cert.string(), "--json"});
    ASSERT_EQ(info.exit, 0) << info.err;
    json i = info.Json();
    // The serial was given as 0x9A0102. Its first byte has the top bit set, so DER puts a zero
    // byte in front to keep the integer positive, and four bytes are shown: 00 9A 01 02.
    EXPECT_EQ(i["serial"], "009A0102");
    EXPECT_EQ(i["subject"], "CN=" + serial);
    EXPECT_EQ(i["issuer"], "C=CN,O=Demo Bank,CN=Demo Bank CA");
    // Issue asks for 30 days, and some seconds may pass before this read. A count that dropped the
    // part-day would then give 29, so the tool has to report the started day as a whole one.
    EXPECT_EQ(i["days_left"], 30);
    // Fifteen characters fit a time written YYYYMMDDHHMMSSZ, with a four-digit year; the two-digit
    // form would have thirteen.
    EXPECT_EQ(i["not_after"].get<std::string>().size(), 15u);
    // The same certificate as DER and as one-line Base64 reads the same.
    const fs::path der = dir_ / "cert.der", b64 = dir_ / "cert.b64";
    Openssl({"x509", "-in", cert.string(), "-outform", "DER", "-out", der.string()});
    // The Base64 is made from the DER file, so the DER must be written first. All three forms then
    // hold the same certificate bytes.
    WriteAll(b64, Openssl({"base64", "-A", "-in", der.string()}).out);
    for (const fs::path& form : {der, b64}) {
        SCOPED_TRACE(form.string());
        Result other = Key({"cert-info", form.string(), "--json"});
        EXPECT_EQ(other.exit, 0) << other.err;
        // The whole object is compared, so a field that depended on the input form would fail
        // here.
        EXPECT_EQ(other.Json(), i);
    }

    // Before it is written the key does not hold it; after, it does.
    EXPECT_EQ(Key({"check-cert", "--serial", serial, "--subject", "CN=" + serial}).exit, 1);
    // The request came from Enrol on this key, so the key holds the matching key pair. A
    // certificate for a foreign key pair is refused with TZ_NOT_FOUND, as
    // LibraryErrorsShowTheResultCode shows.
    Result write = Key({"write-cert", "--serial", serial, (c.derToKey ? der : cert).string()});
    ASSERT_EQ(write.exit, 0) << write.err;
    Result check = Key({"check-cert", "--serial", serial, "--subject", "CN=" + serial, "--json"});
    EXPECT_EQ(check.exit, 0) << check.err;
    EXPECT_EQ(check.Json()["present"], true);
    // A subject that is only a prefix must not match: for CVK-RSA this asks for CN=CVK-R, and the
    // answer has to be "not present".
    EXPECT_EQ(
        Key({"check-cert", "--serial", serial, "--subject", "CN=" + serial.substr(0, 5)}).exit, 1);
    // The search covers the named key alone, so a certificate held by the other key in the same
    // store does not count.
    EXPECT_EQ(Key({"check-cert", "--serial", "CVK-OTHER", "--subject", "CN=" + serial}).exit, 1);
}

// The name also becomes the test's suffix, so it has to be unique and made of characters
// GoogleTest accepts there. The three rows pair each key type with a different hash and cover both
// PEM and DER for write-cert.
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
        // Flipping one bit of the final byte keeps every DER length intact, so the request still
        // parses with the same subject and public key. Its own signature no longer holds, and
        // neither does the envelope's, which was made over the unaltered bytes.
        bytes.back() = static_cast<char>(bytes.back() ^ 0x01);
        Files g{dir_ / (tag + ".req.der"), f.envelope};
        WriteAll(g.request, bytes);
        return g;
    };
    // Altering and then restoring leaves a plain DER copy of the genuine request, used below where
    // an envelope is expected. The separate tag keeps it from being overwritten by the a-altered
    // case.
    const fs::path requestDer = alter(a, "a-der").request;
    {
        std::string bytes = ReadAll(requestDer);
        bytes.back() = static_cast<char>(bytes.back() ^ 0x01);  // undo the change
        WriteAll(requestDer, bytes);
    }
    // A CA with the manufacturer's name but another key.
    const fs::path fakeCa = dir_ / "fake-ca.pem";
    {
        Result subject =
            Openssl({"x509", "-in", ca.string(), "-noout", "-subject", "-nameopt", "compat"});
        // Cuts at the first equals sign only, because the name contains more of them:
        // "subject=/O=X/CN=Y" becomes "/O=X/CN=Y", the form that -subj takes.
        std::string name = subject.out.substr(subject.out.find('=') + 1);
        // The trailing newline would otherwise become part of the last name component, and the two
        // CA names would differ.
        name.erase(name.find_last_not_of("\n ") + 1);
        Result r = Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            (dir_ / "fake.key").string(), "-out", fakeCa.string(), "-subj", name});
        ASSERT_EQ(r.exit, 0) << r.err;
    }

    // Requests made outside the key, paired with a genuine envelope.
    auto outside = [&](const std::string& subject, const std::string& tag) {
        // The envelope belongs to CVK-A's own request, so it never covers the one made here and
        // device-signature fails in each such case. The subject then decides whether
        // request-subject fails as well.
        Files g{dir_ / (tag + ".req.pem"), a.envelope};
        Result r = Openssl({"req", "-new", "-newkey", "rsa:2048", "-nodes", "-keyout",
                            (dir_ / (tag + ".key")).string(), "-subj", subject, "-sha1", "-out",
                            g.request.string()});
        EXPECT_EQ(r.exit, 0) << r.err;
        return g;
    };
    const fs::path bundle = dir_ / "bundle.pem";
    // The same-named wrong CA comes first, so verification succeeds only if it goes on to the
    // second certificate when the first does not fit.
    WriteAll(bundle, ReadAll(fakeCa) + ReadAll(ca));

    struct Case {
        const char* name;
        Files files;
        fs::path ca;
        std::string serial;
        std::set<std::string> failed;
    };
    // Each row lists the exact set of failures, so an extra failure is as wrong as a missing one.
    // With CVK-B's envelope the signature covers another request and the certificate names CVK-B,
    // giving device-signature and device-serial, while signer-certificate and the chain still
    // pass. A request in place of the envelope fails every check that needs an envelope, but
    // request-signature and request-subject still pass.
    const std::vector<Case> cases = {
        {"genuine RSA", a, ca, "CVK-A", {}},
        {"genuine SM2", s, ca, "CVK-S", {}},
        {"RSA request altered",
         alter(a, "a-altered"),
         ca,
         "CVK-A",
         {"request-signature", "device-signature"}},
        {"SM2 request altered",
         alter(s, "s-altered"),
         ca,
         "CVK-S",
         {"request-signature", "device-signature"}},
        {"envelope of another key",
         {a.request, b.envelope},
         ca,
         "CVK-A",
         {"device-signature", "device-serial"}},
        {"SM2 envelope for an RSA request",
         {a.request, s.envelope},
         ca,
         "CVK-A",
         {"device-signature", "device-serial"}},
        {"another CA", a, fakeCa, "CVK-A", {"device-certificate-chain"}},
        {"the right CA in a bundle", a, bundle, "CVK-A", {}},
        {"another serial", a, ca, "CVK-B", {"request-subject", "device-serial"}},
        {"request made outside the key",
         outside("/CN=CVK-A", "out1"),
         ca,
         "CVK-A",
         {"device-signature"}},
        {"subject with more than the CN",
         outside("/CN=CVK-A/O=Bank", "out2"),
         ca,
         "CVK-A",
         {"device-signature", "request-subject"}},
        {"subject CN with a longer serial",
         outside("/CN=CVK-AB", "out3"),
         ca,
         "CVK-A",
         {"device-signature", "request-subject"}},
        {"request as envelope",
         {a.request, requestDer},
         ca,
         "CVK-A",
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
    // With this private key and the matching certificate below, OpenSSL can make envelopes whose
    // signature and chain are genuine, leaving only the binding checks to refuse them.
    WriteAll(deviceKey, KeyFile(owner, CVSK_FILE_DEVICE_PRIVATE));
    Result show = Softkey({"show", owner, "--json"});
    ASSERT_EQ(show.exit, 0) << show.err;
    WriteAll(deviceCert, show.Json()["device_certificate"].get<std::string>());

    // A request made outside the key, and its envelope signed as the key
    // signs: PKCS#1 v1.5 with SHA-1 over the request DER, no attributes.
    auto forge = [&](const std::string& subject, const std::vector<std::string>& keyArgs,
                     const std::string& tag) {
        Files f{dir_ / (tag + ".req.der"), dir_ / (tag + ".p7.der")};
        std::vector<std::string> req = {"req",      "-new", "-subj", subject,           "-sha1",
                                        "-outform", "DER",  "-out",  f.request.string()};
        // The caller chooses the request's key here: a newly generated one, or the device key
        // itself.
        req.insert(req.end(), keyArgs.begin(), keyArgs.end());
        Result r = Openssl(req);
        EXPECT_EQ(r.exit, 0) << r.err;
        // The -binary option stops OpenSSL from converting line endings; otherwise the signature
        // would cover different bytes from those in the request file.
        r = Openssl({"smime", "-sign", "-binary", "-noattr", "-md", "sha1", "-in",
                     f.request.string(), "-signer", deviceCert.string(), "-inkey",
                     deviceKey.string(), "-outform", "DER", "-out", f.envelope.string()});
        EXPECT_EQ(r.exit, 0) << r.err;
        return f;
    };
    const Files forged = forge(
        "/CN=" + victim,
        {"-newkey", "rsa:2048", "-nodes", "-keyout", (dir_ / "forged.key").string()}, "forged");
    // Subject, self-signature and device signature are all in order here, so request-key is the
    // only check that can refuse it.
    const Files ownKey = forge("/CN=" + owner, {"-key", deviceKey.string()}, "own-key");
    const Files genuine = Enrol(owner, "rsa2048", "sha1", "genuine");

    struct Case {
        const char* name;
        Files files;
        std::string serial;  // empty: no --serial
        std::set<std::string> failed;
    };
    // An empty serial leaves out --serial, and request-subject is then not among the checks. For
    // the forged request, giving the victim's serial matches the subject but not the device
    // certificate, while giving the owner's serial does the reverse, so exactly one check fails
    // either way.
    const std::vector<Case> cases = {
        {"genuine", genuine, owner, {}},
        {"genuine, no serial given", genuine, "", {}},
        {"another serial's request, its serial given", forged, victim, {"device-serial"}},
        {"another serial's request, no serial given", forged, "", {"device-serial"}},
        {"another serial's request, the device's serial given", forged, owner, {"request-subject"}},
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
                            "certificate O=Corvane Software Keys,CN=" +
                            owner + ", expected CN=" + victim + " (from --serial)"),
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
    // Searching backwards from position 0 can match only at the start, so this asserts that
    // nothing is printed before the request. The envelope's header then marks where to split the
    // output.
    ASSERT_EQ(r.out.rfind("-----BEGIN CERTIFICATE REQUEST-----", 0), 0u);
    WriteAll(dir_ / "req.pem", r.out.substr(0, p7));
    WriteAll(dir_ / "p7.pem", r.out.substr(p7));
    Openssl({"req", "-in", (dir_ / "req.pem").string(), "-outform", "DER", "-out",
             (dir_ / "req.der").string()});
    Result b64 = Openssl({"base64", "-A", "-in", (dir_ / "req.der").string()});
    WriteAll(dir_ / "req.b64", b64.out);
    for (const char* request : {"req.pem", "req.der", "req.b64"}) {
        SCOPED_TRACE(request);
        // The request changes form in each round while the envelope stays the same PEM file, so a
        // failure points at how the request was read.
        Files f{dir_ / request, dir_ / "p7.pem"};
        int exit = -1;
        EXPECT_EQ(FailedChecks(f, ca, "CVK-A", &exit), std::set<std::string>{});
    }
    // Enrolling again on the same key has to succeed. With --json both texts arrive as fields of
    // one object, so no splitting is needed.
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
    // A certificate of a key pair the key does not hold.
    const fs::path foreign = dir_ / "foreign.pem";
    // The subject equals the serial and the key size is the same as the provisioned key's, so only
    // the key pair itself can be the reason for the refusal.
    ASSERT_EQ(
        Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                 (dir_ / "foreign.key").string(), "-subj", "/CN=CVK-A", "-out", foreign.string()})
            .exit,
        0);
    struct Case {
        std::vector<std::string> args;
        int exit;
        std::string code, name;
    };
    const std::vector<Case> cases = {
        {{"enrol", "--serial", "NO-SUCH-KEY", "--key", "rsa1024", "--hash", "sha1"},
         3,
         "0xE0600008",
         "TZ_NOT_FOUND"},
        {{"write-cert", "--serial", "CVK-A", foreign.string()}, 3, "0xE0600008", "TZ_NOT_FOUND"},
        {{"cert-info", (dir_ / "junk.b64").string()}, 3, "0xE0600003", "TZ_BAD_DATA"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args[0] + " " + c.args[1]);
        Result text = Key(c.args);
        EXPECT_EQ(text.exit, c.exit);
        // The expected line begins like "0xE0600008 (TZ_NOT_FOUND): " and the explanation follows
        // it.
        EXPECT_NE(text.err.find(c.code + " (" + c.name + "): "), std::string::npos) << text.err;
        // Exactly one newline means the whole message is one line, which a script can read as a
        // unit.
        EXPECT_EQ(std::count(text.err.begin(), text.err.end(), '\n'), 1) << text.err;
        auto args = c.args;
        args.push_back("--json");
        // The same command runs a second time, so the first failure must leave nothing behind that
        // changes the outcome.
        Result j = Key(args);
        EXPECT_EQ(j.exit, c.exit);
        json e = j.Json()["error"];
        EXPECT_EQ(e["code"], c.code);
        EXPECT_EQ(e["name"], c.name);
        EXPECT_FALSE(e["explanation"].get<std::string>().empty());
    }
    // check-cert cannot find the key: a failure, not "not present".
    EXPECT_EQ(Key({"check-cert", "--serial", "NO-SUCH-KEY", "--subject", "CN=x"}).exit, 3);
}

// Bad usage exits 2 with a message; --help exits 0 for every subcommand.
TEST_F(CliTest, UsageAndHelp) {
    // No key is provisioned in this test, so serial A does not exist. Exit 2 rather than 3 shows
    // that the arguments are rejected before a key is looked for.
    const std::vector<std::vector<std::string>> bad = {
        {},
        {"frobnicate"},
        {"enrol", "--key", "rsa2048", "--hash", "sha1"},
        {"enrol", "--serial", "A", "--key", "rsa4096", "--hash", "sha1"},
        {"enrol", "--serial", "A", "--key", "rsa2048", "--hash", "sha256"},
        {"cert-info"},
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
        // Messages about usage belong on stderr alone, so a caller that reads stdout never takes
        // one for a result.
        EXPECT_TRUE(r.out.empty()) << r.out;
    }
    for (const char* sub : {"detect", "list", "info", "enrol", "write-cert", "check-cert",
                            "cert-info", "verify-enrolment"}) {
        SCOPED_TRACE(sub);
        // Required options are left out on purpose: --help has to take effect before they are
        // demanded.
        Result r = Key({sub, "--help"});
        EXPECT_EQ(r.exit, 0);
        EXPECT_NE(r.out.find("--json"), std::string::npos) << r.out;
        EXPECT_NE(r.out.find(sub), std::string::npos);
    }
}

}  // namespace
