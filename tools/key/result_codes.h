// Names and one-line explanations of the library's result codes, and of the
// software key's own codes when the middleware is the software key.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::tool {

class SoftwareKey;

struct ResultInfo {
    std::string name;         // the enum name of the public header, or a description of the range
    std::string explanation;  // one line for a person
};

// `key`: the middleware's control interface when it is the software key;
// its codes are then named and explained by the key itself.
ResultInfo DescribeResult(uint32_t code, const SoftwareKey* key = nullptr);

// "0xE0600008"
std::string HexCode(uint32_t code);

}  // namespace corvane::tool
