// The software key for the enrolment tests: a store and settings of this
// process's own in a temporary directory, the module the library binds
// (CORVANE_MIDDLEWARE) and its control interface.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/ossl.h"
#include "corvane/softkey_control.h"

namespace corvane::enrol::softkey {

using Bytes = std::vector<uint8_t>;

inline constexpr char kRootKey[] = "EnrolTestRoot-01";
inline constexpr char kTag[] = "ETK1";

struct Control {
    decltype(&CvskKeyProvision) provision;
    decltype(&CvskKeyRemove) remove;
    decltype(&CvskFailNext) failNext;
    decltype(&CvskFailClear) failClear;
    decltype(&CvskKeyFileWrite) fileWrite;
    decltype(&CvskKeyFileRead) fileRead;
    decltype(&CvskContainersRead) containers;
    decltype(&CvskContainerPrivateKey) privateKey;
    decltype(&CvskStatusText) text;
};

// Sets up the directory, settings and environment once per process (before
// the library binds) and loads the module. Aborts the test on failure.
const Control& Env();
// The directory of this process's files.
const std::string& Root();
// Rewrites the settings file with these lines and makes the library read it
// again; Restore() puts the test settings back.
void WriteSettings(const std::string& text);
void RestoreSettings();
// Points the library at a settings file that does not exist.
void MissingSettings();

// Provisions a plugged key; false (with a test failure) when it cannot.
bool Provision(const std::string& serial, uint32_t deviceKey, uint32_t deviceNumber = 0x01020304);
// A provisioned key removed from the store when the scope ends, so the
// slots of one process never run out.
class ScopedKey {
public:
    ScopedKey(std::string serial, uint32_t deviceKey, uint32_t deviceNumber = 0x01020304);
    ~ScopedKey();
    ScopedKey(const ScopedKey&) = delete;
    ScopedKey& operator=(const ScopedKey&) = delete;
    bool ok() const { return ok_; }

private:
    std::string serial_;
    bool ok_;
};
Bytes ReadFile(const std::string& serial, uint32_t fileId);
bool WriteFile(const std::string& serial, uint32_t fileId, const Bytes& data);
std::vector<CvskContainerInfo> Containers(const std::string& serial);
// Private key of container `index`, key spec 2.
EvpPkeyPtr ContainerKey(const std::string& serial, uint32_t index);

}  // namespace corvane::enrol::softkey
