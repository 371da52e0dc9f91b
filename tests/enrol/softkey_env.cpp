#include "softkey_env.h"

#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>

#include <openssl/bio.h>
#include <openssl/pem.h>

#include "platform/settings.h"
#include "temp_dir.h"
#include "test_keys.h"

namespace corvane::enrol::softkey {
namespace {

struct State {
    std::optional<corvane::testing::TempDir> dir;
    std::string root;
    Control control{};
    bool ready = false;
};
State g;

std::string SettingsPath() { return g.root + "/keyinf.conf"; }

std::string TestSettings() {
    return std::string("root_key = ") + kRootKey + "\ndiversification_tag = " + kTag + "\n";
}

void Setup() {
    g.dir.emplace("enrol-test");
    ASSERT_FALSE(g.dir->path().empty());
    g.root = g.dir->path().string();
    std::ofstream(SettingsPath()) << TestSettings();
    setenv("CORVANE_KEYINF_CONF", SettingsPath().c_str(), 1);
    setenv("CORVANE_SOFTKEY_DIR", (g.root + "/store").c_str(), 1);
    testsupport::SeedSoftKeyStore(g.root + "/store");
    // The library binds this very module by the same path.
    setenv("CORVANE_MIDDLEWARE", CORVANE_SOFTKEY_MODULE, 1);
    void* module = dlopen(CORVANE_SOFTKEY_MODULE, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    Control& c = g.control;
#define SYM(field, name)                                                 \
    c.field = reinterpret_cast<decltype(c.field)>(dlsym(module, #name)); \
    ASSERT_NE(c.field, nullptr) << #name
    SYM(provision, CvskKeyProvision);
    SYM(remove, CvskKeyRemove);
    SYM(failNext, CvskFailNext);
    SYM(failClear, CvskFailClear);
    SYM(fileWrite, CvskKeyFileWrite);
    SYM(fileRead, CvskKeyFileRead);
    SYM(containers, CvskContainersRead);
    SYM(privateKey, CvskContainerPrivateKey);
    SYM(text, CvskStatusText);
#undef SYM
    platform::ResetSettingsForTesting();
    g.ready = true;
}

}  // namespace

const Control& Env() {
    if (!g.ready) Setup();
    return g.control;
}

const std::string& Root() { return g.root; }

void WriteSettings(const std::string& text) {
    Env();
    std::ofstream(SettingsPath(), std::ios::trunc) << text;
    setenv("CORVANE_KEYINF_CONF", SettingsPath().c_str(), 1);
    platform::ResetSettingsForTesting();
}

void RestoreSettings() { WriteSettings(TestSettings()); }

void MissingSettings() {
    Env();
    setenv("CORVANE_KEYINF_CONF", (g.root + "/no-such.conf").c_str(), 1);
    platform::ResetSettingsForTesting();
}

bool Provision(const std::string& serial, uint32_t deviceKey, uint32_t deviceNumber) {
    const Control& c = Env();
    uint32_t rc = c.provision(nullptr, serial.c_str(), deviceKey, deviceNumber, 1);
    EXPECT_EQ(rc, 0u) << c.text(rc);
    if (rc == 0) testsupport::KeepSoftKeyCa(g.root + "/store");
    return rc == 0;
}

ScopedKey::ScopedKey(std::string serial, uint32_t deviceKey, uint32_t deviceNumber)
    : serial_(std::move(serial)), ok_(Provision(serial_, deviceKey, deviceNumber)) {}

ScopedKey::~ScopedKey() {
    if (ok_) (void)Env().remove(nullptr, serial_.c_str());
}

Bytes ReadFile(const std::string& serial, uint32_t fileId) {
    const Control& c = Env();
    uint32_t length = 0;
    EXPECT_EQ(c.fileRead(nullptr, serial.c_str(), fileId, nullptr, &length), 0u);
    Bytes out(length);
    EXPECT_EQ(c.fileRead(nullptr, serial.c_str(), fileId, out.data(), &length), 0u);
    out.resize(length);
    return out;
}

bool WriteFile(const std::string& serial, uint32_t fileId, const Bytes& data) {
    const Control& c = Env();
    uint32_t rc = c.fileWrite(nullptr, serial.c_str(), fileId, data.data(),
                              static_cast<uint32_t>(data.size()));
    EXPECT_EQ(rc, 0u) << c.text(rc);
    return rc == 0;
}

std::vector<CvskContainerInfo> Containers(const std::string& serial) {
    const Control& c = Env();
    uint32_t count = 0;
    EXPECT_EQ(c.containers(nullptr, serial.c_str(), nullptr, &count), 0u);
    std::vector<CvskContainerInfo> out(count);
    if (count) {
        EXPECT_EQ(c.containers(nullptr, serial.c_str(), out.data(), &count), 0u);
    }
    out.resize(count);
    return out;
}

EvpPkeyPtr ContainerKey(const std::string& serial, uint32_t index) {
    const Control& c = Env();
    uint32_t length = 0;
    if (c.privateKey(nullptr, serial.c_str(), index, 2, nullptr, &length) != 0) return nullptr;
    Bytes pem(length);
    if (c.privateKey(nullptr, serial.c_str(), index, 2, pem.data(), &length) != 0) return nullptr;
    BioPtr bio(BIO_new_mem_buf(pem.data(), static_cast<int>(length)));
    return EvpPkeyPtr(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
}

}  // namespace corvane::enrol::softkey
