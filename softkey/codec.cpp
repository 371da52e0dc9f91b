#include "codec.h"

namespace corvane::softkey::der {

Bytes Tlv(uint8_t tag, ByteSpan content) {
    Bytes out;
    out.reserve(content.size() + 6);
    out.push_back(tag);
    size_t n = content.size();
    if (n < 0x80) {
        out.push_back(uint8_t(n));
    } else {
        uint8_t len[sizeof(size_t)];
        int count = 0;
        for (size_t v = n; v != 0; v >>= 8) len[count++] = uint8_t(v);
        out.push_back(uint8_t(0x80 | count));
        while (count > 0) out.push_back(len[--count]);
    }
    PutBytes(&out, content);
    return out;
}

Bytes UnsignedInteger(ByteSpan magnitude) {
    size_t skip = 0;
    while (skip < magnitude.size() && magnitude[skip] == 0) ++skip;
    Bytes content;
    if (skip == magnitude.size() || (magnitude[skip] & 0x80) != 0) content.push_back(0);
    content.insert(content.end(), magnitude.begin() + ptrdiff_t(skip), magnitude.end());
    return Tlv(0x02, content);
}

size_t ElementLength(ByteSpan data, uint8_t tag) {
    Reader r(data);
    if (r.u8() != tag) return 0;
    uint8_t first = r.u8();
    size_t length = 0;
    if (first < 0x80) {
        length = first;
    } else {
        size_t count = first & 0x7F;
        if (count == 0 || count > 4) return 0;  // no indefinite form; 4 GiB is plenty
        for (size_t i = 0; i < count; ++i) length = length << 8 | r.u8();
    }
    if (!r.ok() || length > r.left()) return 0;
    return data.size() - r.left() + length;
}

}  // namespace corvane::softkey::der
