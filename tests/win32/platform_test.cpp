// The Windows facilities behind the platform headers, as the system (here
// Wine) answers them.
#include <gtest/gtest.h>

#include <windows.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "keyaccess/detect.h"
#include "corvane/keyinf.h"
#include "platform/bstr.h"
#include "platform/cert_decoder.h"
#include "platform/env.h"
#include "platform/hid.h"
#include "platform/module.h"
#include "platform/registry.h"
#include "platform/settings.h"
#include "platform/time.h"
#include "platform/uuid.h"
#include "platform/win32/system.h"
#include "test_certs.h"
#include "testmw.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// HidEntryIds is checked twice: on whole device paths, then on where its reading stops.
TEST(HidPath, VendorAndProductFromTheDevicePath) {
    struct Row {
        const char* path;
        bool ok;
        // The vendor ID fills the high 16 bits and the product ID the low ones, so vid_1d99 with
        // pid_0a21 gives 0x1D990A21. Rows that fail hold 0 here only as a filler.
        uint32_t ids;
    };
    const Row rows[] = {
        {"\\\\?\\hid#vid_1d99&pid_0a21#6&1c2a3b4&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         true, 0x1D990A21},
        {"\\\\?\\HID#VID_1D99&PID_0A21&MI_00#7&2&0&0000#{4d1e55b2-f16f-11cf-88cb-001111000030}",
         true, 0x1D990A21},
        {"\\\\?\\hid#vid_845e&pid_0001#0&0000&0&0#{4d1e55b2-f16f-11cf-88cb-001111000030}", true,
         0x845E0001},
        // Fewer than four digits: what a conversion that stops at the '&' reads.
        {"\\\\?\\hid#vid_1d&pid_a21#x", true, 0x001D0A21},
        {"\\\\?\\hid#vid_1d99#x", false, 0},
        {"\\\\?\\hid#pid_0a21&vid_1d99#x", false, 0},  // pid_ only before vid_
        {"\\\\?\\root#system#0000", false, 0},
        {"", false, 0},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.path);
        uint32_t ids = 0;
        EXPECT_EQ(HidEntryIds(r.path, &ids), r.ok);
        // The IDs are compared on success only; what a failed call leaves in ids is not laid down
        // here.
        if (r.ok) {
            EXPECT_EQ(ids, r.ids);
        }
    }
    // Only the first 260 characters are read.
    uint32_t ids = 0;
    // The two IDs take 17 characters. After 240 others they end at 257 and are read whole; after
    // 245 they end at 262, so the last two digits are lost and pid_0a is read as 0x000A; after 250
    // only "vid_1d99&p" is left, and without a pid_ the entry is refused.
    EXPECT_TRUE(HidEntryIds(std::string(240, 'x') + "vid_1d99&pid_0a21", &ids));
    EXPECT_EQ(ids, 0x1D990A21u);
    EXPECT_TRUE(HidEntryIds(std::string(245, 'x') + "vid_1d99&pid_0a21", &ids));
    EXPECT_EQ(ids, 0x1D99000Au);  // two digits of the product ID left
    EXPECT_FALSE(HidEntryIds(std::string(250, 'x') + "vid_1d99&pid_0a21", &ids));
}

// Wine lists HID devices of its own (vendor 845e); they are no keys.
TEST(HidList, SystemDevicesThatAreNoKeysDoNotCount) {
    std::vector<uint32_t> ids;
    ASSERT_EQ(ListHidDevices(&ids), Status::Ok);
    uint32_t keys = 0;
    // The comparison adds 0 or 1. Counting from the same list keeps the test true on a machine
    // that has a key plugged in.
    for (uint32_t id : ids) keys += id == keyaccess::KeyDeviceIds();
    EXPECT_EQ(DetectKeys(), static_cast<int32_t>(keys));
    if (win32::RunningUnderWine()) {
        EXPECT_FALSE(ids.empty());
        EXPECT_EQ(keys, 0u);
        EXPECT_EQ(GetKeyCSP(1), nullptr);
    }
}

// HKEY_LOCAL_MACHINE itself, in the test's own Wine prefix.
class Registry : public ::testing::Test {
protected:
    static constexpr const wchar_t* kProvider =
        L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Tallowen eBank CSP for Corvane";
    // CORVANE_MIDDLEWARE names the same file that TestMwOpen gets, so the library's calls are
    // answered by the one slot scripted here: key index 1 exists, index 2 is past the end.
    void SetUp() override {
        mw_ = TestMwOpen(CORVANE_TESTMW);
        ASSERT_NE(mw_, nullptr);
        ASSERT_EQ(setenv("CORVANE_MIDDLEWARE", CORVANE_TESTMW, 1), 0);
        mw_->slotCount = 1;
        mw_->slots[0] = 7;
        std::strcpy(mw_->serials[0], "SN-1");
        // Other tests may have registered the provider in this registry, and a key left over would
        // turn the first lookup from 2 into 0. The result is ignored because the key is usually
        // absent.
        RegDeleteKeyW(HKEY_LOCAL_MACHINE, kProvider);
    }
    // Runs after a failed assertion too, so the registration does not reach later tests.
    void TearDown() override { RegDeleteKeyW(HKEY_LOCAL_MACHINE, kProvider); }
    TestMwState* mw_ = nullptr;
};

TEST_F(Registry, ProviderKeyIsLookedUpInTheSystemRegistry) {
    // On 64-bit Windows a 32-bit process has HKEY_LOCAL_MACHINE\SOFTWARE redirected. The key made
    // below and the one looked up must be the same, so the test stops if that could come into
    // play.
    ASSERT_FALSE(IsWow64Process());  // a 32-bit Wine prefix
    EXPECT_EQ(CheckKeyCSP(1), 2u);   // ERROR_FILE_NOT_FOUND
    HKEY key = nullptr;
    ASSERT_EQ(RegCreateKeyExW(HKEY_LOCAL_MACHINE, kProvider, 0, nullptr, 0, KEY_WRITE, nullptr,
                              &key, nullptr),
              ERROR_SUCCESS);
    RegCloseKey(key);
    // The key was created without values: its existence alone makes the answer 0.
    EXPECT_EQ(CheckKeyCSP(1), 0u);
    EXPECT_EQ(CheckKeyCSP(2), KEY_INDEX_OUT_OF_RANGE);
    RegistryKey k;
    // Registry names ignore case, so the lower-case path opens. The same object is then used for a
    // key that is absent: the failed Open must leave it closed, not still holding the first key.
    EXPECT_EQ(k.Open("software\\microsoft\\cryptography\\defaults\\provider"), Status::Ok);
    EXPECT_TRUE(k.is_open());
    EXPECT_EQ(k.Open("SOFTWARE\\No Such Key Here"), FromCode(2));
    EXPECT_FALSE(k.is_open());
}

TEST(EnvPath, WindowsAbsolutePathsOnly) {
    struct Row {
        const char* value;
        Status status;
    };
    const Row rows[] = {
        {"C:\\Program Files\\Maker\\mw.dll", Status::Ok},
        {"c:/maker/mw.dll", Status::Ok},
        {"\\\\server\\share\\mw.dll", Status::Ok},
        {"mw.dll", Status::InvalidArgument},
        {".\\mw.dll", Status::InvalidArgument},
        {"\\maker\\mw.dll", Status::InvalidArgument},  // on the current drive
        {"C:mw.dll", Status::InvalidArgument},         // in that drive's current directory
        {"/maker/mw.dll", Status::InvalidArgument},
    };
    constexpr const char* kName = "CORVANE_TEST_ENV_PATH";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value);
        ASSERT_EQ(setenv(kName, r.value, 1), 0);
        // The marker shows whether EnvPath wrote to its output; a refused value must leave it
        // alone.
        std::string path = "untouched";
        EXPECT_EQ(EnvPath(kName, &path), r.status);
        EXPECT_EQ(path, Ok(r.status) ? std::string(r.value) : std::string("untouched"));
    }
    // A UTF-8 value comes back as it was set (through the wide environment).
    ASSERT_TRUE(SetEnvironmentVariableW(L"CORVANE_TEST_ENV_PATH", L"C:\\Gr\u00fc\u00dfe\\mw.dll"));
    std::string path;
    EXPECT_EQ(EnvPath(kName, &path), Status::Ok);
    // The literal is split because a hex escape takes every hex digit that follows: the "e" would
    // otherwise become part of \x9f.
    EXPECT_EQ(path,
              "C:\\Gr\xc3\xbc\xc3\x9f"
              "e\\mw.dll");
    // A null value deletes the variable. An unset variable is NotFound, while one set to a path
    // that is not absolute is InvalidArgument.
    SetEnvironmentVariableW(L"CORVANE_TEST_ENV_PATH", nullptr);
    EXPECT_EQ(EnvPath(kName, &path), Status::NotFound);
}

TEST(Settings, BesideTheModuleOrWhereTheSettingSays) {
    ASSERT_EQ(unsetenv("CORVANE_KEYINF_CONF"), 0);
    // The reset follows each change of the variable, so that no settings read earlier answer for
    // the new value.
    ResetSettingsForTesting();
    std::string path, dir;
    ASSERT_EQ(SettingsPath(&path), Status::Ok);
    ASSERT_EQ(OwnDirectory(&dir), Status::Ok);
    EXPECT_TRUE(win32::IsAbsolutePath(dir)) << dir;
    EXPECT_EQ(path, dir + "\\keyinf.conf");
    std::string key, tag;
    ASSERT_EQ(DeviceAuthSettings(&key, &tag), Status::Ok);  // the build's copy beside the tests
    // Only the lengths are checked, so the build's copy may hold other values.
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(tag.size(), 4u);

    // A device in the file's place is refused, never waited on.
    ASSERT_EQ(setenv("CORVANE_KEYINF_CONF", "\\\\.\\NUL", 1), 0);
    ResetSettingsForTesting();
    EXPECT_EQ(DeviceAuthSettings(&key, &tag), Status::FileNotFound);
    // A relative path counts as a missing file. It does not fall back to the copy beside the
    // module, which was read successfully above.
    ASSERT_EQ(setenv("CORVANE_KEYINF_CONF", "keyinf.conf", 1), 0);
    ResetSettingsForTesting();
    EXPECT_EQ(DeviceAuthSettings(&key, &tag), Status::FileNotFound);
    ASSERT_EQ(unsetenv("CORVANE_KEYINF_CONF"), 0);
    ResetSettingsForTesting();
}

class Loader : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "corvane-loader-XXXXXX").string();
        // mkdtemp writes the final name into templ itself, so dir_ can be set only afterwards.
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
    }
    void TearDown() override {
        // The variable may name a file in the directory removed below, and must not outlast it.
        unsetenv("CORVANE_MIDDLEWARE");
        std::error_code ignored;
        // With an error code the removal does not throw, even when a file is still in use.
        fs::remove_all(dir_, ignored);
    }
    fs::path dir_;
};

// The system's own error of the load is the result.
TEST_F(Loader, LoadErrorsAreTheSystems) {
    Module m;
    EXPECT_EQ(m.Load((dir_ / "absent.dll").string()), FromCode(ERROR_MOD_NOT_FOUND));
    // The temporary stream closes at the end of the statement, so the text is on disk before Load
    // opens the file.
    std::ofstream(dir_ / "text.dll") << "not a module";
    EXPECT_EQ(m.Load((dir_ / "text.dll").string()), FromCode(ERROR_BAD_EXE_FORMAT));
    // A relative path with a directory in it gets the library's own status, not a system error; a
    // bare name such as kernel32.dll is accepted.
    EXPECT_EQ(m.Load("relative\\text.dll"), Status::ModuleNotFound);
    ASSERT_EQ(m.Load("kernel32.dll"), Status::Ok);
    EXPECT_NE(m.Symbol("GetTickCount"), nullptr);
    EXPECT_EQ(m.Symbol("NoSuchExport"), nullptr);

    ASSERT_EQ(setenv("CORVANE_MIDDLEWARE", (dir_ / "text.dll").string().c_str(), 1), 0);
    uint32_t length = 0;
    // The loader's error reaches the caller of the exported function unchanged, as 193 (0xC1),
    // even when only the length is asked for.
    EXPECT_EQ(TzGetSN(nullptr, &length), static_cast<uint32_t>(ERROR_BAD_EXE_FORMAT));
}

// A module of the middleware's name in the working directory is not loaded:
// anyone may put a file there.
TEST_F(Loader, WorkingDirectoryIsNotSearched) {
    // The copy is a module that can be loaded, so the failure below can only mean that it was not
    // found.
    fs::copy_file(fs::path(CORVANE_TESTMW), dir_ / kMiddlewareName);
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    Module m;
    const Status loaded = LoadMiddleware(&m);
    // The working directory belongs to the whole process and is restored before the checks.
    // Windows would also refuse to remove dir_ while it is the current one.
    fs::current_path(cwd);
    EXPECT_EQ(loaded, FromCode(ERROR_MOD_NOT_FOUND));
    EXPECT_FALSE(m.loaded());
}

TEST(SystemBstr, AllocatedByTheSystem) {
    BSTR b = AllocBstrFromUtf8(
        "Gr\xc3\xbc\xc3\x9f"
        "e \xf0\x9f\x94\x91");
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(SysStringLen(b), 8u);  // the key is a surrogate pair
    EXPECT_EQ(SysStringByteLen(b), 16u);
    // The terminator lies just past the 8 counted units and is not part of the length.
    EXPECT_EQ(b[8], 0);
    EXPECT_EQ(BstrLength(b), 8u);
    FreeBstr(b);
    BSTR empty = AllocBstr(u"");
    // An empty string is still an allocated BSTR; the length alone would not tell it from null,
    // which also counts as 0.
    ASSERT_NE(empty, nullptr);
    EXPECT_EQ(SysStringLen(empty), 0u);
    FreeBstr(empty);
}

TEST(Guid, LowerCaseTextOfANewGuid) {
    char a[kGuidTextLength + 1], b[kGuidTextLength + 1];
    ASSERT_EQ(NewGuidText(a), Status::Ok);
    ASSERT_EQ(NewGuidText(b), Status::Ok);
    EXPECT_NE(std::string(a), std::string(b));
    ASSERT_EQ(std::strlen(a), kGuidTextLength);
    for (size_t i = 0; i < kGuidTextLength; ++i) {
        SCOPED_TRACE(i);
        // The hyphens part the 36 characters into groups of 8, 4, 4, 4 and 12.
        if (i == 8 || i == 13 || i == 18 || i == 23)
            EXPECT_EQ(a[i], '-');
        else
            EXPECT_TRUE((a[i] >= '0' && a[i] <= '9') || (a[i] >= 'a' && a[i] <= 'f'));
    }
    // The first digit of the third group is the GUID's version, and 4 stands for random.
    EXPECT_EQ(a[14], '4');  // a random GUID
    // One character short: the text would fit, but not its terminator.
    char small[kGuidTextLength];
    EXPECT_EQ(NewGuidText(small), Status::BufferTooSmall);
}

// CertCreateCertificateContext: its times, and its own error values.
TEST(SystemDecoder, TimesAndTheSystemsRefusals) {
    EvpPkeyPtr key = testing::NewEcKey("P-256");
    const testing::Der der = testing::MakeCertificate({{{"2.5.4.3", V_ASN1_UTF8STRING, "decoder"}},
                                                       {{"2.5.4.3", V_ASN1_UTF8STRING, "decoder"}},
                                                       {0x01},
                                                       1700000000,
                                                       1900000000},
                                                      key.get(), key.get());
    CertificateTimes t;
    ASSERT_EQ(DecodeCertificateTimes(der, &t), Status::Ok);
    // FILETIME counts 100-nanosecond steps from 1601, which is 11644473600 seconds before the Unix
    // epoch: 1700000000 becomes 133444736000000000.
    EXPECT_EQ(t.notBefore, FileTimeFromUnixSeconds(1700000000));
    EXPECT_EQ(t.notAfter, FileTimeFromUnixSeconds(1900000000));

    const uint8_t garbage[] = {0x30, 0x03, 0x02, 0x01, 0x05};
    // Bytes that are no certificate, the first half of a good one, and no bytes at all.
    for (ByteSpan bad : {ByteSpan(garbage), ByteSpan(der).first(der.size() / 2), ByteSpan()}) {
        const uint32_t code = Code(DecodeCertificateTimes(bad, &t));
        // The low byte tells which ASN.1 error it was and may differ by input, so it is masked
        // off: 0x80093102 passes as 0x80093100.
        EXPECT_EQ(code & 0xFFFFFF00u, 0x80093100u) << std::hex << code;  // CRYPT_E_ASN1_*
    }
}

}  // namespace
}  // namespace corvane::platform
