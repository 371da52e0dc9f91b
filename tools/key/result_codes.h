// Names and one-line explanations of the library's result codes.
#pragma once

#include <cstdint>
#include <string>

namespace corvane::tool {

struct ResultInfo {
    std::string name;         // the enum name of the public header, or a description of the range
    std::string explanation;  // one line for a person
};

ResultInfo DescribeResult(uint32_t code);

// "0xE0600008"
std::string HexCode(uint32_t code);

}  // namespace corvane::tool
