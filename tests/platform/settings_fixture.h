// A settings file of the test's own in CORVANE_KEYINF_CONF, and the settings
// as both readers take it: the library, and the software key where the
// build has one.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "platform/settings.h"
#include "temp_dir.h"

namespace corvane::platform {

// The settings as the software key reads them: taken, or refused as
// settings (with the reason, which names the path); neither is any other
// answer.
struct SoftKeySettingsRead {
    bool taken = false;
    bool refused = false;
    std::string key, tag, why;
};
// Nothing where the build has no software key.
std::optional<SoftKeySettingsRead> ReadSettingsAsSoftKey();

// The settings as the library and as the software key read them, from the
// file CORVANE_KEYINF_CONF names. A file one takes and the other refuses
// provisions keys that no enrolment can authenticate to.
struct BothReads {
    Status library;
    std::string libraryKey, libraryTag;
    std::optional<SoftKeySettingsRead> softkey;
};

inline BothReads ReadBoth() {
    BothReads r;
    ResetSettingsForTesting();
    r.library = DeviceAuthSettings(&r.libraryKey, &r.libraryTag);
    r.softkey = ReadSettingsAsSoftKey();
    return r;
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        dir_ = temp_.path();
        file_ = dir_ / "keyinf.conf";
        setenv("CORVANE_KEYINF_CONF", file_.string().c_str(), 1);
        ResetSettingsForTesting();
    }
    void TearDown() override {
        unsetenv("CORVANE_KEYINF_CONF");
        ResetSettingsForTesting();
    }
    void Write(const std::string& text) {
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    }
    corvane::testing::TempDir temp_{"corvane-settings"};
    std::filesystem::path dir_, file_;
};

}  // namespace corvane::platform
