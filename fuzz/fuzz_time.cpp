// DecodeAsnTime on any time value, in UTC and local time: a success is
// always 14 digits and its zero.
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "asn1/time.h"

using namespace corvane;
using namespace corvane::asn1;

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    setenv("TZ", "EST5EDT,M3.2.0,M11.1.0", 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 64) return 0;
    std::vector<uint8_t> in(data + 1, data + size);
    static const uint16_t kTags[] = {0x17, 0x18, 0x04, 0x13};
    DerNode* node = nullptr;
    if (DerNewNodeWithContent(kTags[data[0] & 3], in.data(), static_cast<uint32_t>(in.size()),
                              &node) != Status::Ok)
        return 0;
    DerNodePtr owner(node);
    for (uint32_t local : {0u, 1u}) {
        char text[kTimeTextSize];
        uint32_t n = sizeof text;
        if (DecodeAsnTime(node, local, text, &n) != Status::Ok) continue;
        if (n != kTimeTextSize || text[14] != 0) __builtin_trap();
        for (int i = 0; i < 14; ++i)
            if (text[i] < '0' || text[i] > '9') __builtin_trap();
    }
    if (in.size() >= 9) {
        DateTime t{static_cast<uint16_t>(in[0] << 8 | in[1]),
                   in[2],
                   in[3],
                   in[4],
                   in[5],
                   in[6],
                   in[7],
                   in[8],
                   0};
        // A converted record stays within the range of its text.
        if (DateTimeToLocal(&t) == Status::Ok &&
            (t.year > 9999 || t.month < 1 || t.month > 12 || t.second > 59))
            __builtin_trap();
    }
    return 0;
}
