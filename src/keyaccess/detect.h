// Key detection on the USB bus and the provider's registration check.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"

namespace corvane::keyaccess {

// The key's USB vendor and product ID as vendor x 65536 + product.
uint32_t KeyDeviceIds();

// Number of HID devices carrying the key's vendor and product ID. A device
// list that cannot be read: its failure.
Status CountKeyDevices(uint32_t* count);

// Name of the keys' cryptographic service provider.
inline constexpr const char* kProviderName = "Tallowen eBank CSP for Corvane";

// GetKeyCSP: the provider name when index (from 1) names a counted device;
// failure otherwise.
Status KeyProviderName(uint32_t index, std::string* name);

// Opens the provider's registry keys: with wow64 the 32-bit view's key
// first and, when that opens, the native one; else the native one only.
// The result of the last open.
Status CheckProviderRegistration(bool wow64);

// CheckKeyCSP: binds, checks the index against the middleware's slots
// (none: KeyNotPresent; 0 or above the count: KeyIndexOutOfRange), then
// CheckProviderRegistration for this process.
Status CheckKeyProvider(uint32_t index);

}  // namespace corvane::keyaccess
