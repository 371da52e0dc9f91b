// Where TzCheckCert's scan stops, on the software key behind a module that
// disturbs one chosen call.
#include <gtest/gtest.h>

#include "corvane/keyinf.h"
#include "softkey_fixture.h"

namespace corvane {
namespace {

using namespace corvane::testing;

constexpr const char* kSerial = "CVK1A0000001";
constexpr uint32_t kFault = 0xA10000FFu;

class ScanOnSoftKey : public SoftKeyFixture {
protected:
    void SetUp() override {
        Open(CORVANE_WRAPMW_MODULE);
        wrap_ = dlopen(CORVANE_WRAPMW_MODULE, RTLD_NOW | RTLD_LOCAL);
        ASSERT_NE(wrap_, nullptr);
        fail_ = reinterpret_cast<void (*)(uint32_t, uint32_t, uint32_t, int64_t)>(
            dlsym(wrap_, "wrapmw_fail"));
        ASSERT_NE(fail_, nullptr);
        AddKey(kSerial);
        ca_ = NewEcKey("P-256");
        // Two containers whose certificates carry the same subject, each
        // beside its own matching key pair.
        for (uint32_t i = 0; i < 2; ++i) {
            NewContainer(kSerial, i ? "second" : "first", i ? TZ_KEY_TYPE_RSA : TZ_KEY_TYPE_SM2);
            EvpPkeyPtr pair = PairKey(kSerial, i, TZ_KEY_SPEC_SIGNATURE);
            const Der der = SimpleCertificate(pair.get(), ca_.get(), "Twice");
            ASSERT_EQ(TzWriteCert(kSerial, der.data(), uint32_t(der.size())), 0u);
        }
        ASSERT_EQ(TzCheckCert(kSerial, "CN=Twice"), 1);
    }
    void* wrap_ = nullptr;
    void (*fail_)(uint32_t, uint32_t, uint32_t, int64_t) = nullptr;
    EvpPkeyPtr ca_;
};

TEST_F(ScanOnSoftKey, StopsAndSkips) {
    struct Case {
        const char* name;
        uint32_t op, nth, result;
        int64_t state;
        int32_t answer;
    };
    const Case cases[] = {
        {"no usable key pair in the first", 352, 1, 0, 0, 0},
        {"state fails in the first", 352, 1, kFault, -1, 0},
        {"export fails in the first", 508, 1, kFault, -1, 0},
        {"stopped after a match: state", 352, 2, kFault, -1, 1},
        {"stopped after a match: unusable pair", 352, 2, 0, 3, 1},
        {"stopped after a match: export", 508, 2, kFault, -1, 1},
        {"first certificate unreadable: skipped", 108, 1, kFault, -1, 1},
        {"second certificate unreadable: skipped", 108, 2, kFault, -1, 1},
        {"out of memory reading the first certificate: stopped", 108, 1, TZ_NO_MEMORY, -1, 0},
        {"out of memory after a match: stopped", 108, 2, TZ_NO_MEMORY, -1, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fail_(c.op, c.nth, c.result, c.state);
        EXPECT_EQ(TzCheckCert(kSerial, "CN=Twice"), c.answer);
    }
    fail_(0, 0, 0, -1);
    EXPECT_EQ(TzCheckCert(kSerial, "CN=Twice"), 1);
}

}  // namespace
}  // namespace corvane
