// The library's own DER codec: a bounds-checked header reader, a node tree
// (parse, build, encode) and a direct TLV writer; for the code inside, a
// reader that walks DER through child views and a builder of owned nodes.
//
// Tags are 16-bit: one identifier octet, or two when its low five bits are
// all ones (first octet x 256 + second). Lengths are definite only.
#pragma once

#include <concepts>
#include <cstdint>
#include <memory>
#include <utility>

#include "base/bytes.h"
#include "base/status.h"

namespace corvane::asn1 {

inline constexpr uint16_t kTagInteger = 0x02;
inline constexpr uint16_t kTagBitString = 0x03;
inline constexpr uint16_t kTagOctetString = 0x04;
inline constexpr uint16_t kTagNull = 0x05;
inline constexpr uint16_t kTagOid = 0x06;
inline constexpr uint16_t kTagUtf8String = 0x0C;
inline constexpr uint16_t kTagPrintableString = 0x13;
inline constexpr uint16_t kTagUtcTime = 0x17;
inline constexpr uint16_t kTagGeneralizedTime = 0x18;
inline constexpr uint16_t kTagSequence = 0x30;
inline constexpr uint16_t kTagSet = 0x31;
inline constexpr uint16_t kTagContext0 = 0xA0;

// Deepest nesting of constructed values DerParse accepts (a certificate
// needs about ten).
inline constexpr int kDerMaxDepth = 32;

// Which rule refused DER bytes: the codec's failures are all BadData, this
// names the check.
enum class DerFault : uint8_t {
    None,
    Truncated,   // the tag or length field does not fit
    Indefinite,  // length octet 0x80
    LongLength,  // more than 15 length bytes, or more than four significant
    Overrun,     // the content runs past the bytes available
    Size,        // the object does not fill its bytes exactly (trailing bytes)
    Depth,       // nested deeper than kDerMaxDepth
};

// One decoded tag-length header.
struct DerHeader {
    uint16_t tag;
    uint32_t length;       // content length
    uint8_t headerLength;  // tag bytes + length-field bytes
    bool constructed;
};

// One node of a DER tree. Primitive nodes own a copy of their content;
// constructed nodes hold their bytes only as children. length of a
// constructed node is the sum of its children's encoded sizes.
struct DerNode {
    uint16_t tag;
    uint32_t length;       // content length
    uint8_t* content;      // primitive only; null when length is 0
    uint8_t headerLength;  // width of tag + length field as written
    uint32_t constructed;  // from bit 5 of the first identifier octet
    DerNode* next;         // next sibling
    DerNode* child;        // first child
    DerNode* parent;
};

// True when a tag value has the constructed bit.
constexpr bool DerTagConstructed(uint16_t tag) {
    return tag > 0xFF ? (tag & 0x2000) != 0 : (tag & 0x20) != 0;
}
// Encoded size of a node: header + content.
inline uint64_t DerEncodedSize(const DerNode* node) {
    return node ? uint64_t{node->headerLength} + node->length : 0;
}

// Reads the header at bytes within available bytes; the content must fit
// too. Absent bytes or available 0: InvalidArgument; malformed: BadData.
Status DerReadHeader(const uint8_t* bytes, uint32_t available, uint16_t* tag, uint32_t* length,
                     uint8_t* headerLength);
Status DerReadHeader(const uint8_t* bytes, uint32_t available, DerHeader* header);
// The same, naming in *why the rule that refused the header.
Status DerReadHeader(const uint8_t* bytes, uint32_t available, DerHeader* header, DerFault* why);
// Size of the whole TLV at bytes from its header alone (content not checked
// against available; callers compare). 0 when the header does not fit in
// available or has more than four significant length bytes. *width gets the
// length-field width (1 short form, 1 + n long form).
uint64_t DerTotalLength(const uint8_t* bytes, uint32_t available, uint32_t* width);
// Moves *cursor past the TLV there (which must lie within *remaining and
// carry expectedTag, else BadData) and lowers *remaining by its size.
Status DerSkip(const uint8_t** cursor, uint32_t* remaining, uint16_t expectedTag);

// Parses exactly one object filling bytes[0, length) into a new tree owned
// by the caller (DerFree). Trailing bytes, overruns, nesting deeper than
// kDerMaxDepth: BadData; NoMemory. Nothing is stored on failure.
Status DerParse(const uint8_t* bytes, uint32_t length, DerNode** root);
// The same, naming in *why the rule that refused the bytes.
Status DerParse(const uint8_t* bytes, uint32_t length, DerNode** root, DerFault* why);
// Frees a node, its content and all its descendants (not its siblings);
// absent node: nothing.
void DerFree(DerNode* node);
// DerFree, then clears the caller's pointer.
void DerFree(DerNode** ref);

// Counts node's children; with array, stores up to *count of them and
// fails with BufferTooSmall when there are more (count set to the total).
Status DerListChildren(const DerNode* node, DerNode** array, uint32_t* count);
// Allocates an array of all children of node (release it with std::free,
// not the nodes); no children: null array, count 0.
Status DerChildArray(const DerNode* node, DerNode*** array, uint32_t* count);
// The index-th child of node, or null.
DerNode* DerChildAt(const DerNode* node, uint32_t index);

// Builders: each stores a new parentless node owned by the caller.
Status DerNewNode(uint16_t tag, DerNode** out);
Status DerNewNodeWithContent(uint16_t tag, const uint8_t* bytes, uint32_t length, DerNode** out);
// INTEGER from unsigned big-endian bytes: minimal, 00 in front of a set top bit.
Status DerNewInteger(const uint8_t* bytes, uint32_t length, DerNode** out);
Status DerNewSmallInteger(uint32_t value, DerNode** out);
// BIT STRING: unused-bits byte 00, then the bytes.
Status DerNewBitString(const uint8_t* bytes, uint32_t length, DerNode** out);
Status DerNewOctetString(const uint8_t* bytes, uint32_t length, DerNode** out);
Status DerNewUtf8String(const uint8_t* bytes, uint32_t length, DerNode** out);
// PrintableString of a zero-terminated text (without the terminator).
Status DerNewPrintableString(const char* text, DerNode** out);
Status DerNewNull(DerNode** out);
Status DerNewSequence(DerNode** out);
// OBJECT IDENTIFIER from dotted text; OidTextToDer's BadData is returned.
Status DerNewOid(const char* dottedText, DerNode** out);
// Makes child (parentless, not parent itself) the last child of a
// constructed parent; the parent's length and header are updated, not its
// ancestors': build from the leaves up. InvalidArgument otherwise.
Status DerAppendChild(DerNode* parent, DerNode* child);
// New constructed node of tag with children first, second. All arguments
// are checked first: on failure the caller still owns both.
Status DerNewPair(uint16_t tag, DerNode* first, DerNode* second, DerNode** out);
// New node of tag holding *first then *second; on success *first holds it
// and *second is cleared; on failure nothing changes.
Status DerCombine(uint16_t tag, DerNode** first, DerNode** second);
// New node of tag with *node as its only child, stored in *node on success.
Status DerWrap(uint16_t tag, DerNode** node);

// Encodes the tree at node. Without out: *length = size. A buffer smaller
// than the size: BufferTooSmall, *length unchanged. Else *length = size.
Status DerEncode(const DerNode* node, uint8_t* out, uint32_t* length);
// Writes the length field of value with at least width bytes (capped at 16;
// 0 for minimal) to out (room for 16), or only sizes it; returns its width.
uint32_t DerEncodeLength(uint32_t value, uint32_t width, uint8_t* out);
// Writes a tag (one byte up to 0xFF, else two) to out or only sizes it.
uint32_t DerEncodeTag(uint16_t tag, uint8_t* out);

// Writes one TLV into out (outSize bytes) without building nodes; returns
// its size, 0 on any failure (nothing written past outSize). Tag 0x06 takes
// a zero-terminated dotted OID text as content (n is its length); 0x02
// contents are made a minimal INTEGER, 0x03 contents get the unused-bits
// byte 00. Content may overlap out. Contents above 65535 bytes: 0.
uint32_t DerWriteTlv(uint16_t tag, const uint8_t* content, uint32_t n, uint8_t* out,
                     uint32_t outSize);

// Owner of a tree for C++ callers.
struct DerNodeDeleter {
    void operator()(DerNode* node) const { DerFree(node); }
};
using DerNodePtr = std::unique_ptr<DerNode, DerNodeDeleter>;

// DerAppendChild of an owned child; on failure the child is freed.
Status DerAppendChild(DerNode* parent, DerNodePtr child);

// The header rule, inline for the readers' inner loops.
namespace detail {

// The long-form length field of a header whose first *headerLength bytes
// end with its length octet (above 0x80): *headerLength grows by the length
// bytes, *length gets the content length. Leading zero bytes are skipped;
// more than four significant bytes do not fit 32 bits.
inline DerFault ReadLongLength(const uint8_t* p, uint32_t n, uint32_t* headerLength,
                               uint32_t* length) {
    uint32_t k = p[*headerLength - 1] & 0x7F;
    const uint8_t* q = p + *headerLength;
    *headerLength += k;
    if (n < *headerLength) return DerFault::Truncated;
    while (k && *q == 0) {
        ++q;
        --k;
    }
    if (k > 4) return DerFault::LongLength;
    uint32_t v = 0;
    for (; k; --k) v = v << 8 | *q++;
    *length = v;
    return DerFault::None;
}

// Header rule shared by the readers and the parser: the header at p within
// n bytes, content included, or the rule that refuses it. Every byte is
// looked at only after checking that it lies within n.
inline DerFault ReadHeaderIn(const uint8_t* p, uint32_t n, DerHeader* h) {
    if (n < 2) return DerFault::Truncated;
    uint8_t b0 = p[0];
    uint32_t tagBytes = 1;
    uint16_t tag = b0;
    if ((b0 & 0x1F) == 0x1F) {
        // Two-byte tag: a third identifier octet is never read.
        tag = static_cast<uint16_t>(b0 << 8 | p[1]);
        tagBytes = 2;
        if (n < 3) return DerFault::Truncated;
    }
    uint8_t l = p[tagBytes];
    uint32_t headerLength = tagBytes + 1;
    uint32_t length = 0;
    if (l < 0x80) {
        length = l;
    } else {
        // 0x80 is the indefinite form, which DER has no end marker for here;
        // a field of more than 15 bytes does not fit the 8-bit header length.
        if (uint32_t k = l & 0x7F; k - 1 >= 15)
            return k == 0 ? DerFault::Indefinite : DerFault::LongLength;
        if (DerFault f = ReadLongLength(p, n, &headerLength, &length); f != DerFault::None)
            return f;
    }
    if (n - headerLength < length) return DerFault::Overrun;
    h->tag = tag;
    h->length = length;
    h->headerLength = static_cast<uint8_t>(headerLength);
    h->constructed = (b0 & 0x20) != 0;
    return DerFault::None;
}

// Takes the next element of in: its header and its whole TLV, or the rule
// that refuses it (nothing taken). Nothing left: Truncated.
inline DerFault TakeElement(ByteReader* in, DerHeader* h, ByteSpan* element) {
    size_t left = in->remaining();
    if (left == 0) return DerFault::Truncated;
    DerFault f =
        ReadHeaderIn(in->cursor(), left > UINT32_MAX ? UINT32_MAX : static_cast<uint32_t>(left), h);
    if (f != DerFault::None) return f;
    // The header rule has checked that the content lies within.
    return in->take(size_t{h->headerLength} + h->length, element) ? DerFault::None
                                                                  : DerFault::Overrun;
}

}  // namespace detail

// A view over DER bytes for the parsers: it reads one element at a time and
// hands out each element's contents as a view of its own, which cannot read
// past that element. Headers are read as DerReadHeader reads them: nothing
// left is InvalidArgument, a header or content that does not fit is
// BadData. A failed read takes nothing.
class DerReader {
public:
    DerReader() = default;
    explicit DerReader(ByteSpan bytes) : in_(bytes) {}

    bool empty() const { return in_.empty(); }
    // The bytes not read yet.
    ByteSpan rest() const { return in_.rest(); }

    // The next element's header; nothing is taken.
    [[nodiscard]] Status Peek(DerHeader* header) const {
        if (empty()) return Status::InvalidArgument;
        ByteReader ahead = in_;
        ByteSpan whole;
        return detail::TakeElement(&ahead, header, &whole) == DerFault::None ? Status::Ok
                                                                             : Status::BadData;
    }
    // Takes the next element: its header, its whole TLV and its contents as a
    // view (each out may be null).
    [[nodiscard]] Status Read(DerHeader* header, ByteSpan* element, DerReader* contents) {
        return Take(0, false, header, element, contents);
    }
    // Takes the next element, which must carry tag (else BadData).
    [[nodiscard]] Status Read(uint16_t tag, DerReader* contents, ByteSpan* element = nullptr) {
        return Take(tag, true, nullptr, element, contents);
    }
    [[nodiscard]] Status Skip(uint16_t tag) { return Read(tag, nullptr); }

private:
    Status Take(uint16_t tag, bool checkTag, DerHeader* header, ByteSpan* element,
                DerReader* contents) {
        if (empty()) return Status::InvalidArgument;
        ByteReader ahead = in_;
        DerHeader h;
        ByteSpan whole;
        if (detail::TakeElement(&ahead, &h, &whole) != DerFault::None) return Status::BadData;
        if (checkTag && h.tag != tag) return Status::BadData;
        in_ = ahead;
        if (header) *header = h;
        if (element) *element = whole;
        if (contents) *contents = DerReader(whole.subspan(h.headerLength));
        return Status::Ok;
    }

    ByteReader in_;
};

// Builds one constructed node from owned children, so a nested structure
// reads top to bottom and no error path frees by hand:
//   DerBuilder seq(kTagSequence);
//   seq.Oid(algorithm).Nested(kTagSet, [&](DerBuilder& set) { set.Null(); });
//   return seq.Finish(out);
// The first failure sticks: later calls do nothing and Finish returns it.
// Children are appended as DerAppendChild appends them.
class DerBuilder {
public:
    explicit DerBuilder(uint16_t tag);

    // Appends an owned child; on failure it is freed with the builder.
    DerBuilder& Add(DerNodePtr child);
    // Appends the node that make(DerNode** out) builds.
    template <class Make>
    requires std::invocable<Make, DerNode**> DerBuilder& Add(Make make) {
        if (!Ok(status_)) return *this;
        DerNode* made = nullptr;
        status_ = make(&made);
        if (!Ok(status_)) return *this;
        return Add(DerNodePtr(made));
    }
    // A constructed child of tag, filled by fill(DerBuilder&).
    template <class Fill>
    DerBuilder& Nested(uint16_t tag, Fill fill) {
        if (!Ok(status_)) return *this;
        DerBuilder child(tag);
        fill(child);
        DerNodePtr node;
        status_ = child.Finish(&node);
        if (!Ok(status_)) return *this;
        return Add(std::move(node));
    }
    DerBuilder& Integer(const uint8_t* bytes, uint32_t length);
    DerBuilder& SmallInteger(uint32_t value);
    DerBuilder& BitString(const uint8_t* bytes, uint32_t length);
    DerBuilder& Utf8String(const uint8_t* bytes, uint32_t length);
    DerBuilder& Oid(const char* dottedText);
    DerBuilder& Null();
    // An empty node of tag (DerNewNode).
    DerBuilder& Empty(uint16_t tag);

    // The node built, or the first failure (nothing stored).
    [[nodiscard]] Status Finish(DerNodePtr* out);
    [[nodiscard]] Status Finish(DerNode** out);

private:
    Status status_;
    DerNodePtr node_;
};

}  // namespace corvane::asn1
