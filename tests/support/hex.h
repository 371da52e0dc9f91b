// Bytes written as hex text, for test tables.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

namespace corvane::testing {

// The bytes of the hex digits in text, in either case; anything between
// them (spaces, colons) is passed over, as is an odd last digit.
inline std::vector<uint8_t> Hex(std::string_view text) {
    std::vector<uint8_t> out;
    int high = -1;
    for (char c : text) {
        int v;
        if (c >= '0' && c <= '9')
            v = c - '0';
        else if (c >= 'a' && c <= 'f')
            v = c - 'a' + 10;
        else if (c >= 'A' && c <= 'F')
            v = c - 'A' + 10;
        else
            continue;
        if (high < 0) {
            high = v;
        } else {
            out.push_back(static_cast<uint8_t>(high << 4 | v));
            high = -1;
        }
    }
    return out;
}

}  // namespace corvane::testing
