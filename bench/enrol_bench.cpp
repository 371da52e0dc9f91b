// A whole enrolment (TzGenP10WithDevSign, RSA-2048 key, SHA-1) on the
// software key, reached through a module that times the key's side of each
// call: the library's own CPU time is the call's thread CPU time less the
// key's. The key's RSA key generation is most of the wall time.
#include <benchmark/benchmark.h>
#include <dlfcn.h>
#include <stdlib.h>
#include <time.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/keyinf.h"
#include "corvane/softkey_control.h"
#include "platform/settings.h"
#include "test_keys.h"

namespace {

constexpr char kSerial[] = "BENCH-ENROL-01";
// The key takes at most 32 containers; it is provisioned anew before that.
constexpr int kEnrolmentsPerKey = 30;

uint64_t ThreadCpuNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// A store and settings of this process in a temporary directory, the
// library pointed at the timing module, and the key's control interface.
struct EnrolEnv {
    std::string root;
    decltype(&CvskKeyProvision) provision = nullptr;
    decltype(&CvskKeyRemove) remove = nullptr;
    void (*read)(uint64_t*, uint64_t*) = nullptr;
    void (*reset)() = nullptr;
    bool ready = false;

    EnrolEnv() {
        std::string base = std::filesystem::temp_directory_path().string() + "/enrol-bench-XXXXXX";
        std::vector<char> tmpl(base.begin(), base.end());
        tmpl.push_back('\0');
        if (!mkdtemp(tmpl.data())) return;
        root = tmpl.data();
        const std::string settings = root + "/keyinf.conf", store = root + "/store";
        std::ofstream(settings) << "root_key = BenchEnrolRoot01\ndiversification_tag = EBK1\n";
        setenv("CORVANE_KEYINF_CONF", settings.c_str(), 1);
        setenv("CORVANE_SOFTKEY_DIR", store.c_str(), 1);
        setenv("CORVANE_MIDDLEWARE", CORVANE_KEYTIME_MODULE, 1);
        unsetenv("CORVANE_REGISTRY_ROOT");
        corvane::platform::ResetSettingsForTesting();
        corvane::testsupport::SeedSoftKeyStore(store);
        void* key = dlopen(CORVANE_SOFTKEY_MODULE, RTLD_NOW | RTLD_LOCAL);
        void* timing = dlopen(CORVANE_KEYTIME_MODULE, RTLD_NOW | RTLD_LOCAL);
        if (!key || !timing) return;
        provision = reinterpret_cast<decltype(provision)>(dlsym(key, "CvskKeyProvision"));
        remove = reinterpret_cast<decltype(remove)>(dlsym(key, "CvskKeyRemove"));
        read = reinterpret_cast<decltype(read)>(dlsym(timing, "keytime_read"));
        reset = reinterpret_cast<decltype(reset)>(dlsym(timing, "keytime_reset"));
        ready = provision && remove && read && reset;
    }
    ~EnrolEnv() {
        std::error_code ec;
        if (!root.empty()) std::filesystem::remove_all(root, ec);
    }
    bool NewKey() {
        (void)remove(nullptr, kSerial);
        if (provision(nullptr, kSerial, CVSK_DEVICE_RSA2048, 0x01020304, 1) != 0) return false;
        corvane::testsupport::KeepSoftKeyCa(root + "/store");
        return true;
    }
    static EnrolEnv& Get() {
        static EnrolEnv env;
        return env;
    }
};

void EnrolRsa2048(benchmark::State& state, bool initialised) {
    EnrolEnv& env = EnrolEnv::Get();
    if (!env.ready || !env.NewKey()) return state.SkipWithError("software key not set up");
    if (initialised && TzInitialize() != 0) return state.SkipWithError("TzInitialize failed");
    std::vector<char> request(16384), envelope(16384);
    uint64_t library = 0, key = 0, calls = 0;
    int onKey = 0;
    for (auto _ : state) {
        if (onKey == kEnrolmentsPerKey) {
            state.PauseTiming();
            if (!env.NewKey()) return state.SkipWithError("software key not set up");
            onKey = 0;
            state.ResumeTiming();
        }
        ++onKey;
        uint32_t requestLength = uint32_t(request.size()),
                 envelopeLength = uint32_t(envelope.size());
        env.reset();
        const uint64_t start = ThreadCpuNanoseconds();
        const uint32_t s = TzGenP10WithDevSign(kSerial, 2, 2, request.data(), &requestLength,
                                               envelope.data(), &envelopeLength);
        const uint64_t total = ThreadCpuNanoseconds() - start;
        if (s != 0) return state.SkipWithError("enrolment failed");
        uint64_t inKey = 0, n = 0;
        env.read(&inKey, &n);
        library += total - inKey;
        key += inKey;
        calls += n;
    }
    using benchmark::Counter;
    state.counters["library_cpu_us"] = Counter(double(library) / 1e3, Counter::kAvgIterations);
    state.counters["key_cpu_us"] = Counter(double(key) / 1e3, Counter::kAvgIterations);
    state.counters["key_calls"] = Counter(double(calls), Counter::kAvgIterations);
    if (initialised) (void)TzUninitialize();
}

// As a client calls it (each call starts and stops the runtime), and with a
// TzInitialize reference held.
BENCHMARK_CAPTURE(EnrolRsa2048, plain, false)
    ->Name("BM_EnrolRsa2048Sha1/own")
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(EnrolRsa2048, initialised, true)
    ->Name("BM_EnrolRsa2048Sha1Initialised/own")
    ->Iterations(20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
