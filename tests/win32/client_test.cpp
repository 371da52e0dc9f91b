// The DLL as a Windows client uses it: loaded with LoadLibraryW from a
// directory of its own with the middleware beside it, each of the twelve
// exports found by its undecorated name and called through a stdcall
// pointer, the results checked against the scripted middleware. The stack
// pointer is compared across every call, so a callee that does not remove
// its arguments fails the test. No SCOPED_TRACE here: the program ends as any
// process does (see tests/support/platform/win32/gtest_main.cpp).
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <vector>

#include "test_certs.h"
#include "testmw.h"

namespace {

namespace fs = std::filesystem;

using InitializeFn = uint32_t(__stdcall*)();
using DetectKeysFn = int32_t(__stdcall*)();
using IndexBstrFn = BSTR(__stdcall*)(uint32_t);
using IndexStatusFn = uint32_t(__stdcall*)(uint32_t);
using GetSnFn = uint32_t(__stdcall*)(char*, uint32_t*);
using GenP10Fn = uint32_t(__stdcall*)(const char*, uint32_t, uint32_t, char*, uint32_t*, char*,
                                      uint32_t*);
using WriteCertFn = uint32_t(__stdcall*)(const char*, const uint8_t*, uint32_t);
using CheckCertFn = int32_t(__stdcall*)(const char*, const char*);
using CertAttributeFn = uint32_t(__stdcall*)(const char*, int32_t, char*, char*, char*, char*,
                                             char*, int32_t*);

const char* const kExports[] = {"TzInitialize", "TzUninitialize", "DetectKeys",
                                "GetKeyCSP",    "CheckKeyCSP",    "GetKeySN",
                                "GetKeyType",   "TzGetSN",        "TzGenP10WithDevSign",
                                "TzWriteCert",  "TzCheckCert",    "GetCertAttribute"};

// The stack pointer's change across one call: 0 when caller and callee
// agree on who removes the arguments.
template <typename Fn, typename... Args>
auto Call(int* moved, Fn fn, Args... args) {
    uintptr_t before, after;
    __asm__ volatile("mov %%esp, %0" : "=r"(before) : : "memory");
    auto result = fn(args...);
    __asm__ volatile("mov %%esp, %0" : "=r"(after) : : "memory");
    *moved += static_cast<int>(before - after);
    return result;
}

std::string Text(BSTR b) {
    std::string out;
    for (UINT i = 0; b && i < SysStringLen(b); ++i) out.push_back(static_cast<char>(b[i]));
    return out;
}

class Client : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "corvane-client-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        ASSERT_EQ(unsetenv("CORVANE_MIDDLEWARE"), 0);
        fs::copy_file(fs::path(CORVANE_DLL), dir_ / "CorvaneKeyInfUser.dll");
        fs::copy_file(fs::path(CORVANE_TESTMW), dir_ / "TzCorvaneCspV2.dll");
        mw_ = TestMwOpen((dir_ / "TzCorvaneCspV2.dll").string().c_str());
        ASSERT_NE(mw_, nullptr);
        mw_->slotCount = 2;
        mw_->slots[0] = 11;
        mw_->slots[1] = 12;
        std::strcpy(mw_->serials[0], "CVK-RSA-0001");
        std::strcpy(mw_->serials[1], "CVK-SM2-0002");
        dll_ = LoadLibraryW((dir_ / "CorvaneKeyInfUser.dll").wstring().c_str());
        ASSERT_NE(dll_, nullptr) << GetLastError();
    }
    void TearDown() override {
        if (dll_) FreeLibrary(dll_);
        std::error_code ignored;
        fs::remove_all(dir_, ignored);  // the middleware stays loaded
    }
    template <typename Fn>
    Fn Export(const char* name) {
        return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(dll_, name)));
    }
    fs::path dir_;
    TestMwState* mw_ = nullptr;
    HMODULE dll_ = nullptr;
};

TEST_F(Client, ExactlyTheTwelveExportsByUndecoratedName) {
    for (const char* name : kExports) EXPECT_NE(GetProcAddress(dll_, name), nullptr) << name;
    for (const char* name : {"TzInitialize@0", "_TzInitialize@0", "SysFreeString", "SysStringLen",
                             "DllMain", "SlotGetFunctionList"}) {
        EXPECT_EQ(GetProcAddress(dll_, name), nullptr) << name;
    }
}

TEST_F(Client, EveryExportAgainstTheScriptedMiddleware) {
    int moved = 0;
    auto init = Export<InitializeFn>("TzInitialize");
    auto uninit = Export<InitializeFn>("TzUninitialize");
    EXPECT_EQ(Call(&moved, uninit), 0xFFFFFFFFu);
    EXPECT_EQ(Call(&moved, init), 0u);
    EXPECT_EQ(Call(&moved, init), 0u);

    // Key detection counts USB devices: Wine's own HID devices are no keys.
    EXPECT_EQ(Call(&moved, Export<DetectKeysFn>("DetectKeys")), 0);
    EXPECT_EQ(Call(&moved, Export<IndexBstrFn>("GetKeyCSP"), 1u), nullptr);

    BSTR sn = Call(&moved, Export<IndexBstrFn>("GetKeySN"), 2u);
    EXPECT_EQ(Text(sn), "CVK-SM2-0002");
    SysFreeString(sn);  // the client's own OLEAUT32 frees it
    BSTR type = Call(&moved, Export<IndexBstrFn>("GetKeyType"), 1u);
    EXPECT_EQ(Text(type), "CVK-RS");
    SysFreeString(type);
    EXPECT_EQ(Call(&moved, Export<IndexBstrFn>("GetKeySN"), 3u), nullptr);

    auto getSn = Export<GetSnFn>("TzGetSN");
    uint32_t length = 0;
    EXPECT_EQ(Call(&moved, getSn, static_cast<char*>(nullptr), &length), 0u);
    EXPECT_EQ(length, 26u);
    std::vector<char> joined(length, '#');
    EXPECT_EQ(Call(&moved, getSn, joined.data(), &length), 0u);
    EXPECT_STREQ(joined.data(), "CVK-RSA-0001|CVK-SM2-0002");

    // Whether the provider is registered depends on which tests of the
    // shared prefix ran before (the CLI tests register it); the provider
    // tests, run alone, check the registry's answers. Past the keys found:
    auto checkCsp = Export<IndexStatusFn>("CheckKeyCSP");
    EXPECT_EQ(Call(&moved, checkCsp, 3u), 0x10000001u);

    corvane::EvpPkeyPtr key = corvane::testing::NewEcKey("P-256");
    const corvane::testing::Der cert =
        corvane::testing::SimpleCertificate(key.get(), key.get(), "CVK-RSA-0001");
    auto writeCert = Export<WriteCertFn>("TzWriteCert");
    EXPECT_EQ(
        Call(&moved, writeCert, "CVK-RSA-0001", cert.data(), static_cast<uint32_t>(cert.size())),
        0xE0600008u);  // no container holds its key
    TESTMW_OP(mw_, SlotBeginExchange)->result = 0xA0000042u;
    EXPECT_EQ(
        Call(&moved, writeCert, "CVK-RSA-0001", cert.data(), static_cast<uint32_t>(cert.size())),
        0xA0000042u);
    TESTMW_OP(mw_, SlotBeginExchange)->result = 0;
    EXPECT_EQ(Call(&moved, Export<CheckCertFn>("TzCheckCert"), "CVK-RSA-0001", "CN=CVK-RSA-0001"),
              0);

    char request[4096], envelope[4096];
    uint32_t requestLength = sizeof request, envelopeLength = sizeof envelope;
    const uint32_t calls = TESTMW_OP(mw_, SlotGetSerialNumber)->calls;
    EXPECT_EQ(Call(&moved, Export<GenP10Fn>("TzGenP10WithDevSign"), "NO-SUCH-KEY", 2u, 2u, request,
                   &requestLength, envelope, &envelopeLength),
              0xE0600008u);
    EXPECT_EQ(TESTMW_OP(mw_, SlotGetSerialNumber)->calls, calls + 2);  // both slots asked

    const std::vector<corvane::testing::NameEntry> name = {
        {"2.5.4.6", V_ASN1_PRINTABLESTRING, "CN"},
        {"2.5.4.10", V_ASN1_UTF8STRING, "Test"},
        {"2.5.4.3", V_ASN1_UTF8STRING, "Zhang San"}};
    const std::string text = corvane::testing::Base64(corvane::testing::MakeCertificate(
        {name, name, {0x9A}, 1735675200 - 86400, 1735675200}, key.get(), key.get()));
    char serial[8] = {}, subject[64] = {}, issuer[64] = {}, after[16] = {}, before[16] = {};
    int32_t days = 0;
    EXPECT_EQ(
        Call(&moved, Export<CertAttributeFn>("GetCertAttribute"), text.c_str(),
             static_cast<int32_t>(text.size()), serial, subject, issuer, after, before, &days),
        0u);
    EXPECT_STREQ(serial, "009A");
    EXPECT_STREQ(subject, "C=CN,O=Test,CN=Zhang San");
    EXPECT_EQ(std::string(after, 15), "20241231 200000");  // the tests run in UTC
    EXPECT_EQ(std::string(before, 15), "20241230 200000");
    EXPECT_LT(days, 0);

    EXPECT_EQ(Call(&moved, uninit), 0u);
    EXPECT_EQ(Call(&moved, uninit), 0u);
    EXPECT_EQ(Call(&moved, uninit), 0xFFFFFFFFu);
    EXPECT_EQ(moved, 0) << "a callee left its arguments on the stack";
}

TEST_F(Client, VersionResource) {
    wchar_t path[MAX_PATH];
    ASSERT_GT(GetModuleFileNameW(dll_, path, MAX_PATH), 0u);
    DWORD ignored = 0;
    const DWORD size = GetFileVersionInfoSizeW(path, &ignored);
    ASSERT_GT(size, 0u);
    std::vector<BYTE> info(size);
    ASSERT_TRUE(GetFileVersionInfoW(path, 0, size, info.data()));
    VS_FIXEDFILEINFO* fixed = nullptr;
    UINT n = 0;
    ASSERT_TRUE(VerQueryValueW(info.data(), L"\\", reinterpret_cast<void**>(&fixed), &n));
    EXPECT_EQ(fixed->dwFileVersionMS, (6u << 16) | 4u);
    EXPECT_EQ(fixed->dwFileVersionLS, (0u << 16) | 8u);
    EXPECT_EQ(fixed->dwFileType, static_cast<DWORD>(VFT_DLL));
    for (const wchar_t* key :
         {L"\\StringFileInfo\\040904B0\\FileVersion", L"\\StringFileInfo\\040904B0\\TzCommon"}) {
        wchar_t* value = nullptr;
        ASSERT_TRUE(VerQueryValueW(info.data(), key, reinterpret_cast<void**>(&value), &n)) << key;
        EXPECT_EQ(std::wstring(value), L"6.4.0.8");
    }
}

// Whether the runtime's named mutex or mapping of this process exists in
// the session ("Local\ZidazurV2_<kind>_<guid>_<pid>").
enum class Object { Mutex, MapFile };
bool RuntimeObjectExists(Object kind) {
    const std::wstring name =
        std::wstring(L"Local\\ZidazurV2_") + (kind == Object::Mutex ? L"Mutex" : L"MapFile") +
        L"_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280_" + std::to_wstring(GetCurrentProcessId());
    HANDLE h = kind == Object::Mutex ? OpenMutexW(SYNCHRONIZE, FALSE, name.c_str())
                                     : OpenFileMappingW(FILE_MAP_READ, FALSE, name.c_str());
    if (h) CloseHandle(h);
    return h != nullptr;
}

// Loaded and unloaded again and again, also with the runtime left started:
// nothing of it runs after the DLL is gone (the process ends cleanly), and
// the runtime's named objects, kept from the first start on, go with the
// DLL whether or not TzUninitialize matched TzInitialize.
TEST_F(Client, UnloadAndLoadAgain) {
    for (int i = 0; i < 5; ++i) {
        auto init = Export<InitializeFn>("TzInitialize");
        ASSERT_NE(init, nullptr) << i;
        EXPECT_EQ(init(), 0u) << i;
        uint32_t length = 0;
        EXPECT_EQ(Export<GetSnFn>("TzGetSN")(nullptr, &length), 0u);
        if (i % 2) {
            EXPECT_EQ(Export<InitializeFn>("TzUninitialize")(), 0u);
        }
        EXPECT_TRUE(RuntimeObjectExists(Object::MapFile)) << i;
        EXPECT_TRUE(RuntimeObjectExists(Object::Mutex)) << i;
        ASSERT_TRUE(FreeLibrary(dll_));
        EXPECT_FALSE(RuntimeObjectExists(Object::MapFile)) << i;
        EXPECT_FALSE(RuntimeObjectExists(Object::Mutex)) << i;
        dll_ = LoadLibraryW((dir_ / "CorvaneKeyInfUser.dll").wstring().c_str());
        ASSERT_NE(dll_, nullptr) << i;
    }
}

}  // namespace
