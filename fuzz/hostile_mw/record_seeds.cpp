// Records the middleware's answers of real sessions on the software key --
// enrolments, a certificate written and found, serials, type, provider
// check -- as inputs of fuzz_middleware, and shows each one replays to the
// same result. Usage: hostile-mw-record OUTPUT-DIRECTORY
#include <dlfcn.h>
#include <stdlib.h>

#include <cstdio>
#include <filesystem>
#include <ctime>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "corvane/softkey_control.h"
#include "session.h"
#include "test_certs.h"

namespace {

using hostile::Call;

struct Seed {
    const char* name;
    Call call;
    uint32_t expected;
};

// The certificate a bank would issue for a Base64 request.
std::vector<uint8_t> IssueFor(const std::string& requestBase64, const std::string& serial) {
    std::vector<uint8_t> der(requestBase64.size());
    int n = EVP_DecodeBlock(der.data(), reinterpret_cast<const uint8_t*>(requestBase64.data()),
                            static_cast<int>(requestBase64.size()));
    if (n <= 0) return {};
    const size_t pad = requestBase64.size() - 1 - requestBase64.find_last_not_of('=');
    der.resize(static_cast<size_t>(n) - pad);
    const uint8_t* p = der.data();
    X509_REQ* req = d2i_X509_REQ(nullptr, &p, static_cast<long>(der.size()));
    if (!req) return {};
    corvane::EvpPkeyPtr key(X509_REQ_get_pubkey(req));
    X509_REQ_free(req);
    corvane::EvpPkeyPtr ca = corvane::testing::NewRsaKey(2048);
    const int64_t now = corvane::testing::Now();
    return corvane::testing::MakeCertificate({{{"2.5.4.3", V_ASN1_UTF8STRING, serial}},
                                              {{"2.5.4.3", V_ASN1_UTF8STRING, "Seed Bank CA"}},
                                              {0x5E, 0xED},
                                              now,
                                              now + 365 * 86400},
                                             key.get(), ca.get());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: %s OUTPUT-DIRECTORY\n", argv[0]);
        return 2;
    }
    const std::string outDir = argv[1];
    char dir[] = "/tmp/hostile-record-XXXXXX";
    if (!mkdtemp(dir)) return 1;
    const std::string conf = std::string(dir) + "/keyinf.conf";
    std::ofstream(conf) << "root_key = SeedDevAuthRoot1\ndiversification_tag = SDK1\n";
    setenv("CORVANE_KEYINF_CONF", conf.c_str(), 1);
    setenv("CORVANE_SOFTKEY_DIR", (std::string(dir) + "/store").c_str(), 1);
    setenv("CORVANE_MIDDLEWARE", CORVANE_HOSTILE_MW, 1);

    void* softkey = dlopen(CORVANE_SOFTKEY_MODULE, RTLD_NOW | RTLD_LOCAL);
    void* hostileModule = dlopen(CORVANE_HOSTILE_MW, RTLD_NOW | RTLD_LOCAL);
    if (!softkey || !hostileModule) {
        std::fprintf(stderr, "%s\n", dlerror());
        return 1;
    }
    auto provision =
        reinterpret_cast<decltype(&CvskKeyProvision)>(dlsym(softkey, "CvskKeyProvision"));
    auto record = reinterpret_cast<HostileMwRecordFn>(dlsym(hostileModule, "HostileMwRecord"));
    auto take = reinterpret_cast<HostileMwTakeFn>(dlsym(hostileModule, "HostileMwTake"));
    auto script = reinterpret_cast<HostileMwScriptFn>(dlsym(hostileModule, "HostileMwScript"));
    if (!provision || !record || !take || !script) return 1;
    const std::string rsa = "SEED-RSA-0001", sm2 = "SEED-SM2-0001";
    if (provision(nullptr, rsa.c_str(), CVSK_DEVICE_RSA2048, 0x0A0B0C01, 1) != 0 ||
        provision(nullptr, sm2.c_str(), CVSK_DEVICE_SM2, 0x0A0B0C02, 1) != 0)
        return 1;

    // Enrolment buffers of 20000 bytes each; TzGetSN with 200 bytes, or the
    // size query.
    const uint8_t ample = 7 | 7 << 3;
    std::vector<Seed> seeds = {
        {"get-key-sn", {hostile::kGetKeySN, 1, 0, 0, "", {}}, 0},
        {"get-key-type", {hostile::kGetKeyType, 2, 0, 0, "", {}}, 0},
        {"tz-get-sn", {hostile::kTzGetSN, 0, 0, 4 << 1, "", {}}, TZ_OK},
        {"tz-get-sn-size", {hostile::kTzGetSN, 0, 0, 4 << 1 | 1, "", {}}, TZ_OK},
        {"check-key-csp", {hostile::kCheckKeyCSP, 1, 0, 0, "", {}}, TZ_OK},
        {"enrol-rsa1024-sha1", {hostile::kTzGenP10WithDevSign, 1, 2, ample, rsa, {}}, TZ_OK},
        {"enrol-sm2-sm3", {hostile::kTzGenP10WithDevSign, 4, 5, ample, sm2, {}}, TZ_OK},
        {"enrol-rsa2048-sha512", {hostile::kTzGenP10WithDevSign, 2, 4, ample, rsa, {}}, TZ_OK},
    };

    int failures = 0;
    // Records one session, writes its input and replays it: the replay must
    // come to the recorded result.
    auto session = [&](const Seed& seed, std::string* requestText) {
        if (record(CORVANE_SOFTKEY_MODULE) != 0) {
            std::fprintf(stderr, "%s: cannot load the software key\n", seed.name);
            ++failures;
            return;
        }
        std::vector<uint8_t> drop(take(nullptr, 0));
        take(drop.data(), drop.size());
        uint32_t got = 0;
        if (seed.call.what == hostile::kTzGenP10WithDevSign && requestText) {
            std::vector<char> request(20000), envelope(20000);
            uint32_t rl = 20000, el = 20000;
            got = TzGenP10WithDevSign(seed.call.serial.c_str(), seed.call.a, seed.call.b,
                                      request.data(), &rl, envelope.data(), &el);
            if (got == TZ_OK) requestText->assign(request.data(), rl);
        } else {
            got = hostile::Run(seed.call);
        }
        std::vector<uint8_t> answers(take(nullptr, 0));
        take(answers.data(), answers.size());
        script(answers.data(), answers.size());
        const uint32_t replayed = hostile::Run(seed.call);
        std::printf("%-22s recorded %08x, replayed %08x, %zu bytes of answers\n", seed.name, got,
                    replayed, answers.size());
        if (got != seed.expected || replayed != got) ++failures;
        const std::vector<uint8_t> input = hostile::Encode(seed.call, answers);
        std::ofstream(outDir + "/" + seed.name, std::ios::binary)
            .write(reinterpret_cast<const char*>(input.data()),
                   static_cast<std::streamsize>(input.size()));
    };

    std::string requestText;
    for (const Seed& seed : seeds)
        session(seed, seed.call.what == hostile::kTzGenP10WithDevSign && seed.call.a == 1
                          ? &requestText
                          : nullptr);
    // The bank's certificate for the RSA-1024 request, written and found.
    const std::vector<uint8_t> cert = IssueFor(requestText, rsa);
    if (cert.empty()) {
        std::fprintf(stderr, "no certificate issued\n");
        ++failures;
    } else {
        session({"write-cert", {hostile::kTzWriteCert, 0, 0, 0, rsa, cert}, TZ_OK}, nullptr);
        const std::string subject = "CN=" + rsa;
        const std::vector<uint8_t> text(subject.begin(), subject.end());
        session({"check-cert", {hostile::kTzCheckCert, 0, 0, 0, rsa, text}, 1}, nullptr);
    }
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    return failures;
}
