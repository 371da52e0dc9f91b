// corvane-key and corvane-softkey as their users expect them: errors that
// name what failed, enrolments that do not waste the key, standard input and
// DER, one form of names, one set of conventions for both tools.
#include <regex>

#include "cli_fixture.h"

namespace {

// Runs the command-line tools through the base fixture and also reaches into the software key's
// module from the test process. The module is loaded on first use and shared by later calls in the
// same test, so tests that plant no failure never load it.
class Tools : public CliTest {
protected:
    // The software key's control interface, looked up in the module.
    template <class Fn>
    Fn* Control(const char* name) {
        // The handle is kept in module_, so a second call reuses it. RTLD_NOW resolves the
        // module's undefined symbols here, which turns a missing dependency into a load error at
        // this line and not a crash at a later call. RTLD_LOCAL keeps its symbols from serving
        // libraries loaded afterwards.
        if (module_ == nullptr) module_ = dlopen(CORVANE_SOFTKEY_MODULE, RTLD_NOW | RTLD_LOCAL);
        // EXPECT and not ASSERT, because ASSERT returns without a value and so does not compile in
        // a function that returns a pointer. The next line has to handle the null handle itself
        // for that reason.
        EXPECT_NE(module_, nullptr) << dlerror();
        // Null comes back both when the module did not load and when it lacks the name, so callers
        // check the pointer before calling through it. The cast trusts Fn: a type that differs
        // from the real function compiles and fails only at the call.
        return module_ ? reinterpret_cast<Fn*>(dlsym(module_, name)) : nullptr;
    }
    // Function pointers obtained from Control are dead after dlclose, so none may outlive the test
    // body. The base class tears down last, once the module is gone.
    void TearDown() override {
        if (module_ != nullptr) dlclose(module_);
        CliTest::TearDown();
    }
    // Plants a failure for a later tool run. The type comes from the header's declaration through
    // decltype, which does not link against the function. The ASSERTs leave only this helper: the
    // calling test goes on after a failure here, with nothing planted.
    void FailNext(uint32_t op, uint32_t status) {
        auto* fail = Control<decltype(CvskFailNext)>("CvskFailNext");
        ASSERT_NE(fail, nullptr);
        ASSERT_EQ(fail(store_.string().c_str(), op, 1, status), 0u);
    }
    // Returns 999 when the count cannot be read. A key holds at most 32 containers, so 999 matches
    // no expected count, and above all an unreadable key cannot pass for an empty one where a test
    // expects 0. The is_object test comes first because value() throws on other JSON types.
    size_t Containers(const std::string& serial) {
        Result r = Softkey({"show", "--serial", serial, "--json"});
        EXPECT_EQ(r.exit, 0) << r.err;
        json j = r.Json();
        return j.is_object() ? j.value("container_count", size_t(999)) : 999;
    }
    // Settings as the build's, under another name.
    fs::path Settings(const std::string& text) {
        // The file name is fixed, so a second call in one test overwrites the first file. A table
        // that needs two different settings files at once cannot build both with this helper.
        fs::path p = dir_ / "keyinf.conf";
        WriteAll(p, text);
        return p;
    }

    void* module_ = nullptr;
};

// Labels a case in SCOPED_TRACE. Each argument is followed by a space, the last one too, and an
// empty list gives an empty label; do not use the result as a command line.
std::string Joined(const std::vector<std::string>& args) {
    std::string s;
    for (const auto& a : args) s += a + " ";
    return s;
}

// Every failure of a key export names what failed beyond the code: the
// settings file and its line, the middleware path and why, the store's file.
TEST_F(Tools, ErrorsNameWhatFailed) {
    // CVK-A stays plugged in and is the key whose containers are counted after each case. CVK-OFF
    // exists in the store but is unplugged, which separates the message for an unplugged key from
    // the one for an unknown key.
    Provision("CVK-A", "rsa1024");
    Provision("CVK-OFF", "rsa1024");
    ASSERT_EQ(Softkey({"unplug", "--serial", "CVK-OFF"}).exit, 0);
    const fs::path notModule = dir_ / "not-a-module.so";
    WriteAll(notModule, "text\n");
    const fs::path lock = store_ / "43564b2d41.lock";  // hex of CVK-A
    const std::vector<std::string> enrol = {"enrol",
                                            "--serial",
                                            "CVK-A",
                                            "--key",
                                            "rsa1024",
                                            "--hash",
                                            "sha1",
                                            "--request",
                                            (dir_ / "r.pem").string(),
                                            "--envelope",
                                            (dir_ / "e.pem").string()};
    // One failure, checked in both output forms. The code must equal the JSON field exactly, while
    // the cause is only searched for, so it may be the start of a longer message, as with the
    // loader's own text after "cannot be loaded: ". The plant function runs once, just before the
    // first of the case's two runs.
    struct Case {
        const char* name;
        std::vector<std::string> env;
        std::function<void()> plant;
        std::vector<std::string> args;
        std::string code, cause;
        bool fifo = false;  // plants a FIFO
    };
    const std::vector<Case> cases = {
        {"relative settings file",
         {"CORVANE_KEYINF_CONF=keyinf.conf"},
         nullptr,
         enrol,
         "0x00000002",
         "CORVANE_KEYINF_CONF=keyinf.conf is a relative path, which the library refuses"},
        {"missing settings file",
         {"CORVANE_KEYINF_CONF=" + (dir_ / "absent.conf").string()},
         nullptr,
         enrol,
         "0x00000002",
         "settings file " + (dir_ / "absent.conf").string() + " does not exist"},
        {"short root key",
         {"CORVANE_KEYINF_CONF=" +
          Settings("root_key = short\ndiversification_tag = CVK1\n").string()},
         nullptr,
         enrol,
         "0xE0600003",
         "settings file " + (dir_ / "keyinf.conf").string() +
             " is malformed: root_key must be exactly 16 printable ASCII characters (line 1 gives "
             "5)"},
        {"relative middleware",
         {"CORVANE_MIDDLEWARE=lib/mw.so"},
         nullptr,
         {"list"},
         "0x0000007E",
         "CORVANE_MIDDLEWARE=lib/mw.so is a relative path, which the library refuses"},
        {"missing middleware",
         {"CORVANE_MIDDLEWARE=" + (dir_ / "absent.so").string()},
         nullptr,
         {"list"},
         "0x0000007E",
         "middleware module " + (dir_ / "absent.so").string() + " does not exist"},
        {"middleware that is no module",
         {"CORVANE_MIDDLEWARE=" + notModule.string()},
         nullptr,
         {"list"},
         kNotAModuleCode,
         "middleware module " + notModule.string() + " cannot be loaded: "},
        {"middleware without its entry point",
         {"CORVANE_MIDDLEWARE=" CORVANE_TESTMW_NOSYM},
         nullptr,
         {"list"},
         "0xE0603107",
         "middleware module " + Shown(CORVANE_TESTMW_NOSYM) + " has no SlotGetFunctionList"},
        {"a FIFO as the key's lock file",
         {},
         [&] { ASSERT_EQ(mkfifo(lock.string().c_str(), 0600), 0); },
         enrol,
         "0x10000004",
         "the lock file " + lock.string() + " of key \"CVK-A\" is a FIFO, not a regular file",
         true},
        {"unplugged key",
         {},
         nullptr,
         {"enrol", "--serial", "CVK-OFF", "--key", "rsa1024", "--hash", "sha1"},
         "0xE0600008",
         "key \"CVK-OFF\" is unplugged"},
        {"unknown key",
         {},
         nullptr,
         {"enrol", "--serial", "CVK-X", "--key", "rsa1024", "--hash", "sha1"},
         "0xE0600008",
         "no key \"CVK-X\" in store " + store_.string()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The skip has to come before plant, which calls mkfifo and would fail the test where
        // FIFOs are not available.
        if (c.fifo && !kFifos) continue;
        if (c.plant) c.plant();
        Result text = Key(c.args, c.env);
        EXPECT_EQ(text.exit, 3) << text.err;
        // The opening parenthesis after the code pins the place where the code's name follows, and
        // the "; " below pins the cause as an addition after it. A message with only the code and
        // its name fails the second check.
        EXPECT_NE(text.err.find(" returned " + c.code + " ("), std::string::npos) << text.err;
        EXPECT_NE(text.err.find("; " + c.cause), std::string::npos) << text.err;
        auto args = c.args;
        args.push_back("--json");
        // If the output has no error object, e is null here. Indexing it with "code" in the next
        // line turns it into an object, so the check fails with a message and the value() call
        // after it does not throw.
        json e = Key(args, c.env).Json()["error"];
        EXPECT_EQ(e["code"], c.code);
        EXPECT_NE(e.value("cause", "").find(c.cause), std::string::npos) << e.dump();
        // Removed only after both runs, since the second must meet the same FIFO as the first, and
        // before the next case, which enrols or counts on the same key. Removing a file that does
        // not exist is no error, so the other cases need no test here.
        fs::remove(lock);
        // Nothing was generated on the way.
        EXPECT_EQ(Containers("CVK-A"), 0u);
    }
}

// A key holds 32 containers, failed enrolments' included. A full key says
// so in the key's own words, and removing containers makes it enrol again.
TEST_F(Tools, FullKeyIsEmptiedAndEnrolsAgain) {
    Provision("CVK-FULL", "sm2");
    const std::vector<std::string> enrol = {"enrol", "--serial", "CVK-FULL", "--key",
                                            "sm2",   "--hash",   "sm3"};
    // This first container gets a certificate in the next step. It is the one that --uncertified
    // must spare later, so it has to be certified before the key is cleaned.
    Files kept = Enrol("CVK-FULL", "sm2", "sm3", "kept");
    ASSERT_EQ(Key({"write-cert", "--serial", "CVK-FULL",
                   Issue(kept.request, "kept", "0x10", true).string()})
                  .exit,
              0);
    // Starts at 1 because the kept enrolment already took one container: 31 more make 32. With no
    // output files named, these requests go to standard output and leave nothing in the directory.
    for (int i = 1; i < 32; ++i) ASSERT_EQ(Key(enrol).exit, 0) << i;
    EXPECT_NE(Softkey({"show", "CVK-FULL"}).out.find("containers:    32 of 32"), std::string::npos);

    Result full = Key(enrol);
    EXPECT_EQ(full.exit, 3);
    EXPECT_NE(
        full.err.find("0x0A00000B (CVSK_KEY_FULL): no room for another container; key \"CVK-FULL\" "
                      "holds 32 of 32 containers"),
        std::string::npos)
        << full.err;

    // A name the key does not hold removes nothing.
    Result unknown =
        Softkey({"remove-container", "--serial", "CVK-FULL", "--name", "no-such", "--json"});
    // Exit 3 and not 1: a name that is not there is a failure of the removal, not a negative
    // answer. The count after it shows the key was left as it was.
    EXPECT_EQ(unknown.exit, 3);
    EXPECT_EQ(unknown.Json()["error"]["name"], "CVSK_NO_SUCH_CONTAINER");
    EXPECT_EQ(Containers("CVK-FULL"), 32u);
    // The two options contradict each other, since --all would also take the certified container.
    // This is refused as bad usage, and the 31 removals checked below show that nothing was
    // removed here.
    EXPECT_EQ(Softkey({"remove-container", "--serial", "CVK-FULL", "--all", "--uncertified"}).exit,
              2);

    Result cleaned =
        Softkey({"remove-container", "--serial", "CVK-FULL", "--uncertified", "--json"});
    ASSERT_EQ(cleaned.exit, 0) << cleaned.err;
    // 32 containers less the certified one give 31 removed and 1 left. Checking both numbers
    // catches a tool that reports removals it did not make.
    EXPECT_EQ(cleaned.Json()["removed"].size(), 31u);
    EXPECT_EQ(cleaned.Json()["container_count"], 1);
    // The certified container stays, and the key enrols again.
    EXPECT_EQ(Key({"check-cert", "--serial", "CVK-FULL", "--subject", "CN=CVK-FULL"}).exit, 0);
    EXPECT_EQ(Key(enrol).exit, 0);
    json listed = Softkey({"containers", "CVK-FULL", "--json"}).Json();
    // The certified container and the one just enrolled. The size is asserted before index 1 is
    // read. Either of the two would do for the removal by name, because what is checked next is
    // only the count: 2 less 1 leaves "1 of 32".
    ASSERT_EQ(listed["containers"].size(), 2u);
    const std::string last = listed["containers"][1]["name"].get<std::string>();
    Result byName = Softkey({"remove-container", "CVK-FULL", "--name", last});
    EXPECT_EQ(byName.exit, 0) << byName.err;
    EXPECT_NE(byName.out.find("removed 1 container of CVK-FULL: 1 of 32 left"), std::string::npos)
        << byName.out;
    // Unlike --uncertified, this takes certified containers too, so the key ends empty whichever
    // container the removal by name took.
    EXPECT_EQ(Softkey({"remove-container", "CVK-FULL", "--all"}).exit, 0);
    EXPECT_EQ(Containers("CVK-FULL"), 0u);
}

// check-cert exits 1 only when the key was asked and does not hold it.
TEST_F(Tools, CheckCertTellsAbsenceFromFailure) {
    Provision("CVK-C", "rsa1024");
    Files f = Enrol("CVK-C", "rsa1024", "sha1", "c");
    const fs::path cert = Issue(f.request, "c", "0x01", false);
    ASSERT_EQ(Key({"write-cert", "--serial", "CVK-C", cert.string()}).exit, 0);
    // A self-signed certificate with its own key and subject, never written to the key. It gives
    // the --cert form a well-formed certificate for which "not present" is the right answer.
    const fs::path other = dir_ / "other.pem";
    ASSERT_EQ(
        Openssl({"req", "-x509", "-newkey", "rsa:1024", "-nodes", "-keyout",
                 (dir_ / "o.key").string(), "-subj", "/CN=someone else", "-out", other.string()})
            .exit,
        0);
    struct Case {
        const char* name;
        std::vector<std::string> args;
        std::vector<std::string> env;
        int exit;
        std::string says;  // on stdout (exit 0, 1) or stderr
    };
    const std::string longSerial(300, 'A');
    // Order matters: the damaged key file case overwrites CVK-C's file for good. Cases that need a
    // readable key stand before it, and those after it are refused for their arguments alone. The
    // subject CN=CVK is a prefix of the real CN=CVK-C, so a match on part of the name would
    // wrongly answer "present".
    const std::vector<Case> cases = {
        {"present",
         {"--serial", "CVK-C", "--subject", "CN=CVK-C"},
         {},
         0,
         "present: CN=CVK-C on CVK-C"},
        {"present, subject from the certificate",
         {"--serial", "CVK-C", "--cert", cert.string()},
         {},
         0,
         "present: CN=CVK-C"},
        {"another subject", {"--serial", "CVK-C", "--subject", "CN=CVK"}, {}, 1, "not present"},
        {"another certificate",
         {"--serial", "CVK-C", "--cert", other.string()},
         {},
         1,
         "not present: CN=someone else"},
        {"no such key", {"--serial", "CVK-NONE", "--subject", "CN=CVK-C"}, {}, 3, "no such key"},
        {"a 300-character serial",
         {"--serial", longSerial, "--subject", "CN=CVK-C"},
         {},
         3,
         "no such key"},
        {"no middleware",
         {"--serial", "CVK-C", "--subject", "CN=CVK-C"},
         {"CORVANE_MIDDLEWARE=" + (dir_ / "absent.so").string()},
         3,
         "0x0000007E (ERROR_MOD_NOT_FOUND)"},
        {"a damaged key file",
         {"--serial", "CVK-C", "--subject", "CN=CVK-C"},
         {},
         3,
         "no such key: no plugged key has the serial CVK-C; key \"CVK-C\" is damaged: "},
        {"both --subject and --cert",
         {"--serial", "CVK-C", "--subject", "CN=CVK-C", "--cert", cert.string()},
         {},
         2,
         "give one of --subject and --cert"},
        {"neither", {"--serial", "CVK-C"}, {}, 2, "give one of --subject and --cert"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The file name is the serial's bytes in hexadecimal: C is 43, V 56, K 4b, the hyphen 2d
        // and C 43 again. Nothing restores the file afterwards.
        if (std::string(c.name) == "a damaged key file")
            WriteAll(store_ / "43564b2d43.key", "garbage");
        std::vector<std::string> args = {"check-cert"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        Result r = Key(args, c.env);
        EXPECT_EQ(r.exit, c.exit) << r.out << r.err;
        // Exit 0 and 1 are answers and belong on standard output; 2 and 3 are errors and belong on
        // standard error. Searching only the stream that fits the exit code also tests that the
        // text did not go to the other one.
        EXPECT_NE((c.exit <= 1 ? r.out : r.err).find(c.says), std::string::npos) << r.out << r.err;
        args.push_back("--json");
        json j = Key(args, c.env).Json();
        // An answer carries "present" as a boolean, true for exit 0 and false for exit 1. An error
        // carries a kind in its place, so a script can tell "not there" from "could not ask"
        // without parsing text.
        if (c.exit <= 1) {
            EXPECT_EQ(j["present"], c.exit == 0);
        } else {
            EXPECT_EQ(j["error"]["kind"], c.exit == 2 ? "usage" : "failure");
        }
    }
}

// Pairs the key cannot sign are refused before the key makes a container.
TEST_F(Tools, EnrolRefusesPairsThatCannotSucceed) {
    Provision("CVK-R", "rsa1024");
    // Both RSA sizes are tried with sm3, and sm2 with three hashes other than sm3. The expected
    // message depends on the key type: for sm2 it names the one hash that works, for RSA it names
    // the hash that does not.
    const std::vector<std::pair<std::string, std::string>> pairs = {
        {"rsa1024", "sm3"}, {"rsa2048", "sm3"}, {"sm2", "sha1"}, {"sm2", "md5"}, {"sm2", "sha512"}};
    for (const auto& [key, hash] : pairs) {
        SCOPED_TRACE(key + " " + hash);
        Result r = Key({"enrol", "--serial", "CVK-R", "--key", key, "--hash", hash, "--json"});
        EXPECT_EQ(r.exit, 2);
        json e = r.Json()["error"];
        EXPECT_EQ(e["kind"], "usage");
        EXPECT_NE(e["message"].get<std::string>().find(
                      key == "sm2" ? "with --hash sm3 only" : "cannot be enrolled with sm3"),
                  std::string::npos)
            << e.dump();
    }
    // Counted once after the loop: a container left by any of the five refusals would show here.
    EXPECT_EQ(Containers("CVK-R"), 0u);
}

// Both output files exist before the key works, and an enrolment writes
// both or neither.
TEST_F(Tools, EnrolWritesBothFilesOrNeither) {
    Provision("CVK-O", "rsa1024");
    const fs::path request = dir_ / "out.req", envelope = dir_ / "out.p7";
    // Appends the case's options to a valid enrolment, so that what fails is the output options
    // and not the key or the hash. An output that is not named goes to standard output.
    auto enrol = [&](const std::vector<std::string>& more) {
        std::vector<std::string> args = {"enrol",   "--serial", "CVK-O", "--key",
                                         "rsa1024", "--hash",   "sha1"};
        args.insert(args.end(), more.begin(), more.end());
        return Key(args);
    };
    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        std::string says;
    };
    // In the missing-directory cases, the device case and the directory case one of the two paths
    // is good. They test that the good file is not left behind when the other cannot be made.
    // Clashes visible in the arguments alone exit 2; paths that the file system refuses exit 3.
    const std::vector<Case> cases = {
        {"request in a missing directory",
         {"--request", "/nonexistent/dir/r.pem", "--envelope", envelope.string()},
         3,
         std::string("cannot create /nonexistent/dir/r.pem") + kNoSuchDirectory},
        {"envelope in a missing directory",
         {"--request", request.string(), "--envelope", "/nonexistent/dir/e.pem"},
         3,
         "cannot create /nonexistent/dir/e.pem"},
        {"a device as the request",
         {"--request", kDeviceFile, "--envelope", envelope.string()},
         3,
         std::string("cannot write ") + kDeviceFile + ": it is not a regular file"},
        {"a directory as the envelope",
         {"--request", request.string(), "--envelope", dir_.string()},
         3,
         "it is a directory"},
        {"one file for both",
         {"--request", request.string(), "--envelope", request.string()},
         2,
         "the same file"},
        {"two DER objects on one stream", {"--outform", "DER"}, 2, "cannot be told apart"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = enrol(c.args);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        EXPECT_FALSE(fs::exists(request));
        EXPECT_FALSE(fs::exists(envelope));
        // Zero containers show that the outputs were tried before the key was asked to generate. A
        // check made afterwards would use up one of the key's 32 places for every bad path.
        EXPECT_EQ(Containers("CVK-O"), 0u);
    }

    // An enrolment that fails at the key leaves files already there alone,
    // and no temporary file behind.
    WriteAll(request, "old request");
    WriteAll(envelope, "old envelope");
    // Planted directly before the run it is meant for, since another signing run in between would
    // meet it first. The enrolment gets as far as signing the request and fails there, when the
    // output files have already been dealt with. The next enrolment below succeeds, so the failure
    // does not last.
    FailNext(CVSK_OP_SIGN_REQUEST, CVSK_CRYPTO_FAILED);
    Result failed = enrol({"--request", request.string(), "--envelope", envelope.string()});
    EXPECT_EQ(failed.exit, 3);
    EXPECT_NE(failed.err.find("CVSK_CRYPTO_FAILED"), std::string::npos) << failed.err;
    EXPECT_EQ(ReadAll(request), "old request");
    EXPECT_EQ(ReadAll(envelope), "old envelope");
    // Adds 1 for each name in the directory that contains ".tmp", because a bool converts to 0 or
    // 1. Subdirectories are not searched, so this covers temporary files placed beside the
    // outputs.
    size_t files = 0;
    for (const auto& e : fs::directory_iterator(dir_))
        files += e.path().filename().string().find(".tmp") != std::string::npos;
    EXPECT_EQ(files, 0u);

    // DER out, read back by OpenSSL and by the bank's check.
    Result der =
        enrol({"--request", request.string(), "--envelope", envelope.string(), "--outform", "der"});
    ASSERT_EQ(der.exit, 0) << der.err;
    // 0x30 is the tag of an ASN.1 SEQUENCE, with which a DER certificate request begins. PEM would
    // begin with a hyphen, 0x2D. The option was given in lower case here and is given in upper
    // case further down, so both spellings are covered.
    EXPECT_EQ(static_cast<unsigned char>(ReadAll(request)[0]), 0x30);
    EXPECT_EQ(RequestSelfSignatureFault(
                  {"req", "-inform", "DER", "-in", request.string(), "-verify", "-noout"}),
              "");
    EXPECT_EQ(Openssl({"pkcs7", "-inform", "DER", "-in", envelope.string(), "-noout"}).exit, 0);
    Result verified =
        Key({"verify-enrolment", "--request", request.string(), "--envelope", envelope.string(),
             "--ca", ManufacturerCa().string(), "--inform", "DER"});
    EXPECT_EQ(verified.exit, 0) << verified.out;
    // One DER object on standard output, the other to a file.
    Result oneToStdout = enrol({"--envelope", envelope.string(), "--outform", "DER"});
    ASSERT_EQ(oneToStdout.exit, 0) << oneToStdout.err;
    WriteAll(request, oneToStdout.out);
    EXPECT_EQ(Openssl({"req", "-inform", "DER", "-in", request.string(), "-noout"}).exit, 0);
}

// "-" reads standard input, as the openssl command line does; --inform
// takes one form only.
TEST_F(Tools, StandardInputAndInputForms) {
    Provision("CVK-I", "rsa1024");
    Files f = Enrol("CVK-I", "rsa1024", "sha1", "i");
    const fs::path cert = Issue(f.request, "i", "0x22", false);
    const std::string pem = ReadAll(cert);
    const fs::path der = dir_ / "cert.der";
    ASSERT_EQ(Openssl({"x509", "-in", cert.string(), "-outform", "DER", "-out", der.string()}).exit,
              0);
    const json fromFile = Key({"cert-info", cert.string(), "--json"}).Json();
    // Checks the reference itself before it is compared with. Without this, the same error object
    // from the file run and the piped runs would count as agreement.
    ASSERT_EQ(fromFile["subject"], "CN=CVK-I");

    Result piped = Key({"cert-info", "-", "--json"}, {}, pem);
    EXPECT_EQ(piped.exit, 0) << piped.err;
    EXPECT_EQ(piped.Json(), fromFile);
    EXPECT_EQ(Key({"cert-info", "-", "--inform", "DER", "--json"}, {}, ReadAll(der)).Json(),
              fromFile);
    // The order is needed: the certificate must be on the key before check-cert looks for it. Both
    // commands read the same PEM from standard input, each in a run of its own.
    Result written = Key({"write-cert", "--serial", "CVK-I", "-"}, {}, pem);
    EXPECT_EQ(written.exit, 0) << written.err;
    EXPECT_EQ(Key({"check-cert", "--serial", "CVK-I", "--cert", "-"}, {}, pem).exit, 0);
    Result verified = Key({"verify-enrolment", "--request", "-", "--envelope", f.envelope.string(),
                           "--ca", ManufacturerCa().string()},
                          {}, ReadAll(f.request));
    EXPECT_EQ(verified.exit, 0) << verified.out << verified.err;

    struct Case {
        const char* name;
        std::vector<std::string> args;
        int exit;
        std::string says;
    };
    // A stated form is binding: PEM given as DER fails, and so does DER given as PEM, with no
    // fallback to the form that would fit. Standard input can be read only once, so two "-"
    // arguments are refused as usage with exit 2, while unreadable or missing files exit 3.
    const std::vector<Case> cases = {
        {"PEM read as DER", {"cert-info", "--inform", "DER", cert.string()}, 3, "not DER"},
        {"DER read as PEM",
         {"cert-info", "--inform", "PEM", der.string()},
         3,
         "no PEM block CERTIFICATE"},
        {"a missing file",
         {"cert-info", (dir_ / "absent.pem").string()},
         3,
         "absent.pem does not exist"},
        {"a missing request",
         {"verify-enrolment", "--request", (dir_ / "absent").string(), "--envelope",
          f.envelope.string(), "--ca", cert.string()},
         3,
         "does not exist"},
        {"two inputs from standard input",
         {"verify-enrolment", "--request", "-", "--envelope", "-", "--ca", cert.string()},
         2,
         "only one of"},
        {"an unknown form", {"cert-info", "--inform", "XML", cert.string()}, 2, "--inform"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Result r = Key(c.args);
        EXPECT_EQ(r.exit, c.exit);
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
    }
}

// A name reads the same wherever it is shown: as the library writes it,
// and as check-cert takes it.
TEST_F(Tools, OneFormOfNames) {
    Provision("CVK-N", "rsa2048");
    Files f = Enrol("CVK-N", "rsa2048", "sha1", "n");
    // Issued with a subject of many attribute types, in an order no sort restores.
    const fs::path key = dir_ / "bank.key", ca = dir_ / "bank.pem";
    // A CA of the test's own signs here, so that the subject can be set freely when the
    // certificate is issued.
    ASSERT_EQ(Openssl({"req", "-x509", "-newkey", "rsa:2048", "-nodes", "-keyout", key.string(),
                       "-out", ca.string(), "-subj", "/C=CN/O=Demo Bank/CN=Demo Bank CA"})
                  .exit,
              0);
    const fs::path cert = dir_ / "rich.pem";
    const std::string subject =
        "/C=CN/ST=Beijing/L=Haidian/O=Test Bank/OU=Retail/CN=CVK-N/emailAddress=zhang@example.cn"
        "/DC=example/title=Clerk/GN=San/name=other";
    // The -subj option replaces the request's subject, while the public key still comes from the
    // request. The certificate therefore belongs to the container made above, and write-cert can
    // store it there.
    ASSERT_EQ(Openssl({"x509", "-req", "-in", f.request.string(), "-CA", ca.string(), "-CAkey",
                       key.string(), "-subj", subject, "-days", "30", "-out", cert.string()})
                  .exit,
              0);
    const json info = Key({"cert-info", cert.string(), "--json"}).Json();
    // The same attributes in the same order as the subject given to OpenSSL, but with the
    // library's keywords: ST becomes S, emailAddress E, title T and GN G. The attribute called
    // name has no keyword here and appears by its number, OID.2.5.4.41.
    const std::string libraryForm =
        "C=CN,S=Beijing,L=Haidian,O=Test "
        "Bank,OU=Retail,CN=CVK-N,E=zhang@example.cn,DC=example,T=Clerk,G=San,"
        "OID.2.5.4.41=other";
    EXPECT_EQ(info["subject"], libraryForm);
    ASSERT_EQ(Key({"write-cert", "--serial", "CVK-N", cert.string()}).exit, 0);

    // corvane-softkey shows the container's certificate and the device
    // certificate in the same form as the library shows them.
    const json shown = Softkey({"show", "CVK-N", "--json"}).Json();
    EXPECT_EQ(shown["containers"][0]["key_pairs"][0]["certificate_subject"], libraryForm);
    const fs::path device = dir_ / "device.pem";
    // corvane-softkey prints the device certificate and its own reading of the names. Feeding that
    // same certificate to cert-info gives the library's reading, so the comparisons below set two
    // tools' output side by side. The literal subject after them catches both being wrong in the
    // same way.
    WriteAll(device, shown["device_certificate"].get<std::string>());
    const json deviceInfo = Key({"cert-info", device.string(), "--json"}).Json();
    EXPECT_EQ(shown["device_certificate_subject"], deviceInfo["subject"]);
    EXPECT_EQ(shown["device_certificate_issuer"], deviceInfo["issuer"]);
    EXPECT_EQ(deviceInfo["subject"], "O=Corvane Software Keys,CN=CVK-N");
    // The bank's check names the device certificate so too.
    Result check = Key({"verify-enrolment", "--request", f.request.string(), "--envelope",
                        f.envelope.string(), "--ca", ManufacturerCa().string()});
    // The newline in the searched text requires the name to end there, so a longer name that
    // merely starts the same way does not match.
    EXPECT_NE(
        check.out.find("device certificate " + deviceInfo["subject"].get<std::string>() + "\n"),
        std::string::npos)
        << check.out;
    EXPECT_NE(check.out.find("issuer " + deviceInfo["issuer"].get<std::string>()),
              std::string::npos)
        << check.out;
    // What was shown is what check-cert takes.
    EXPECT_EQ(Key({"check-cert", "--serial", "CVK-N", "--subject", libraryForm}).exit, 0);
    // OpenSSL's slash form describes the same name, but the subject is compared in the library's
    // form only. The answer is therefore "not present" with exit 1, and a hint on standard error
    // tells the user which form to give.
    Result otherForm = Key({"check-cert", "--serial", "CVK-N", "--subject", subject});
    EXPECT_EQ(otherForm.exit, 1);
    EXPECT_NE(otherForm.err.find("as cert-info shows it"), std::string::npos) << otherForm.err;
}

// Local times say their zone, and UTC is given beside them.
TEST_F(Tools, CertificateTimesSayTheirZone) {
    Provision("CVK-T", "rsa1024");
    const fs::path cert = Issue(Enrol("CVK-T", "rsa1024", "sha1", "t").request, "t", "0x33", false);
    struct Case {
        const char* tz;
        const char* zone;
        int offsetHours;
    };
    // In a POSIX TZ value the sign is reversed: it gives the hours to add to local time to reach
    // UTC. CST-8 is therefore UTC+08:00 and EST5 is UTC-05:00. None of the three has a daylight
    // saving rule, so one offset holds for both dates whatever the season.
    for (const Case& c : {Case{"CST-8", "CST, UTC+08:00", 8}, Case{"UTC0", "UTC, UTC+00:00", 0},
                          Case{"EST5", "EST, UTC-05:00", -5}}) {
        SCOPED_TRACE(c.tz);
        Result r = Key({"cert-info", cert.string(), "--json"}, {std::string("TZ=") + c.tz});
        ASSERT_EQ(r.exit, 0) << r.err;
        json j = r.Json();
        EXPECT_EQ(j["not_after_zone"], c.zone);
        EXPECT_EQ(j["not_before_zone"], c.zone);
        // The local text is the UTC time moved by the offset.
        for (const char* field : {"not_before", "not_after"}) {
            std::tm utc{}, local{};
            const std::string u = j[std::string(field) + "_utc"].get<std::string>();
            const std::string l = j[field].get<std::string>();
            ASSERT_EQ(std::sscanf(u.c_str(), "%4d-%2d-%2dT%2d:%2d:%2dZ", &utc.tm_year, &utc.tm_mon,
                                  &utc.tm_mday, &utc.tm_hour, &utc.tm_min, &utc.tm_sec),
                      6)
                << u;
            // The local form is packed, date and time as digits with one space between, so the
            // field widths are what separates the numbers. The UTC form above has hyphens, a T and
            // colons. ASSERT stops the arithmetic below from running on half-filled structures.
            ASSERT_EQ(std::sscanf(l.c_str(), "%4d%2d%2d %2d%2d%2d", &local.tm_year, &local.tm_mon,
                                  &local.tm_mday, &local.tm_hour, &local.tm_min, &local.tm_sec),
                      6)
                << l;
            // A tm counts years from 1900 and months from 0, so March 2030 becomes 130 and 2. Both
            // structures must be shifted before timegm, which would otherwise normalise the
            // numbers into another date.
            for (std::tm* t : {&utc, &local}) t->tm_year -= 1900, t->tm_mon -= 1;
            // timegm reads both as UTC, so their difference is just the shift between the two
            // texts: 20:00 local against 12:00 UTC gives 8 hours, 28800 seconds. mktime would
            // bring in the test process's own zone and must not be used here.
            EXPECT_EQ(timegm(&local) - timegm(&utc), c.offsetHours * 3600) << field;
        }
        Result text = Key({"cert-info", cert.string()}, {std::string("TZ=") + c.tz});
        const std::string zone = c.zone;
        // Takes the zone text apart by position: from "CST, UTC+08:00" the first three characters
        // give CST and those from index 5 give UTC+08:00, making "CST (UTC+08:00); ". A new case
        // needs a three-letter abbreviation for this to hold.
        EXPECT_NE(text.out.find("not after   " + j["not_after"].get<std::string>() + " " +
                                zone.substr(0, 3) + " (" + zone.substr(5) + "); "),
                  std::string::npos)
            << text.out;
        EXPECT_NE(text.out.find(" UTC\n"), std::string::npos) << text.out;
    }
}

// Both tools: versions, unknown subcommands, exit codes, JSON errors,
// --serial, help that names the environment and the defaults.
TEST_F(Tools, BothToolsKeepOneSetOfConventions) {
    Provision("CVK-V", "rsa1024");
    const std::string fileVersion = LibraryFileVersion(kBuild);
    ASSERT_FALSE(fileVersion.empty());
    // The same checks run against both programs; isKey picks the arguments and texts where they
    // differ. The stem drops the directory and a file extension, leaving the name that the version
    // line must start with.
    for (const auto& [tool, isKey] : {std::pair{kKeyTool, true}, std::pair{kSoftkeyTool, false}}) {
        const std::string program = fs::path(tool).stem().string();
        SCOPED_TRACE(program);
        Result version = Exec(tool, {"--version"});
        EXPECT_EQ(version.exit, 0);
        // rfind with start position 0 can match only at the beginning, so this is a prefix test.
        EXPECT_EQ(version.out.rfind(program + " ", 0), 0u) << version.out;
        EXPECT_NE(version.out.find("(library file version " + fileVersion + ")"), std::string::npos)
            << version.out;
        if (isKey) {
            EXPECT_NE(version.out.find("library in use: " + LibraryInUse(kBuild) +
                                       " (file version " + fileVersion + ")"),
                      std::string::npos)
                << version.out;
        }

        Result help = Exec(tool, {"--help"});
        EXPECT_EQ(help.exit, 0);
        for (const char* named :
             {"CORVANE_SOFTKEY_DIR", "CORVANE_KEYINF_CONF", "default: ",
              "Exit status: 0 success; 1 a negative answer; 2 bad usage; 3 a failure."})
            EXPECT_NE(help.out.find(named), std::string::npos) << named;

        struct Case {
            std::vector<std::string> args;
            int exit;
            std::string says, kind;
        };
        // The empty argument list is a case too: with --json added below, the option alone must
        // still report that no subcommand was given. enrol and init are each tool's command that
        // requires --serial. The last entry reaches a real failure, so exit 3 and the kind
        // "failure" are covered beside the usage errors.
        const std::vector<Case> cases = {
            {{"foo"}, 2, "unknown subcommand foo", "usage"},
            {{}, 2, "no subcommand given", "usage"},
            {{"list", "--bogus"}, 2, "--bogus", "usage"},
            {{isKey ? "enrol" : "init"}, 2, "--serial is required", "usage"},
            {isKey ? std::vector<std::string>{"cert-info", (dir_ / "absent.pem").string()}
                   : std::vector<std::string>{"show", "--serial", "CVK-ABSENT"},
             3, isKey ? "does not exist" : "no key \"CVK-ABSENT\"", "failure"},
        };
        for (const Case& c : cases) {
            SCOPED_TRACE(Joined(c.args));
            Result r = Exec(tool, c.args);
            EXPECT_EQ(r.exit, c.exit);
            EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
            // Plain errors leave standard output empty, so a pipe never takes an error for data.
            // With --json the error object is the output, which is why the second run is parsed.
            EXPECT_TRUE(r.out.empty()) << r.out;
            auto args = c.args;
            args.push_back("--json");
            Result j = Exec(tool, args);
            EXPECT_EQ(j.exit, c.exit);
            EXPECT_EQ(j.Json()["error"]["kind"], c.kind) << j.out;
        }
    }
    // corvane-softkey: the key's own code in an error, --serial or the serial
    // alone, the list as an object.
    json missing = Softkey({"show", "--serial", "CVK-ABSENT", "--json"}).Json()["error"];
    EXPECT_EQ(missing["code"], "0x0A000018");
    EXPECT_EQ(missing["name"], "CVSK_KEY_NOT_FOUND");
    // The option and the bare argument must give the same text, byte for byte. The next line gives
    // both at once, which is refused even though the first serial exists.
    EXPECT_EQ(Softkey({"show", "--serial", "CVK-V"}).out, Softkey({"show", "CVK-V"}).out);
    EXPECT_EQ(Softkey({"show", "--serial", "CVK-V", "CVK-W"}).exit, 2);
    json list = Softkey({"list", "--json"}).Json();
    EXPECT_EQ(list["store"], store_.string());
    ASSERT_EQ(list["keys"].size(), 1u);
    EXPECT_EQ(list["keys"][0]["serial"], "CVK-V");
    EXPECT_EQ(list["keys"][0]["container_capacity"], 32);
}

// info: which library, settings, module, registry, HID list and store are
// in use and whether each is usable.
TEST_F(Tools, InfoSaysWhatIsInUse) {
    Provision("CVK-D", "rsa1024");
    Result healthy = Key({"info", "--json"});
    EXPECT_EQ(healthy.exit, 0) << healthy.out;
    json h = healthy.Json();
    for (const char* part : {"library", "settings", "middleware", "registry", "hid", "store"}) {
        SCOPED_TRACE(part);
        EXPECT_EQ(h[part]["usable"], true) << h.dump(2);
    }
    // The tool reports the path with links resolved, so the expected path goes through canonical
    // as well; a build directory reached through a symbolic link would otherwise not match.
    EXPECT_EQ(h["settings"]["path"], fs::canonical(kBuild + "/etc/corvane/keyinf.conf").string());
    EXPECT_EQ(h["middleware"]["software_key"], true);
    EXPECT_EQ(h["store"]["path"], store_.string());
    EXPECT_EQ(h["hid"]["key_devices"], 1);
    EXPECT_EQ(h["library"]["file_version"].get<std::string>().rfind("6.", 0), 0u);

    struct Case {
        const char* name;
        std::vector<std::string> env;
        const char* part;
        std::string problem;
    };
    // Each case spoils one part and leaves the rest as in the healthy run. The store case has no
    // environment entry because its fault is in the directory's mode, which the loop sets.
    const std::vector<Case> cases = {
        {"settings missing",
         {"CORVANE_KEYINF_CONF=" + (dir_ / "absent.conf").string()},
         "settings",
         "settings file " + (dir_ / "absent.conf").string() + " does not exist"},
        {"middleware relative",
         {"CORVANE_MIDDLEWARE=mw.so"},
         "middleware",
         "CORVANE_MIDDLEWARE=mw.so is a relative path"},
        {"registry empty",
         {"CORVANE_REGISTRY_ROOT=" + dir_.string()},
         "registry",
         "the provider is not registered in " + dir_.string()},
        {"HID list missing",
         {"CORVANE_SYSFS_ROOT=" + (dir_ / "nosys").string()},
         "hid",
         "cannot be read"},
        {"store unsafe", {}, "store", "is writable by its group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (std::string(c.part) == "store")
            fs::permissions(store_, fs::perms::owner_all | fs::perms::group_all);
        Result r = Key({"info", "--json"}, c.env);
        // Exit 1, since info did its work and the answer is negative. The same missing settings
        // file makes an enrolment exit 3. One unusable part is enough to make the overall "usable"
        // false.
        EXPECT_EQ(r.exit, 1);
        json j = r.Json();
        EXPECT_EQ(j[c.part]["usable"], false);
        EXPECT_NE(j[c.part].value("problem", "").find(c.problem), std::string::npos)
            << j[c.part].dump();
        EXPECT_EQ(j["usable"], false);
        Result text = Key({"info"}, c.env);
        // The text form calls the hid part "HID devices"; the other labels equal the JSON names.
        // The comparison needs the std::string, as two character pointers would be compared by
        // address.
        const size_t line =
            text.out.find(std::string(c.part == std::string("hid") ? "HID devices" : c.part) + ":");
        ASSERT_NE(line, std::string::npos) << text.out;
        // Cut down to the part's own line, so that a problem reported for another part cannot
        // satisfy the checks below.
        const std::string shown = text.out.substr(line, text.out.find('\n', line) - line);
        EXPECT_NE(shown.find(": NOT usable: "), std::string::npos) << shown;
        EXPECT_NE(shown.find(c.problem), std::string::npos) << shown;
        // Takes the group's access away again, so that a case added after the store case does not
        // fail because of the store.
        fs::permissions(store_, fs::perms::owner_all);
    }
}

// An empty store is said to be empty; detect shows the bus even when the
// middleware fails.
TEST_F(Tools, ListAndDetectSayWhatTheyCannot) {
    // Nothing is provisioned in this test. An empty list is a success with nothing on standard
    // output, and the explanation goes to standard error, where a script that counts lines does
    // not pick it up.
    Result keys = Key({"list"});
    EXPECT_EQ(keys.exit, 0);
    EXPECT_TRUE(keys.out.empty()) << keys.out;
    EXPECT_NE(keys.err.find("no key is plugged in (software key store " + store_.string() + ")"),
              std::string::npos)
        << keys.err;
    Result soft = Softkey({"list"});
    EXPECT_EQ(soft.exit, 0);
    EXPECT_NE(soft.err.find("no keys in store " + store_.string()), std::string::npos) << soft.err;

    const std::vector<std::string> noModule = {"CORVANE_MIDDLEWARE=" +
                                               (dir_ / "absent.so").string()};
    Result detect = Key({"detect"}, noModule);
    EXPECT_EQ(detect.exit, 3);
    // Compared whole and not searched: the bus count is printed although the middleware cannot be
    // loaded, and nothing else is. The exit code still reports the failure, and the JSON form
    // carries the count and the error together.
    EXPECT_EQ(detect.out, "USB key devices: " + std::to_string(kKeyDevicesShown) + "\n");
    EXPECT_NE(detect.err.find("0x0000007E"), std::string::npos) << detect.err;
    json j = Key({"detect", "--json"}, noModule).Json();
    EXPECT_EQ(j["usb_devices"], kKeyDevicesShown);
    EXPECT_EQ(j["error"]["code"], "0x0000007E");
}

// A plugged software key shows on the HID device list the library reads,
// when the store is told to keep one.
TEST_F(Tools, PluggedSoftwareKeysAreFoundOnTheBus) {
    const fs::path sys = dir_ / "hidroot";
    const fs::path devices = sys / "bus/hid/devices";
    // Created before the store starts to write here, so that the list is shared with a foreign
    // entry from the outset. The counts below must leave it out, and it must still be there once
    // the store's own entries are gone.
    fs::create_directories(devices / "0003:046D:C077.0001");  // a mouse, not ours to touch
    // Comes before the keys are made, so provisioning itself has to add each key to the list.
    ASSERT_EQ(Softkey({"hid", "--sysfs", sys.string()}).exit, 0);
    Provision("CVK-H1", "rsa1024");
    Provision("CVK-H2", "rsa1024");
    const std::vector<std::string> env = {"CORVANE_SYSFS_ROOT=" + sys.string()};
    // Each call runs the tool again, so the counts follow the present state of the directory. The
    // environment entry points the library at the same root the store writes to; without it the
    // two would look at different trees.
    auto detect = [&] { return Key({"detect", "--json"}, env).Json(); };
    json d = detect();
    EXPECT_EQ(d["usb_devices"], 2);
    ASSERT_EQ(d["slots"].size(), 2u);
    for (const auto& slot : d["slots"]) {
        EXPECT_EQ(slot["csp"], "Tallowen eBank CSP for Corvane");
        EXPECT_EQ(slot["csp_registered"], true);
    }
    // The count goes from 2 to 1 with this unplug, back to 2 with the plug below and to 1 when
    // CVK-H2 is removed from the store. Unplugging and removing must both take the entry away, and
    // plugging in must put it back.
    ASSERT_EQ(Softkey({"unplug", "CVK-H1"}).exit, 0);
    EXPECT_EQ(detect()["usb_devices"], 1);
    ASSERT_EQ(Softkey({"plug", "CVK-H1"}).exit, 0);
    ASSERT_EQ(Softkey({"remove", "CVK-H2"}).exit, 0);
    EXPECT_EQ(detect()["usb_devices"], 1);
    Result text = Key({"detect"}, env);
    EXPECT_NE(text.out.find("USB key devices: 1\n"), std::string::npos);
    EXPECT_NE(text.out.find("CSP Tallowen eBank CSP for Corvane: registered"), std::string::npos)
        << text.out;

    EXPECT_EQ(Softkey({"hid", "--json"}).Json()["sysfs_root"], sys.string());
    // CVK-H1 is still plugged in at this point, so a count of 0 shows that turning the list off
    // withdraws the entries of plugged keys too.
    ASSERT_EQ(Softkey({"hid", "--off"}).exit, 0);
    EXPECT_EQ(detect()["usb_devices"], 0);
    EXPECT_TRUE(fs::exists(devices / "0003:046D:C077.0001"));
    // The system's own tree is refused as bad usage, with a trailing slash as well, so the check
    // cannot be a plain comparison with "/sys".
    for (const std::string& refused : {std::string("/sys"), std::string("/sys/")}) {
        Result r = Softkey({"hid", "--sysfs", refused});
        EXPECT_EQ(r.exit, 2) << refused;
        EXPECT_NE(r.err.find("/sys"), std::string::npos) << r.err;
    }
}

}  // namespace
