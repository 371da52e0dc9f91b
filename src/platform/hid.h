// The HID device list. Windows: the HID device interfaces of SetupAPI, each
// known by its device path ("...#vid_VVVV&pid_PPPP#..."). Linux: the kernel's
// list standing in for them, each entry of <sysfs root>/bus/hid/devices
// named BUS:VVVV:PPPP.NNNN.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "base/status.h"

namespace corvane::platform {

// Vendor ID x 65536 + product ID of one entry's name (the device path on
// Windows), or false when the name does not carry both IDs.
bool HidEntryIds(std::string_view name, uint32_t* ids);

// The IDs of every HID device the kernel lists. Entries whose name carries
// no IDs are left out. A list that cannot be opened fails with the system
// error value (2 when the directory is missing).
Status ListHidDevices(std::vector<uint32_t>* ids);

}  // namespace corvane::platform
