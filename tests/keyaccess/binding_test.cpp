// Binding of the middleware as a caller of the shared library sees it. A
// failed binding leaves nothing bound, so a test may fail it many times; a
// successful one lasts for the process (CTest runs each case on its own).
#include <gtest/gtest.h>

#include <dlfcn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/keyinf.h"
#include "corvane/middleware.h"
#include "hang_guard.h"
#include "temp_dir.h"
#include "testmw.h"

namespace {

namespace fs = std::filesystem;

constexpr uint32_t kListSize =
    sizeof(void*) == 4 ? 588u : static_cast<uint32_t>(sizeof(SlotFunctionList));

// Each key export that binds first, reduced to "the binding's code": the
// status exports return it; the others give non-zero for "failed" (a null
// BSTR, TzCheckCert 0).
struct KeyExport {
    const char* name;
    std::function<uint32_t()> call;
    bool reportsStatus;
};

const std::vector<KeyExport>& KeyExports() {
    static const std::vector<KeyExport> exports = {
        {"CheckKeyCSP", [] { return CheckKeyCSP(1); }, true},
        {"TzGetSN",
         [] {
             uint32_t length = 0;
             return TzGetSN(nullptr, &length);
         },
         true},
        {"TzGenP10WithDevSign",
         [] {
             char request[64], envelope[64];
             uint32_t rl = sizeof request, el = sizeof envelope;
             return TzGenP10WithDevSign("SN", 1, 2, request, &rl, envelope, &el);
         },
         true},
        {"TzWriteCert",
         [] {
             const uint8_t der[] = {0x30, 0x00};
             return TzWriteCert("SN", der, sizeof der);
         },
         true},
        {"GetKeySN",
         [] {
             BSTR b = GetKeySN(1);
             SysFreeString(b);
             return b ? 0u : 1u;
         },
         false},
        {"GetKeyType",
         [] {
             BSTR b = GetKeyType(1);
             SysFreeString(b);
             return b ? 0u : 1u;
         },
         false},
        {"TzCheckCert", [] { return TzCheckCert("SN", "CN=x") == 0 ? 1u : 0u; }, false},
    };
    return exports;
}

// A size query of the joined serials: a key export that binds first.
uint32_t QuerySerials() {
    uint32_t length = 0;
    return TzGetSN(nullptr, &length);
}

bool AllZero(const void* p, size_t n) {
    const auto* b = static_cast<const uint8_t*>(p);
    for (size_t i = 0; i < n; ++i)
        if (b[i]) return false;
    return true;
}

class Binding : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        dir_ = temp_.path();
    }
    void TearDown() override { unsetenv("CORVANE_MIDDLEWARE"); }
    TestMwState* UseTestMw() {
        setenv("CORVANE_MIDDLEWARE", CORVANE_TESTMW, 1);
        TestMwState* st = TestMwOpen(CORVANE_TESTMW);
        EXPECT_NE(st, nullptr) << dlerror();
        return st;
    }
    corvane::testing::TempDir temp_{"corvane-binding"};
    fs::path dir_;
};

// A failing binding: every key export gives its code (or null / 0), and each
// call tries again.
void ExpectEveryKeyExportFails(uint32_t code, TestMwState* st) {
    for (const KeyExport& e : KeyExports()) {
        SCOPED_TRACE(e.name);
        const uint32_t before = st ? st->getListCalls : 0;
        const uint32_t got = e.call();
        if (e.reportsStatus) {
            EXPECT_EQ(got, code);
        } else {
            EXPECT_NE(got, 0u);
        }
        if (st) {
            EXPECT_EQ(st->getListCalls, before + 1);
        }
    }
}

TEST_F(Binding, MissingModuleIs126AndNextCallTriesAgain) {
    const fs::path path = dir_ / "libmw.so";
    setenv("CORVANE_MIDDLEWARE", path.string().c_str(), 1);
    ExpectEveryKeyExportFails(126, nullptr);
    ExpectEveryKeyExportFails(126, nullptr);

    fs::copy_file(CORVANE_TESTMW, path);
    TestMwState* st = TestMwOpen(path.string().c_str());
    ASSERT_NE(st, nullptr);
    EXPECT_NE(QuerySerials(), 126u);
    EXPECT_EQ(st->getListCalls, 1u);
    EXPECT_EQ(TESTMW_OP(st, SlotInitialize)->calls, 1u);
}

// The loader would wait forever on a FIFO and read a device to its end: the
// module must be a regular file (a link to one is followed, as a
// libfoo.so -> libfoo.so.1 link is).
TEST_F(Binding, ModuleThatIsNoRegularFileIs126WithoutWaiting) {
    corvane::testsupport::HangGuard guard;
    ASSERT_EQ(mkfifo((dir_ / "fifo.so").string().c_str(), 0600), 0);
    fs::create_symlink(dir_ / "fifo.so", dir_ / "link-to-fifo.so");
    fs::create_directory(dir_ / "dir.so");
    for (const std::string& path :
         {(dir_ / "fifo.so").string(), (dir_ / "link-to-fifo.so").string(),
          std::string("/dev/zero"), (dir_ / "dir.so").string()}) {
        SCOPED_TRACE(path);
        setenv("CORVANE_MIDDLEWARE", path.c_str(), 1);
        ExpectEveryKeyExportFails(126, nullptr);
    }
    fs::create_symlink(CORVANE_TESTMW, dir_ / "link.so");
    setenv("CORVANE_MIDDLEWARE", (dir_ / "link.so").string().c_str(), 1);
    TestMwState* st = TestMwOpen(CORVANE_TESTMW);
    ASSERT_NE(st, nullptr);
    EXPECT_NE(QuerySerials(), 126u);
    EXPECT_EQ(st->getListCalls, 1u);
}

TEST_F(Binding, RelativeModulePathIsRefused) {
    fs::copy_file(CORVANE_TESTMW, dir_ / "libmw.so");
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    for (const char* value : {"libmw.so", "./libmw.so", "../" /* dir */ "x/libmw.so"}) {
        SCOPED_TRACE(value);
        setenv("CORVANE_MIDDLEWARE", value, 1);
        EXPECT_EQ(QuerySerials(), 126u);
    }
    fs::current_path(cwd);
    EXPECT_EQ(dlopen((dir_ / "libmw.so").string().c_str(), RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(Binding, ModuleWithoutFunctionListIsUnloaded) {
    setenv("CORVANE_MIDDLEWARE", CORVANE_TESTMW_NOSYM, 1);
    ExpectEveryKeyExportFails(TZ_NO_FUNCTION_LIST, nullptr);
    EXPECT_EQ(dlopen(CORVANE_TESTMW_NOSYM, RTLD_NOW | RTLD_NOLOAD), nullptr);
}

TEST_F(Binding, FunctionListFailureIsReturned) {
    TestMwState* st = UseTestMw();
    ASSERT_NE(st, nullptr);
    st->getListResult = 0xA0000777u;
    ExpectEveryKeyExportFails(0xA0000777u, st);
    ASSERT_NE(st->seenList, nullptr);
    EXPECT_TRUE(AllZero(st->seenList, sizeof(SlotFunctionList)));
    EXPECT_EQ(TESTMW_OP(st, SlotInitialize)->calls, 0u);
}

TEST_F(Binding, InitializeFailureZeroFillsTheRecord) {
    TestMwState* st = UseTestMw();
    ASSERT_NE(st, nullptr);
    TESTMW_OP(st, SlotInitialize)->result = 0xA0001234u;
    ExpectEveryKeyExportFails(0xA0001234u, st);
    ASSERT_NE(st->seenList, nullptr);
    EXPECT_TRUE(AllZero(st->seenList, sizeof(SlotFunctionList)));
    EXPECT_EQ(TESTMW_OP(st, SlotInitialize)->calls, KeyExports().size());

    TESTMW_OP(st, SlotInitialize)->result = 0;
    EXPECT_NE(QuerySerials(), 0xA0001234u);
    EXPECT_EQ(st->seenList->SlotInitialize != nullptr, true);
}

// A list that is not what the library needs is refused before SlotInitialize.
TEST_F(Binding, IncompleteListIsRefused) {
    TestMwState* st = UseTestMw();
    ASSERT_NE(st, nullptr);
    struct Row {
        const char* name;
        int64_t size, version;
        size_t absentOffset;  // offsetof of an operation left out; 0: none
    };
    std::vector<Row> rows = {
        {"size too small", kListSize - 4, -1, 0},
        {"size too large", kListSize + 4, -1, 0},
        {"size zero", 0, -1, 0},
        {"older version", -1, 0x60200, 0},
        {"newer version", -1, 0x60301, 0},
        {"version zero", -1, 0, 0},
    };
#define ABSENT(member) \
    rows.push_back({#member " absent", -1, -1, offsetof(SlotFunctionList, member)})
    ABSENT(SlotInitialize);
    ABSENT(SlotEnumerate);
    ABSENT(SlotBeginExchange);
    ABSENT(SlotEndExchange);
    ABSENT(SlotGetInfo);
    ABSENT(ContainerCreate);
    ABSENT(ContainerControl);
    ABSENT(ContainerEnumerate);
    ABSENT(KeyPairGenerate);
    ABSENT(CertificateWrite);
    ABSENT(CertificateRead);
    ABSENT(DeviceAuthenticate);
    ABSENT(SlotControl);
    ABSENT(GetChallenge);
    ABSENT(GetDeviceInfo);
    ABSENT(SlotGetSerialNumber);
    ABSENT(SignRequest);
    ABSENT(KeyPairGetState);
    ABSENT(Transmit);
    ABSENT(SelectFile);
    ABSENT(PublicKeyExport);
#undef ABSENT
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        st->seenList = nullptr;
        st->listSize = r.size;
        st->listVersion = r.version;
        for (TestMwOp& op : st->ops) op.absent = 0;
        if (r.absentOffset) st->ops[(r.absentOffset - 8) / sizeof(void*)].absent = 1;
        const uint32_t before = st->getListCalls;
        EXPECT_EQ(QuerySerials(), TZ_NO_FUNCTION_LIST);
        EXPECT_EQ(st->getListCalls, before + 1);
        EXPECT_EQ(TESTMW_OP(st, SlotInitialize)->calls, 0u);
        ASSERT_NE(st->seenList, nullptr);
        EXPECT_TRUE(AllZero(st->seenList, sizeof(SlotFunctionList)));
    }
}

TEST_F(Binding, SuccessWritesSizeAndVersionFirstAndBindsOnce) {
    TestMwState* st = UseTestMw();
    ASSERT_NE(st, nullptr);
    // Garbage the module would otherwise see if the library wrote nothing.
    EXPECT_NE(QuerySerials(), 126u);
    EXPECT_EQ(st->getListCalls, 1u);
    EXPECT_EQ(st->seenSize, kListSize);
    EXPECT_EQ(st->seenVersion, TZ_FUNCTION_LIST_VERSION);
    EXPECT_EQ(TESTMW_OP(st, SlotInitialize)->calls, 1u);
    for (const KeyExport& e : KeyExports()) {
        SCOPED_TRACE(e.name);
        (void)e.call();
    }
    EXPECT_EQ(st->getListCalls, 1u);
    EXPECT_EQ(TESTMW_OP(st, SlotInitialize)->calls, 1u);
    // Once bound, a later failure of the module to load cannot unbind it.
    setenv("CORVANE_MIDDLEWARE", (dir_ / "missing.so").string().c_str(), 1);
    EXPECT_NE(QuerySerials(), 126u);
}

TEST_F(Binding, TwoThreadsBindOnce) {
    TestMwState* st = UseTestMw();
    ASSERT_NE(st, nullptr);
    std::vector<std::thread> threads;
    for (int i = 0; i < 8; ++i) threads.emplace_back([] { (void)QuerySerials(); });
    for (auto& t : threads) t.join();
    EXPECT_EQ(st->getListCalls, 1u);
    EXPECT_EQ(TESTMW_OP(st, SlotInitialize)->calls, 1u);
}

// Exports that do not bind: key detection, the CSP name, the certificate
// attribute query.
TEST_F(Binding, ExportsThatDoNotBind) {
    TestMwState* st = UseTestMw();
    ASSERT_NE(st, nullptr);
    (void)DetectKeys();
    SysFreeString(GetKeyCSP(1));
    char a[64], b[1024], c[1024], d[16], e[16];
    int32_t days = 0;
    (void)GetCertAttribute("MA==", 4, a, b, c, d, e, &days);
    EXPECT_EQ(st->getListCalls, 0u);
}

TEST(BstrHelpers, NullIsHarmless) {
    EXPECT_EQ(SysStringLen(nullptr), 0u);
    SysFreeString(nullptr);
}

}  // namespace
