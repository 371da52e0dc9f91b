// The provider registration the key maker's installer makes: the entries a
// client looks for to learn that the keys' provider is installed.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::softkey::os {

// The provider the entries name.
inline constexpr char kProviderName[] = "Tallowen eBank CSP for Corvane";

// Writes the entries, replacing what is there; CVSK_OK, or CVSK_REGISTRY
// with why. CVSK_NOT_SUPPORTED where the system keeps no such entries.
uint32_t RegisterProvider(std::string* why);
// Removes them; none there is no failure.
uint32_t UnregisterProvider(std::string* why);

}  // namespace corvane::softkey::os
