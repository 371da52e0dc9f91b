// DerParse on any bytes; whatever it accepts, DerEncode must give back byte
// for byte and DerReader must read element for element. The header reader
// and cursor helpers run over the same input.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "asn1/der.h"

using namespace corvane;
using namespace corvane::asn1;

// The view reads the same elements as the tree holds, child for child.
static void SameAsTree(DerReader in, const DerNode* node) {
    for (; node; node = node->next) {
        DerHeader h;
        DerReader contents;
        if (in.Read(&h, nullptr, &contents) != Status::Ok || h.tag != node->tag ||
            h.length != node->length || h.headerLength != node->headerLength)
            std::abort();
        if (node->constructed) SameAsTree(contents, node->child);
    }
    if (!in.empty()) std::abort();
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0 || size > 1 << 20) return 0;
    // An exact-size copy, so any read past the input is caught.
    std::vector<uint8_t> in(data, data + size);
    auto n = static_cast<uint32_t>(size);

    DerHeader h;
    if (DerReadHeader(in.data(), n, &h) == Status::Ok && uint64_t{h.headerLength} + h.length > n)
        std::abort();
    uint32_t width = 0;
    (void)DerTotalLength(in.data(), n, &width);
    const uint8_t* cursor = in.data();
    uint32_t left = n;
    while (left && DerSkip(&cursor, &left, cursor[0]) == Status::Ok) {
        if (cursor > in.data() + size) std::abort();
    }

    DerNode* root = nullptr;
    if (DerParse(in.data(), n, &root) != Status::Ok) return 0;
    uint32_t length = 0;
    if (DerEncode(root, nullptr, &length) != Status::Ok || length != n) std::abort();
    std::vector<uint8_t> out(length);
    if (DerEncode(root, out.data(), &length) != Status::Ok || length != n ||
        std::memcmp(out.data(), in.data(), size) != 0)
        std::abort();
    SameAsTree(DerReader(ByteSpan(in.data(), size)), root);
    uint32_t count = 0;
    (void)DerListChildren(root, nullptr, &count);
    DerNode** children = nullptr;
    if (DerChildArray(root, &children, &count) == Status::Ok) std::free(children);
    DerFree(&root);
    return 0;
}
