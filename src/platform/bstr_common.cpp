// What the BSTR helpers do the same on every target: the UTF-8 and UTF-16
// conversions and what is built on the target's own BSTR functions.
#include "platform/bstr.h"

namespace corvane::platform {
namespace {

constexpr char16_t kReplacement = 0xFFFD;

void AppendCodePoint(std::u16string* out, uint32_t cp) {
    if (cp < 0x10000) {
        out->push_back(static_cast<char16_t>(cp));
    } else {
        cp -= 0x10000;
        out->push_back(static_cast<char16_t>(0xD800 + (cp >> 10)));
        out->push_back(static_cast<char16_t>(0xDC00 + (cp & 0x3FF)));
    }
}

// Lead byte: the number of bytes of its sequence and the allowed range of the
// second byte (well-formed UTF-8: no overlongs, no surrogates, at most
// U+10FFFF). Length 0 means the byte cannot start a sequence.
struct Lead {
    int length;
    uint8_t secondLow, secondHigh;
};

Lead Classify(uint8_t b) {
    if (b < 0x80) return {1, 0, 0};
    if (b >= 0xC2 && b <= 0xDF) return {2, 0x80, 0xBF};
    if (b == 0xE0) return {3, 0xA0, 0xBF};
    if ((b >= 0xE1 && b <= 0xEC) || b == 0xEE || b == 0xEF) return {3, 0x80, 0xBF};
    if (b == 0xED) return {3, 0x80, 0x9F};
    if (b == 0xF0) return {4, 0x90, 0xBF};
    if (b >= 0xF1 && b <= 0xF3) return {4, 0x80, 0xBF};
    if (b == 0xF4) return {4, 0x80, 0x8F};
    return {0, 0, 0};
}

}  // namespace

std::u16string Utf8ToUtf16(std::string_view utf8) {
    std::u16string out;
    out.reserve(utf8.size());
    const auto* p = reinterpret_cast<const uint8_t*>(utf8.data());
    const size_t n = utf8.size();
    size_t i = 0;
    while (i < n) {
        const uint8_t b = p[i];
        const Lead lead = Classify(b);
        if (lead.length == 1) {
            out.push_back(b);
            ++i;
            continue;
        }
        if (lead.length == 0) {
            out.push_back(kReplacement);
            ++i;
            continue;
        }
        // Consume continuation bytes while they are valid; a sequence that
        // stops early is one replacement for the bytes taken so far.
        uint32_t cp = b & (0xFF >> (lead.length + 1));
        size_t taken = 1;
        bool complete = true;
        for (int k = 1; k < lead.length; ++k) {
            if (i + taken >= n) {
                complete = false;
                break;
            }
            const uint8_t c = p[i + taken];
            const uint8_t low = k == 1 ? lead.secondLow : 0x80;
            const uint8_t high = k == 1 ? lead.secondHigh : 0xBF;
            if (c < low || c > high) {
                complete = false;
                break;
            }
            cp = (cp << 6) | (c & 0x3F);
            ++taken;
        }
        if (complete) {
            AppendCodePoint(&out, cp);
        } else {
            out.push_back(kReplacement);
        }
        i += taken;
    }
    return out;
}

std::string Utf16ToUtf8(std::u16string_view utf16) {
    std::string out;
    out.reserve(utf16.size());
    for (size_t i = 0; i < utf16.size(); ++i) {
        uint32_t cp = utf16[i];
        if (cp >= 0xD800 && cp <= 0xDBFF && i + 1 < utf16.size() && utf16[i + 1] >= 0xDC00 &&
            utf16[i + 1] <= 0xDFFF) {
            cp = 0x10000 + ((cp - 0xD800) << 10) + (utf16[i + 1] - 0xDC00);
            ++i;
        } else if (cp >= 0xD800 && cp <= 0xDFFF) {
            cp = kReplacement;
        }
        if (cp < 0x80) {
            out.push_back(static_cast<char>(cp));
        } else if (cp < 0x800) {
            out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else if (cp < 0x10000) {
            out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        } else {
            out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
            out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
        }
    }
    return out;
}

BSTR AllocBstrFromUtf8(std::string_view utf8) {
    try {
        return AllocBstr(Utf8ToUtf16(utf8));
    } catch (...) {
        return nullptr;
    }
}

std::u16string_view BstrView(BSTR text) {
    if (!text) return {};
    return {reinterpret_cast<const char16_t*>(text), BstrLength(text)};
}

}  // namespace corvane::platform
