// The provider registration of the software key on Windows, as the library
// checks it: CvskProviderRegister and TzCorvaneCspV2.reg each write the
// entries CheckKeyCSP of CorvaneKeyInfUser.dll opens, in the 32-bit view,
// and CvskProviderUnregister takes them away. Run alone: the registry is
// the Wine prefix's, shared by every test.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <string>

#include "corvane/middleware.h"
#include "corvane/softkey_control.h"
#include "temp_dir.h"

namespace {

// The path does not name the 32-bit branch of the registry; the access flag given on opening
// chooses the view.
constexpr wchar_t kProviderKey[] =
    L"SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Tallowen eBank CSP for Corvane";

using IndexStatusFn = uint32_t(__stdcall*)(uint32_t);

std::wstring Wide(const std::string& s) {
    std::wstring w(s.size() + 1, L'\0');
    const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), -1, w.data(), int(w.size()));
    w.resize(n > 0 ? size_t(n - 1) : 0);
    return w;
}

// The step through void (*)() avoids warnings about casting between unlike function types. A name
// that is not exported comes out null, so callers test the result before calling it.
template <class Fn>
Fn Symbol(HMODULE module, const char* name) {
    return reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(module, name)));
}

// The provider's entries as the 32-bit view holds them.
struct Entries {
    // Tells a missing key from one that is there but lacks values.
    bool present = false;
    std::wstring image;
    // ~0u stays where a value could not be read, so a missing entry cannot pass for the expected 1
    // or 0.
    DWORD type = ~0u, sigInFile = ~0u;
    bool operator==(const Entries&) const = default;
};

Entries Read() {
    Entries e;
    HKEY key = nullptr;
    // Without KEY_WOW64_32KEY a 64-bit build would open the other view and miss the entries.
    if (RegOpenKeyExW(HKEY_LOCAL_MACHINE, kProviderKey, 0, KEY_READ | KEY_WOW64_32KEY, &key) !=
        ERROR_SUCCESS)
        return e;
    e.present = true;
    wchar_t image[MAX_PATH] = {};
    DWORD size = sizeof image;
    if (RegGetValueW(key, nullptr, L"Image Path", RRF_RT_REG_SZ, nullptr, image, &size) ==
        ERROR_SUCCESS)
        e.image = image;
    // The size is both input and output, in bytes, so it is set again before each read. After the
    // image name TzCorvaneCspV2.dll it would be 38: 18 characters and the terminator, two bytes
    // each.
    size = sizeof e.type;
    RegGetValueW(key, nullptr, L"Type", RRF_RT_REG_DWORD, nullptr, &e.type, &size);
    size = sizeof e.sigInFile;
    RegGetValueW(key, nullptr, L"SigInFile", RRF_RT_REG_DWORD, nullptr, &e.sigInFile, &size);
    RegCloseKey(key);
    return e;
}

class Provider : public ::testing::Test {
protected:
    void SetUp() override {
        const std::string root = temp_.path().string();
        std::ofstream(root + "\\keyinf.conf")
            << "root_key = TestRootKey-0123\ndiversification_tag = TST1\n";
        // The environment is set before either module is loaded, so both find this test's own
        // store and settings.
        setenv("CORVANE_SOFTKEY_DIR", (root + "\\store").c_str(), 1);
        setenv("CORVANE_KEYINF_CONF", (root + "\\keyinf.conf").c_str(), 1);
        setenv("CORVANE_MIDDLEWARE", CORVANE_SOFTKEY_MODULE, 1);
        key_ = LoadLibraryW(Wide(CORVANE_SOFTKEY_MODULE).c_str());
        ASSERT_NE(key_, nullptr);
        register_ = Symbol<decltype(&CvskProviderRegister)>(key_, "CvskProviderRegister");
        unregister_ = Symbol<decltype(&CvskProviderUnregister)>(key_, "CvskProviderUnregister");
        auto provision = Symbol<decltype(&CvskKeyProvision)>(key_, "CvskKeyProvision");
        ASSERT_TRUE(register_ && unregister_ && provision);
        ASSERT_EQ(provision(nullptr, "PROVIDER", CVSK_DEVICE_RSA1024, 1, 1), 0u);
        // Registry entries outlive the process, so any left by an interrupted run are removed
        // first. Both tests count on starting unregistered.
        ASSERT_EQ(unregister_(nullptr, 0), 0u);
        library_ = LoadLibraryW(Wide(CORVANE_LIBRARY).c_str());
        ASSERT_NE(library_, nullptr);
        checkCsp_ = Symbol<IndexStatusFn>(library_, "CheckKeyCSP");
        ASSERT_NE(checkCsp_, nullptr);
    }
    void TearDown() override {
        // TearDown runs even when an assertion in SetUp has failed, so each pointer may still be
        // null. Unregistering calls into the key's module and must come before that module is
        // freed.
        if (unregister_ != nullptr) {
            EXPECT_EQ(unregister_(nullptr, 0), 0u);
        }
        if (library_ != nullptr) FreeLibrary(library_);
        if (key_ != nullptr) FreeLibrary(key_);
    }

    // Both tests compare with this one value, which holds the control interface and the .reg file
    // to the same result.
    const Entries kWritten{true, L"TzCorvaneCspV2.dll", 1, 0};
    corvane::testing::TempDir temp_{"softkey-provider"};
    HMODULE key_ = nullptr, library_ = nullptr;
    decltype(&CvskProviderRegister) register_ = nullptr;
    decltype(&CvskProviderUnregister) unregister_ = nullptr;
    IndexStatusFn checkCsp_ = nullptr;
};

TEST_F(Provider, RegisteredAsTheLibraryChecksIt) {
    EXPECT_FALSE(Read().present);
    EXPECT_EQ(checkCsp_(1), 2u);  // ERROR_FILE_NOT_FOUND
    char why[256];
    // Filled with a byte that is not null, so the comparison below depends on what the call
    // writes, terminator included, and not on what the stack held.
    std::memset(why, 'x', sizeof why);
    ASSERT_EQ(register_(why, sizeof why), 0u);
    EXPECT_STREQ(why, "");
    EXPECT_TRUE(Read() == kWritten);
    EXPECT_EQ(checkCsp_(1), 0u);
    EXPECT_EQ(checkCsp_(2), 0x10000001u);  // one key, one slot
    // Again: the same entries, replaced.
    ASSERT_EQ(register_(nullptr, 0), 0u);
    EXPECT_TRUE(Read() == kWritten);
    ASSERT_EQ(unregister_(why, sizeof why), 0u);
    EXPECT_FALSE(Read().present);
    // The answers run 2, 0, 2 with the library loaded throughout, so it must look at the registry
    // on each call and not remember an earlier result.
    EXPECT_EQ(checkCsp_(1), 2u);
    // Nothing there to remove is no failure.
    EXPECT_EQ(unregister_(why, sizeof why), 0u);
    // A null buffer is accepted with size 0, as above, but not with a size that claims room.
    EXPECT_EQ(register_(nullptr, 16), CVSK_BAD_ARGUMENT);
}

// The .reg file, imported as its comment says, writes what the control
// interface writes.
TEST_F(Provider, TheRegFileWritesTheSameEntries) {
    // /reg:32 sends the import to the view Read opens, and the quotes keep a path with spaces in
    // one argument. The string is not const because CreateProcessW may write to its command line.
    std::wstring line = L"reg.exe import \"" + Wide(CORVANE_SOFTKEY_REG) + L"\" /reg:32";
    STARTUPINFOW si{};
    si.cb = sizeof si;
    PROCESS_INFORMATION pi{};
    ASSERT_TRUE(CreateProcessW(nullptr, line.data(), nullptr, nullptr, FALSE, 0, nullptr, nullptr,
                               &si, &pi));
    // The exit code means something only once the process has ended, so the wait, of 60 seconds at
    // most, comes first.
    ASSERT_EQ(WaitForSingleObject(pi.hProcess, 60000), WAIT_OBJECT_0);
    DWORD code = ~0u;
    GetExitCodeProcess(pi.hProcess, &code);
    CloseHandle(pi.hProcess);
    CloseHandle(pi.hThread);
    ASSERT_EQ(code, 0u);
    // SetUp removed the provider's entries, so what is read here came from the import.
    EXPECT_TRUE(Read() == kWritten);
    EXPECT_EQ(checkCsp_(1), 0u);
}

}  // namespace
