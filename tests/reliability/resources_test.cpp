// What LeakSanitizer and valgrind do not count: descriptors, mappings and
// shared objects. Many full starts and stops of the runtime (each
// certificate query without TzInitialize is one), failed queries and key
// exports on the software key leave the process holding what it held
// before; so does loading and unloading the library many times.
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <malloc.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "corvane/keyinf.h"
#include "hex.h"
#include "softkey_env.h"
#include "test_pki.h"

namespace corvane {
namespace {

namespace sk = enrol::softkey;

// Entries of dir whose name holds `part` (all with an empty one).
// Entries of `dir` whose names end with `suffix` (all of them for none).
size_t Count(const std::filesystem::path& dir, const std::string& suffix = "") {
    std::error_code ec;
    size_t n = 0;
    for (auto it = std::filesystem::directory_iterator(dir, ec);
         !ec && it != std::filesystem::directory_iterator(); it.increment(ec))
        if (it->path().filename().string().ends_with(suffix)) ++n;
    return n;
}

#if defined(__SANITIZE_ADDRESS__)
// The sanitizer's allocator maps more as it goes (freed memory waits in its
// quarantine) and is not the one mallinfo2 reads: in that build only
// mappings of files count, memory files and /dev/shm objects among them,
// and LeakSanitizer counts what is left on the heap.
constexpr bool kSanitizerAllocator = true;
#else
constexpr bool kSanitizerAllocator = false;
#endif

size_t Mappings() {
    std::ifstream maps("/proc/self/maps");
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        if (!kSanitizerAllocator || line.find(" /") != std::string::npos) ++n;
    return n;
}

struct Held {
    size_t descriptors, mappings, shared;
    bool operator==(const Held&) const = default;
};

// Shared objects: those named for this process, "..._<pid>" (others belong
// to whatever else runs on the machine).
Held Now() {
    return {Count("/proc/self/fd"), Mappings(), Count("/dev/shm", "_" + std::to_string(getpid()))};
}

std::ostream& operator<<(std::ostream& os, const Held& h) {
    return os << h.descriptors << " descriptors, " << h.mappings << " mappings, " << h.shared
              << " shared objects";
}

std::string Base64(const enrol::pki::Der& der) {
    std::string text(4 * ((der.size() + 2) / 3) + 1, '\0');
    const int n = EVP_EncodeBlock(reinterpret_cast<uint8_t*>(text.data()), der.data(),
                                  static_cast<int>(der.size()));
    text.resize(static_cast<size_t>(n));
    return text;
}

TEST(Resources, RepeatedCallsHoldNothingMore) {
    const std::string serial = "RES-SM2-0001";
    sk::ScopedKey key(serial, CVSK_DEVICE_SM2);
    ASSERT_TRUE(key.ok());
    EvpPkeyPtr issuer = enrol::pki::NewRsaKey(1024);
    EvpPkeyPtr subject = enrol::pki::NewSm2Key();
    const std::string text = Base64(enrol::pki::MakeCertificate(
        subject.get(), issuer.get(), corvane::testing::Hex("01 02"), "Bank CA", serial));

    // One round of everything binds the middleware and loads what stays
    // loaded for the process; only then is the count taken.
    auto round = [&] {
        char sn[64], subj[256], iss[256], after[16], before[16];
        int32_t days = 0;
        bool ok = GetCertAttribute(text.c_str(), static_cast<int32_t>(text.size()), sn, subj, iss,
                                   after, before, &days) == 0;
        ok &= GetCertAttribute("QUFB", 4, sn, subj, iss, after, before, &days) == TZ_BAD_DATA;
        ok &= TzInitialize() == 0 && TzUninitialize() == 0;
        BSTR s = GetKeySN(1);
        ok &= s != nullptr;
        SysFreeString(s);
        ok &= TzCheckCert(serial.c_str(), "CN=nobody") == 0;
        return ok;
    };
    ASSERT_TRUE(round());
    const Held before = Now();
    for (int i = 0; i < 2000; ++i) ASSERT_TRUE(round()) << "round " << i;
    EXPECT_EQ(Now(), before);
}

// Resident bytes and heap bytes in use.
size_t Resident() {
    std::ifstream statm("/proc/self/statm");
    size_t total = 0, resident = 0;
    statm >> total >> resident;
    return resident * size_t(sysconf(_SC_PAGESIZE));
}
size_t HeapInUse() {
    const struct mallinfo2 m = mallinfo2();
    return m.uordblks + m.hblkhd;
}

// A client that loads the library for a task, calls TzInitialize and
// unloads it, with TzUninitialize or without, over and over: each unloading
// gives back everything that copy of the library held.
TEST(Resources, UnloadingTheLibraryGivesBackWhatItHeld) {
    // A killed process of an older build may have left objects under this
    // process's ID: only what the cycles add counts.
    const std::string pid = "_" + std::to_string(getpid());
    const size_t leftover = Count("/dev/shm", pid);
    auto cycle = [](int i) {
        void* lib = dlopen(CORVANE_LIBRARY, RTLD_NOW | RTLD_LOCAL);
        if (!lib) return false;
        using InitFn = uint32_t(TZ_API*)();
        auto init = reinterpret_cast<InitFn>(dlsym(lib, "TzInitialize"));
        auto uninit = reinterpret_cast<InitFn>(dlsym(lib, "TzUninitialize"));
        bool ok = init != nullptr && uninit != nullptr && init() == 0;
        if (i % 2) ok &= uninit() == 0;  // stopped: the runtime's memory is still kept
        ok &= dlclose(lib) == 0;
        // Really unloaded, or nothing here would be measured.
        ok &= dlopen(CORVANE_LIBRARY, RTLD_NOW | RTLD_NOLOAD) == nullptr;
        return ok;
    };
    // The loader's and the allocator's caches settle in the first cycles.
    for (int i = 0; i < 10; ++i) ASSERT_TRUE(cycle(i)) << "cycle " << i;
    const Held before = Now();
    const size_t resident = Resident(), heap = HeapInUse();
    for (int i = 0; i < 1000; ++i) ASSERT_TRUE(cycle(i)) << "cycle " << i;
    EXPECT_EQ(Now(), before);
    EXPECT_EQ(Count("/dev/shm", pid), leftover);
    if (!kSanitizerAllocator) {
        // 1000 cycles: a leak of 64 bytes each would pass neither.
        EXPECT_LT(HeapInUse(), heap + 64 * 1024) << "heap grew from " << heap;
        EXPECT_LT(Resident(), resident + 256 * 1024) << "resident size grew from " << resident;
    }
}

}  // namespace
}  // namespace corvane
