// Fresh random identifiers as text (CoCreateGuid on Windows, libuuid on
// Linux).
#pragma once

#include <span>

#include "base/status.h"

namespace corvane::platform {

// Characters of a GUID text: 8-4-4-4-12 lowercase hex digits and hyphens.
inline constexpr size_t kGuidTextLength = 36;

// Writes a new random GUID as lowercase text with its terminating zero.
// `out` needs kGuidTextLength + 1 bytes, else BufferTooSmall.
Status NewGuidText(std::span<char> out);

}  // namespace corvane::platform
