#include "asn1/names.h"

#include <cstdlib>
#include <cstring>

#include "asn1/buffer.h"
#include "asn1/oid.h"

namespace corvane::asn1 {
namespace {

constexpr char kEmailOid[] = "1.2.840.113549.1.9.1";
constexpr char kDomainComponentOid[] = "0.9.2342.19200300.100.1.25";
constexpr uint32_t kPrefixArea = 1024;
constexpr uint32_t kMaxCode = 0x7FFFFFFF;

enum class StringForm { None, Utf8, OneByte, Universal, Bmp };

StringForm FormOf(uint16_t tag) {
    switch (tag) {
        case 0x0C:
            return StringForm::Utf8;
        case 0x12:
        case 0x13:
        case 0x14:
        case 0x16:
        case 0x17:
        case 0x18:
        case 0x1A:
            return StringForm::OneByte;
        case 0x1C:
            return StringForm::Universal;
        case 0x1E:
            return StringForm::Bmp;
        default:
            return StringForm::None;
    }
}

uint32_t Utf8Size(uint32_t c) {
    if (c < 0x80) return 1;
    if (c < 0x800) return 2;
    if (c < 0x10000) return 3;
    if (c < 0x200000) return 4;
    if (c < 0x4000000) return 5;
    return 6;
}

char* PutUtf8(char* p, uint32_t c) {
    uint32_t n = Utf8Size(c);
    if (n == 1) {
        *p++ = static_cast<char>(c);
        return p;
    }
    static constexpr uint8_t kLead[7] = {0, 0, 0xC0, 0xE0, 0xF0, 0xF8, 0xFC};
    for (uint32_t i = n - 1; i > 0; --i) {
        p[i] = static_cast<char>(0x80 | (c & 0x3F));
        c >>= 6;
    }
    p[0] = static_cast<char>(kLead[n] | c);
    return p + n;
}

// Checks UTF-8 of one to six bytes per character, no overlong forms.
bool Utf8Valid(const uint8_t* s, uint32_t n) {
    static constexpr uint32_t kMin[7] = {0, 0, 0x80, 0x800, 0x10000, 0x200000, 0x4000000};
    uint32_t i = 0;
    while (i < n) {
        uint8_t b = s[i];
        if (b < 0x80) {
            ++i;
            continue;
        }
        uint32_t len;
        uint32_t c;
        if ((b & 0xE0) == 0xC0) {
            len = 2;
            c = b & 0x1F;
        } else if ((b & 0xF0) == 0xE0) {
            len = 3;
            c = b & 0x0F;
        } else if ((b & 0xF8) == 0xF0) {
            len = 4;
            c = b & 0x07;
        } else if ((b & 0xFC) == 0xF8) {
            len = 5;
            c = b & 0x03;
        } else if ((b & 0xFE) == 0xFC) {
            len = 6;
            c = b & 0x01;
        } else {
            return false;  // 10xxxxxx, FE, FF
        }
        if (n - i < len) return false;
        for (uint32_t k = 1; k < len; ++k) {
            uint8_t cb = s[i + k];
            if ((cb & 0xC0) != 0x80) return false;
            c = c << 6 | (cb & 0x3F);
        }
        if (c < kMin[len]) return false;
        i += len;
    }
    return true;
}

// Needed UTF-8 size (without the zero) of a string value, or BadData. A
// zero character is BadData too: the text would end there and hide the rest.
Status MeasureString(StringForm form, const uint8_t* s, uint32_t n, uint64_t* size) {
    uint64_t total = 0;
    switch (form) {
        case StringForm::Utf8:
            if (!Utf8Valid(s, n) || (n && std::memchr(s, 0, n))) return Status::BadData;
            total = n;  // valid, non-overlong UTF-8 is written back unchanged
            break;
        case StringForm::OneByte:
            for (uint32_t i = 0; i < n; ++i) {
                if (s[i] == 0) return Status::BadData;
                total += s[i] < 0x80 ? 1 : 2;
            }
            break;
        case StringForm::Bmp:
            if (n % 2) return Status::BadData;
            for (uint32_t i = 0; i < n; i += 2) {
                uint32_t c = uint32_t{s[i]} << 8 | s[i + 1];
                if (c == 0) return Status::BadData;
                total += Utf8Size(c);
            }
            break;
        case StringForm::Universal:
            if (n % 4) return Status::BadData;
            for (uint32_t i = 0; i < n; i += 4) {
                uint32_t c = uint32_t{s[i]} << 24 | uint32_t{s[i + 1]} << 16 |
                             uint32_t{s[i + 2]} << 8 | s[i + 3];
                if (c == 0 || c > kMaxCode) return Status::BadData;
                total += Utf8Size(c);
            }
            break;
        case StringForm::None:
            return Status::BadData;
    }
    *size = total;
    return Status::Ok;
}

void WriteString(StringForm form, const uint8_t* s, uint32_t n, char* p) {
    switch (form) {
        case StringForm::Utf8:
            if (n) std::memcpy(p, s, n);
            p += n;
            break;
        case StringForm::OneByte:
            for (uint32_t i = 0; i < n; ++i) p = PutUtf8(p, s[i]);
            break;
        case StringForm::Bmp:
            for (uint32_t i = 0; i < n; i += 2) p = PutUtf8(p, uint32_t{s[i]} << 8 | s[i + 1]);
            break;
        case StringForm::Universal:
            for (uint32_t i = 0; i < n; i += 4)
                p = PutUtf8(p, uint32_t{s[i]} << 24 | uint32_t{s[i + 1]} << 16 |
                                   uint32_t{s[i + 2]} << 8 | s[i + 3]);
            break;
        case StringForm::None:
            break;
    }
    *p = '\0';
}

// The "type=" prefix of an attribute into area (kPrefixArea bytes); its length.
Status AttributePrefix(const DerNode* type, char* area, uint32_t* prefixLength) {
    if (type->length == 3 && type->content[0] == 0x55 && type->content[1] == 0x04) {
        for (const DnAttribute& a : DnAttributeTable) {
            if (a.arc == type->content[2]) {
                size_t n = std::strlen(a.outputName);
                std::memcpy(area, a.outputName, n);
                area[n] = '=';
                area[n + 1] = '\0';
                *prefixLength = static_cast<uint32_t>(n + 1);
                return Status::Ok;
            }
        }
    }
    char dotted[kPrefixArea];
    CORVANE_TRY(OidToText(type, dotted, sizeof dotted));
    if (TextCompareNoCase(dotted, kEmailOid) == 0) {
        std::memcpy(area, "E=", 3);
    } else if (std::strcmp(dotted, kDomainComponentOid) == 0) {
        std::memcpy(area, "DC=", 4);
    } else {
        std::memcpy(area, "OID.", 5);
        TextAppendBounded(area, kPrefixArea - 1, dotted);
        TextAppendBounded(area, kPrefixArea, "=");
    }
    *prefixLength = static_cast<uint32_t>(std::strlen(area));
    return Status::Ok;
}

}  // namespace

TextBuilder::~TextBuilder() { std::free(data_); }

Status TextBuilder::Append(const char* bytes, size_t n) {
    if (!bytes && n) return Status::InvalidArgument;
    if (n > SIZE_MAX / 16) return Status::NoMemory;
    if (capacity_ - used_ < n + 2) {
        step_ = n * 10 > 4095 ? 4096 : (step_ > n * 10 ? step_ : n * 10);
        size_t growth = step_ > n ? step_ : n;
        // At least doubling once past the step, so long texts cost linear
        // time rather than one copy of the whole per 4096 bytes.
        if (growth < capacity_) growth = capacity_;
        size_t capacity = capacity_ + growth;
        auto* area = static_cast<char*>(std::malloc(capacity + 2));
        if (!area) return Status::NoMemory;
        if (used_) std::memcpy(area, data_, used_);
        std::free(data_);
        data_ = area;
        capacity_ = capacity;
    }
    if (n) std::memcpy(data_ + used_, bytes, n);
    used_ += n;
    data_[used_] = '\0';
    data_[used_ + 1] = '\0';
    ++appends_;
    return Status::Ok;
}

Status AsnStringToText(const DerNode* value, char* out, uint32_t* length) {
    if (!value || !length) return Status::InvalidArgument;
    StringForm form = FormOf(value->tag);
    if (form == StringForm::None || value->constructed) return Status::BadData;
    const uint8_t* s = value->content;
    uint32_t n = s ? value->length : 0;
    uint64_t size = 0;
    CORVANE_TRY(MeasureString(form, s, n, &size));
    if (size + 1 > UINT32_MAX) return Status::BadData;
    auto needed = static_cast<uint32_t>(size + 1);
    if (out) {
        if (*length < needed) {
            *length = needed;
            return Status::BufferTooSmall;
        }
        WriteString(form, s, n, out);
    }
    *length = needed;
    return Status::Ok;
}

Status AttributeToText(const DerNode* type, const DerNode* value, char* out, uint32_t* length) {
    if (!length || !type) return Status::InvalidArgument;
    if (type->tag != kTagOid || type->constructed) return Status::BadData;
    char prefix[kPrefixArea];
    uint32_t prefixLength = 0;
    CORVANE_TRY(AttributePrefix(type, prefix, &prefixLength));
    uint32_t valueSize = 0;
    CORVANE_TRY(AsnStringToText(value, nullptr, &valueSize));
    uint64_t needed = uint64_t{prefixLength} + valueSize;
    if (needed > UINT32_MAX) return Status::BadData;
    if (out) {
        if (*length < needed) {
            *length = static_cast<uint32_t>(needed);
            return Status::BufferTooSmall;
        }
        std::memcpy(out, prefix, prefixLength);
        uint32_t room = valueSize;
        CORVANE_TRY(AsnStringToText(value, out + prefixLength, &room));
    }
    *length = static_cast<uint32_t>(needed);
    return Status::Ok;
}

Status NameToText(const DerNode* name, char* out, uint32_t* length) {
    if (!name || !length) return Status::InvalidArgument;
    if (name->tag != kTagSequence || !name->child) return Status::BadData;
    // Scratch for one attribute's text: on the stack, on the heap when an
    // attribute needs more.
    char local[kPrefixArea];
    uint8_t* heap = nullptr;
    size_t heapSize = 0;
    struct Release {
        uint8_t** p;
        ~Release() { MemRelease(p); }
    } release{&heap};
    TextBuilder text;
    bool first = true;
    for (const DerNode* rdn = name->child; rdn; rdn = rdn->next) {
        if (rdn->tag != kTagSet || !rdn->child) return Status::BadData;
        for (const DerNode* atv = rdn->child; atv; atv = atv->next) {
            if (atv->tag != kTagSequence) return Status::BadData;
            const DerNode* type = atv->child;
            const DerNode* value = type ? type->next : nullptr;
            if (!value) return Status::BadData;
            if (value->next) return Status::BufferTooSmall;
            char* scratch = heap ? reinterpret_cast<char*>(heap) : local;
            uint32_t size = heap ? static_cast<uint32_t>(heapSize) : sizeof local;
            Status s = AttributeToText(type, value, scratch, &size);
            if (s == Status::BufferTooSmall) {
                CORVANE_TRY(MemGrow(&heap, &heapSize, size));
                scratch = reinterpret_cast<char*>(heap);
                s = AttributeToText(type, value, scratch, &size);
            }
            CORVANE_TRY(s);
            if (!first) CORVANE_TRY(text.Append(",", 1));
            CORVANE_TRY(text.Append(scratch, size - 1));
            first = false;
        }
    }
    if (text.size() == 0) {
        *length = 0;
        return Status::Ok;
    }
    if (text.size() + 1 > UINT32_MAX) return Status::BadData;
    // The builder keeps a zero after the text: it goes out with it.
    return CopyOut(text.data(), static_cast<uint32_t>(text.size() + 1), out, length);
}

Status AttributeTypeFromName(const char* name, DerNode** out) {
    if (!name || !out) return Status::InvalidArgument;
    for (const DnAttribute& a : DnAttributeTable) {
        if (std::strcmp(name, a.secondName) == 0 || std::strcmp(name, a.outputName) == 0 ||
            std::strcmp(name, a.longName) == 0) {
            const uint8_t oid[3] = {0x55, 0x04, a.arc};
            return DerNewNodeWithContent(kTagOid, oid, sizeof oid, out);
        }
    }
    if (TextCompareNoCase(name, "E") == 0) return DerNewOid(kEmailOid, out);
    if (TextCompareNoCase(name, "DC") == 0) return DerNewOid(kDomainComponentOid, out);
    if (std::strlen(name) >= 5 && TextCompareNoCaseN(name, 4, "OID.", 4) == 0)
        return DerNewOid(name + 4, out);
    return Status::InvalidArgument;
}

namespace {

// One RDN: SET { SEQUENCE { type, UTF8String value } }.
Status MakeRdn(const char* type, const char* value, size_t valueLength, DerNodePtr* out) {
    DerBuilder rdn(kTagSet);
    rdn.Nested(kTagSequence, [&](DerBuilder& attribute) {
        attribute.Add([&](DerNode** n) { return AttributeTypeFromName(type, n); })
            .Utf8String(reinterpret_cast<const uint8_t*>(value),
                        static_cast<uint32_t>(valueLength));
    });
    return rdn.Finish(out);
}

}  // namespace

Status NameFromText(const char* text, uint32_t n, DerNode** out) {
    if (!out || (!text && n)) return Status::InvalidArgument;
    // The work copy ends at the first zero byte, as the text does.
    size_t len = text ? strnlen(text, n) : 0;
    auto* work = static_cast<char*>(std::malloc(len + 1));
    if (!work) return Status::NoMemory;
    struct Free {
        char* p;
        ~Free() { std::free(p); }
    } freeWork{work};
    if (len) std::memcpy(work, text, len);
    work[len] = '\0';
    DerNode* seq = nullptr;
    CORVANE_TRY(DerNewSequence(&seq));
    DerNodePtr name(seq);
    char* cursor = work;
    char* end = work + len;
    while (cursor < end) {
        char* eq = std::strchr(cursor, '=');
        if (!eq) break;
        *eq = '\0';
        char* value = eq + 1;
        char* comma = std::strchr(value, ',');
        char* valueEnd = comma ? comma : end;
        DerNodePtr rdn;
        Status s = MakeRdn(cursor, value, static_cast<size_t>(valueEnd - value), &rdn);
        if (Ok(s)) s = DerAppendChild(name.get(), std::move(rdn));
        // A part whose type is refused or whose RDN does not fit is left
        // out; running out of memory is no refusal.
        if (s == Status::NoMemory) return s;
        cursor = comma ? comma + 1 : end;
    }
    *out = name.release();
    return Status::Ok;
}

}  // namespace corvane::asn1
