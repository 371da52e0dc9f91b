// UTF-8 to BSTR conversion of outside text: never reads past the input, the
// result is well-formed UTF-16, and text that needed no replacement converts
// back to the same bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "platform/bstr.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using namespace corvane::platform;
    const std::string_view in(reinterpret_cast<const char*>(data), size);
    BSTR b = AllocBstrFromUtf8(in);
    if (!b) abort();
    const std::u16string_view units = BstrView(b);
    if (units.size() > size || b[units.size()] != 0) abort();
    bool replaced = false;
    for (size_t i = 0; i < units.size(); ++i) {
        const char16_t u = units[i];
        if (u == 0xFFFD) replaced = true;
        if (u >= 0xD800 && u <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) abort();
            ++i;
        } else if (u >= 0xDC00 && u <= 0xDFFF) {
            abort();
        }
    }
    if (!replaced && Utf16ToUtf8(units) != in) abort();
    FreeBstr(b);
    return 0;
}
