// The key devices the library counts (DetectKeys, GetKeyCSP): here a HID
// tree of files the test lays out.
#pragma once

#include <stdlib.h>

#include <filesystem>
#include <string>

namespace corvane::reliability {

// Lays out one key device on the USB bus below root and points the library
// at it; the number of key devices the library then counts.
inline int LayOutKeyDevice(const std::string& root) {
    std::filesystem::create_directories(root + "/sys/bus/hid/devices/0003:1D99:0A21.0001");
    setenv("CORVANE_SYSFS_ROOT", (root + "/sys").c_str(), 1);
    return 1;
}

}  // namespace corvane::reliability
