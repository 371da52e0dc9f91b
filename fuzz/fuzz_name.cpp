// NameToText on any DER; a successful text has the length it reports and
// ends in its zero. The string and attribute formatters on the same tree.
#include <cstdint>
#include <cstring>
#include <vector>

#include "asn1/names.h"

using namespace corvane;
using namespace corvane::asn1;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 20) return 0;
    std::vector<uint8_t> in(data, data + size);
    DerNode* root = nullptr;
    if (DerParse(in.data(), static_cast<uint32_t>(size), &root) != Status::Ok) return 0;
    DerNodePtr owner(root);
    uint32_t len = 0;
    if (NameToText(root, nullptr, &len) == Status::Ok && len) {
        std::vector<char> text(len);
        uint32_t n = len;
        if (NameToText(root, text.data(), &n) != Status::Ok || n != len || text[len - 1] != 0 ||
            std::strlen(text.data()) > len - 1)
            __builtin_trap();
        uint32_t small = len - 1;
        if (NameToText(root, text.data(), &small) != Status::BufferTooSmall || small != len)
            __builtin_trap();
    }
    len = 0;
    if (AsnStringToText(root, nullptr, &len) == Status::Ok) {
        std::vector<char> text(len);
        if (AsnStringToText(root, text.data(), &len) != Status::Ok || text[len - 1] != 0)
            __builtin_trap();
    }
    if (root->child && root->child->next) {
        len = 0;
        if (AttributeToText(root->child, root->child->next, nullptr, &len) == Status::Ok) {
            std::vector<char> text(len);
            if (AttributeToText(root->child, root->child->next, text.data(), &len) != Status::Ok)
                __builtin_trap();
        }
    }
    return 0;
}
