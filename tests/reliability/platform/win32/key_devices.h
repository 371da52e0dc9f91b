// The key devices the library counts (DetectKeys, GetKeyCSP): here the
// system's HID device list, which no test can add to; the software key is no
// HID device of the system.
#pragma once

#include <string>

namespace corvane::reliability {

// Lays out nothing; the number of key devices the library then counts.
inline int LayOutKeyDevice(const std::string&) { return 0; }

}  // namespace corvane::reliability
