#include "platform/bstr.h"

#include <cstdlib>
#include <cstring>
#include <limits>

namespace corvane::platform {

BSTR AllocBstr(std::u16string_view text) {
    constexpr size_t kMaxUnits = (std::numeric_limits<uint32_t>::max() - 8) / 2;
    if (text.size() > kMaxUnits) return nullptr;
    const uint32_t bytes = static_cast<uint32_t>(text.size() * 2);
    auto* block = static_cast<uint8_t*>(std::malloc(sizeof(uint32_t) + size_t{bytes} + 2));
    if (!block) return nullptr;
    std::memcpy(block, &bytes, sizeof bytes);
    auto* units = reinterpret_cast<TzWideChar*>(block + sizeof(uint32_t));
    if (bytes) std::memcpy(units, text.data(), bytes);
    units[text.size()] = 0;
    return units;
}

void FreeBstr(BSTR text) {
    if (text) std::free(reinterpret_cast<uint8_t*>(text) - sizeof(uint32_t));
}

uint32_t BstrLength(BSTR text) {
    if (!text) return 0;
    uint32_t bytes;
    std::memcpy(&bytes, reinterpret_cast<const uint8_t*>(text) - sizeof(uint32_t), sizeof bytes);
    return bytes / 2;
}

}  // namespace corvane::platform
