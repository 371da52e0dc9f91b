#include "keyaccess/detect.h"

#include <vector>

#include "base/guarded.h"
#include "keyaccess/slots.h"
#include "platform/hid.h"
#include "platform/registry.h"

namespace corvane::keyaccess {
namespace {

constexpr const char* kProviderKey =
    "SOFTWARE\\Microsoft\\Cryptography\\Defaults\\Provider\\Tallowen eBank CSP for Corvane";
constexpr const char* kProviderKeyWow64 =
    "SOFTWARE\\Wow6432Node\\Microsoft\\Cryptography\\Defaults\\Provider\\"
    "Tallowen eBank CSP for Corvane";

}  // namespace

uint32_t KeyDeviceIds() {
    static_assert(CORVANE_KEY_VENDOR_ID >= 0 && CORVANE_KEY_VENDOR_ID <= 0xFFFF &&
                      CORVANE_KEY_PRODUCT_ID >= 0 && CORVANE_KEY_PRODUCT_ID <= 0xFFFF,
                  "vendor and product IDs are 16-bit");
    return uint32_t{CORVANE_KEY_VENDOR_ID} << 16 | uint32_t{CORVANE_KEY_PRODUCT_ID};
}

Status CountKeyDevices(uint32_t* count) {
    return Guarded([&] {
        std::vector<uint32_t> devices;
        CORVANE_TRY(platform::ListHidDevices(&devices));
        uint32_t n = 0;
        for (uint32_t ids : devices)
            if (ids == KeyDeviceIds()) ++n;
        *count = n;
        return Status::Ok;
    });
}

Status KeyProviderName(uint32_t index, std::string* name) {
    uint32_t count = 0;
    CORVANE_TRY(CountKeyDevices(&count));
    if (count == 0) return Status::KeyNotPresent;
    if (index == 0 || index > count) return Status::KeyIndexOutOfRange;
    return Guarded([&] {
        *name = kProviderName;
        return Status::Ok;
    });
}

Status CheckProviderRegistration(bool wow64) {
    platform::RegistryKey key;
    if (wow64) CORVANE_TRY(key.Open(kProviderKeyWow64));
    platform::RegistryKey native;
    return native.Open(kProviderKey);
}

Status CheckKeyProvider(uint32_t index) {
    const Middleware* mw = nullptr;
    CORVANE_TRY(EnsureBound(&mw));
    SlotList slots;
    CORVANE_TRY(EnumerateSlots(*mw, &slots));
    if (slots.count == 0) return Status::KeyNotPresent;
    if (index == 0 || index > slots.count) return Status::KeyIndexOutOfRange;
    return CheckProviderRegistration(platform::IsWow64Process());
}

}  // namespace corvane::keyaccess
