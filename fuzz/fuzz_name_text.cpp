// NameFromText on any text, then NameToText of the Name it built: the Name
// must encode and parse back unchanged, and its text, when there is one, is
// again turned into the same Name.
#include <cstdint>
#include <cstring>
#include <vector>

#include "asn1/names.h"

using namespace corvane;
using namespace corvane::asn1;

namespace {

std::vector<uint8_t> Encoded(const DerNode* node) {
    uint32_t n = 0;
    if (DerEncode(node, nullptr, &n) != Status::Ok) __builtin_trap();
    std::vector<uint8_t> out(n);
    if (DerEncode(node, out.data(), &n) != Status::Ok) __builtin_trap();
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size > 1 << 16) return 0;
    std::vector<char> text(data, data + size);
    DerNode* name = nullptr;
    if (NameFromText(text.data(), static_cast<uint32_t>(size), &name) != Status::Ok)
        __builtin_trap();
    DerNodePtr owner(name);
    std::vector<uint8_t> der = Encoded(name);
    DerNode* back = nullptr;
    if (DerParse(der.data(), static_cast<uint32_t>(der.size()), &back) != Status::Ok)
        __builtin_trap();
    DerNodePtr backOwner(back);
    if (Encoded(back) != der) __builtin_trap();
    uint32_t len = 0;
    if (NameToText(back, nullptr, &len) != Status::Ok || len == 0) return 0;
    std::vector<char> out(len);
    if (NameToText(back, out.data(), &len) != Status::Ok) __builtin_trap();
    // Values never hold a ",", and every name written is one read: the text
    // gives the same Name again (a zero byte would end the text early).
    if (std::memchr(data, 0, size)) return 0;
    DerNode* again = nullptr;
    if (NameFromText(out.data(), len - 1, &again) != Status::Ok) __builtin_trap();
    DerNodePtr againOwner(again);
    if (Encoded(again) != der) __builtin_trap();
    return 0;
}
