// Key detection on fake sysfs trees and the provider check on fake registry
// trees, through the exports and the platform layer.
#include <gtest/gtest.h>
#include <sys/utsname.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "corvane/keyinf.h"
#include "keyaccess/detect.h"
#include "platform/bstr.h"
#include "platform/hid.h"
#include "platform/registry.h"
#include "temp_dir.h"

namespace corvane {
namespace {

using testing::TempDir;

std::string HidName(uint32_t bus, uint32_t ids, uint32_t instance) {
    char name[32];
    std::snprintf(name, sizeof name, "%04X:%04X:%04X.%04X", bus, ids >> 16, ids & 0xFFFF, instance);
    return name;
}

TEST(DetectHidNames, ParsesKernelNames) {
    struct Case {
        const char* name;
        bool ok;
        uint32_t ids;
    };
    const Case cases[] = {
        {"0003:1D99:0A21.0001", true, 0x1D990A21},
        {"0003:1d99:0a21.00A3", true, 0x1D990A21},
        {"0005:046D:C52B.0010", true, 0x046DC52B},
        {"0003:1D99:0A21.12345", true, 0x1D990A21},
        {"0003:1D99:0A21", false, 0},       // no instance
        {"0003:1D99:0A21.", false, 0},      // empty instance
        {"0003:1D99.0A21.0001", false, 0},  // wrong separator
        {"0003:1D9:0A21.0001", false, 0},   // short vendor
        {"0003:1D99:0A2G.0001", false, 0},  // not hex
        {"0003:1D99:0A21.0001x", false, 0},
        {".", false, 0},
        {"..", false, 0},
        {"", false, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        uint32_t ids = 0;
        EXPECT_EQ(platform::HidEntryIds(c.name, &ids), c.ok);
        if (c.ok) {
            EXPECT_EQ(ids, c.ids);
        }
    }
}

class DetectSysfs : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(setenv("CORVANE_SYSFS_ROOT", dir_.path().c_str(), 1), 0);
    }
    void AddDevice(const std::string& name) { dir_.Mkdir("bus/hid/devices/" + name); }
    void MakeList() { dir_.Mkdir("bus/hid/devices"); }
    TempDir dir_;
};

TEST_F(DetectSysfs, CountsOnlyTheKeysPair) {
    const uint32_t key = keyaccess::KeyDeviceIds();
    AddDevice(HidName(3, key, 1));
    AddDevice(HidName(3, key, 2));  // second key
    AddDevice(
        HidName(3, (key & 0xFFFF0000) | ((key + 1) & 0xFFFF), 3));  // same vendor, other product
    AddDevice(HidName(3, ((key + 0x10000) & 0xFFFF0000) | (key & 0xFFFF), 4));  // other vendor
    AddDevice("hidraw0");                                                       // no IDs
    AddDevice("0003:ZZZZ:0A21.0005");
    EXPECT_EQ(DetectKeys(), 2);
    uint32_t count = 0;
    ASSERT_EQ(keyaccess::CountKeyDevices(&count), Status::Ok);
    EXPECT_EQ(count, 2u);
}

TEST_F(DetectSysfs, EmptyListIsZeroAndMissingListFails) {
    EXPECT_EQ(DetectKeys(), -1);  // no bus/hid/devices at all
    MakeList();
    EXPECT_EQ(DetectKeys(), 0);
}

TEST_F(DetectSysfs, RelativeRootIsRefused) {
    MakeList();
    ASSERT_EQ(setenv("CORVANE_SYSFS_ROOT", "relative/root", 1), 0);
    EXPECT_EQ(DetectKeys(), -1);
}

TEST_F(DetectSysfs, GetKeyCspNamesTheProviderForCountedIndexes) {
    const uint32_t key = keyaccess::KeyDeviceIds();
    AddDevice(HidName(3, key, 1));
    AddDevice(HidName(3, key, 7));
    AddDevice(HidName(3, key ^ 1, 8));
    struct Case {
        uint32_t index;
        bool named;
    };
    for (const Case c :
         {Case{0, false}, Case{1, true}, Case{2, true}, Case{3, false}, Case{0xFFFFFFFF, false}}) {
        SCOPED_TRACE(c.index);
        BSTR name = GetKeyCSP(c.index);
        EXPECT_EQ(name != nullptr, c.named);
        if (name) {
            EXPECT_EQ(platform::Utf16ToUtf8(platform::BstrView(name)),
                      "Tallowen eBank CSP for Corvane");
            SysFreeString(name);
        }
    }
}

TEST_F(DetectSysfs, GetKeyCspWithoutDevicesOrListIsNull) {
    EXPECT_EQ(GetKeyCSP(1), nullptr);  // list missing
    MakeList();
    EXPECT_EQ(GetKeyCSP(1), nullptr);  // no device
}

// The provider's two keys below the registry root.
constexpr const char* kNativeKey =
    "SOFTWARE/Microsoft/Cryptography/Defaults/Provider/Tallowen eBank CSP for Corvane";
constexpr const char* kWowKey =
    "SOFTWARE/Wow6432Node/Microsoft/Cryptography/Defaults/Provider/Tallowen eBank CSP for Corvane";

class DetectRegistry : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(dir_.path().empty());
        ASSERT_EQ(setenv("CORVANE_REGISTRY_ROOT", dir_.path().c_str(), 1), 0);
    }
    TempDir dir_;
};

TEST_F(DetectRegistry, ProviderCheckInBothViews) {
    struct Case {
        const char* name;
        bool native, wow;
        Status nativeOnly, wowOrder;
    };
    const Case cases[] = {
        {"both", true, true, Status::Ok, Status::Ok},
        {"native only", true, false, Status::Ok, Status::FileNotFound},
        {"32-bit view only", false, true, Status::FileNotFound, Status::FileNotFound},
        {"neither", false, false, Status::FileNotFound, Status::FileNotFound},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(dir_.path() / "SOFTWARE");
        if (c.native) dir_.Mkdir(kNativeKey);
        if (c.wow) dir_.Mkdir(kWowKey);
        EXPECT_EQ(keyaccess::CheckProviderRegistration(false), c.nativeOnly);
        EXPECT_EQ(keyaccess::CheckProviderRegistration(true), c.wowOrder);
    }
}

TEST_F(DetectRegistry, KeysMatchIgnoringCase) {
    dir_.Mkdir("software/MICROSOFT/cryptography/Defaults/PROVIDER/tallowen ebank csp for corvane");
    EXPECT_EQ(keyaccess::CheckProviderRegistration(false), Status::Ok);
    platform::RegistryKey key;
    EXPECT_EQ(key.Open("SOFTWARE\\Microsoft"), Status::Ok);
    EXPECT_TRUE(key.is_open());
    EXPECT_EQ(key.Open("SOFTWARE\\Apple"), Status::FileNotFound);
    EXPECT_FALSE(key.is_open());
}

TEST_F(DetectRegistry, NamesNeverLeaveTheTree) {
    dir_.Mkdir("SOFTWARE/a");
    platform::RegistryKey key;
    for (const char* path : {"SOFTWARE\\..\\SOFTWARE", "SOFTWARE\\.", "SOFTWARE\\\\a", "SOFTWARE/a",
                             "..", "SOFTWARE\\a\\..\\..\\.."}) {
        SCOPED_TRACE(path);
        EXPECT_EQ(key.Open(path), Status::FileNotFound);
    }
    EXPECT_EQ(key.Open("SOFTWARE\\a"), Status::Ok);
}

TEST_F(DetectRegistry, ValuesAreNotKeys) {
    dir_.Write("SOFTWARE/Type", "1\n");
    platform::RegistryKey key;
    EXPECT_EQ(key.Open("SOFTWARE\\Type"), Status::FileNotFound);
}

TEST_F(DetectRegistry, MissingOrRelativeRoot) {
    platform::RegistryKey key;
    ASSERT_EQ(setenv("CORVANE_REGISTRY_ROOT", (dir_.path() / "absent").c_str(), 1), 0);
    EXPECT_EQ(key.Open("SOFTWARE"), Status::FileNotFound);
    dir_.Mkdir("SOFTWARE");
    ASSERT_EQ(setenv("CORVANE_REGISTRY_ROOT", "relative", 1), 0);
    EXPECT_EQ(key.Open("SOFTWARE"), Status::FileNotFound);
}

// The tree the build lays out, found beside the program without a setting.
TEST(DetectShippedRegistry, RegistersTheProviderInBothViews) {
    ASSERT_EQ(unsetenv("CORVANE_REGISTRY_ROOT"), 0);
    std::string root;
    ASSERT_EQ(platform::RegistryRoot(&root), Status::Ok);
    EXPECT_EQ(keyaccess::CheckProviderRegistration(false), Status::Ok);
    EXPECT_EQ(keyaccess::CheckProviderRegistration(true), Status::Ok);
}

TEST(DetectWow64, A32BitProcessOnA64BitKernel) {
    utsname u{};
    ASSERT_EQ(uname(&u), 0);
    const bool kernel64 = std::string(u.machine).find("64") != std::string::npos;
    EXPECT_EQ(platform::IsWow64Process(), sizeof(void*) == 4 && kernel64);
}

}  // namespace
}  // namespace corvane
