#include "asn1/der.h"

#include <cstdlib>
#include <cstring>
#include <new>

#include "asn1/oid.h"

namespace corvane::asn1 {
namespace {

using detail::ReadHeaderIn;
using detail::ReadLongLength;

// A refusal: *why names the rule.
inline Status Refuse(DerFault fault, DerFault* why) {
    *why = fault;
    return Status::BadData;
}

// Width of the tag that starts with identifier octet b0: a third octet is
// never read.
inline uint32_t TagWidth(uint8_t b0) { return (b0 & 0x1F) == 0x1F ? 2 : 1; }

inline uint32_t TagBytes(uint16_t tag) { return tag > 0xFF ? 2 : 1; }

inline uint32_t MinimalLengthWidth(uint32_t v) {
    if (v < 0x80) return 1;
    if (v <= 0xFF) return 2;
    if (v <= 0xFFFF) return 3;
    if (v <= 0xFFFFFF) return 4;
    return 5;
}

inline uint8_t MinimalHeader(uint16_t tag, uint32_t length) {
    return static_cast<uint8_t>(TagBytes(tag) + MinimalLengthWidth(length));
}

// One allocation holds the node and its content copy.
DerNode* AllocNode(uint16_t tag, const uint8_t* content, uint32_t length, uint8_t headerLength) {
    size_t extra = content ? length : 0;
    auto* node = static_cast<DerNode*>(std::malloc(sizeof(DerNode) + extra));
    if (!node) return nullptr;
    node->tag = tag;
    node->length = content ? length : 0;
    node->content = nullptr;
    if (content && length) {
        node->content = reinterpret_cast<uint8_t*>(node + 1);
        std::memcpy(node->content, content, length);
    }
    node->headerLength = headerLength;
    node->constructed = DerTagConstructed(tag) ? 1 : 0;
    node->next = nullptr;
    node->child = nullptr;
    node->parent = nullptr;
    return node;
}

inline void FreeOne(DerNode* node) {
    if (node->content && node->content != reinterpret_cast<uint8_t*>(node + 1))
        std::free(node->content);
    std::free(node);
}

// ParseOne's result when a node cannot be allocated: no rule of DER, so
// outside DerFault's values; DerParse makes it NoMemory.
constexpr DerFault kOutOfMemory = static_cast<DerFault>(0xFF);

// Parses the one TLV that fills p[0, n) at nesting level depth. The result
// is the rule that refused the bytes, kOutOfMemory, or None.
DerFault ParseOne(const uint8_t* p, uint32_t n, int depth, DerNode** out) {
    DerHeader h;
    if (DerFault f = ReadHeaderIn(p, n, &h); f != DerFault::None) return f;
    if (uint32_t{h.headerLength} + h.length != n) return DerFault::Size;
    if (!h.constructed) {
        DerNode* node = AllocNode(h.tag, p + h.headerLength, h.length, h.headerLength);
        if (!node) return kOutOfMemory;
        *out = node;
        return DerFault::None;
    }
    DerNode* node = AllocNode(h.tag, nullptr, 0, h.headerLength);
    if (!node) return kOutOfMemory;
    node->length = h.length;
    if (h.length == 0) {
        *out = node;
        return DerFault::None;
    }
    if (depth >= kDerMaxDepth) {
        FreeOne(node);
        return DerFault::Depth;
    }
    // The children in order: each header is read within the bytes left, so
    // no child reaches past its parent.
    const uint8_t* q = p + h.headerLength;
    uint32_t left = h.length;
    DerNode* last = nullptr;
    while (left) {
        DerHeader ch{};
        DerFault f = ReadHeaderIn(q, left, &ch);
        DerNode* child = nullptr;
        uint32_t size = uint32_t{ch.headerLength} + ch.length;
        if (f == DerFault::None) {
            if (ch.constructed) {
                f = ParseOne(q, size, depth + 1, &child);
            } else {
                child = AllocNode(ch.tag, q + ch.headerLength, ch.length, ch.headerLength);
                if (!child) f = kOutOfMemory;
            }
        }
        if (f != DerFault::None) {
            DerFree(node);
            return f;
        }
        child->parent = node;
        if (last)
            last->next = child;
        else
            node->child = child;
        last = child;
        q += size;
        left -= size;
    }
    *out = node;
    return DerFault::None;
}

Status EncodeInto(const DerNode* node, uint8_t* out, uint32_t room, uint32_t* written, int depth) {
    uint32_t t = TagBytes(node->tag);
    if (node->headerLength <= t) return Status::BadData;
    uint32_t width = DerEncodeLength(node->length, node->headerLength - t, nullptr);
    uint64_t total = uint64_t{t} + width + node->length;
    if (total > room) return Status::BufferTooSmall;
    // Builder trees have no parse-time depth bound; keep the stack bounded.
    if (depth > 4 * kDerMaxDepth) return Status::BadData;
    uint8_t* p = out;
    p += DerEncodeTag(node->tag, p);
    p += DerEncodeLength(node->length, node->headerLength - t, p);
    if (!node->constructed) {
        if (node->length) {
            if (!node->content) return Status::BadData;
            std::memcpy(p, node->content, node->length);
        }
        *written = static_cast<uint32_t>(total);
        return Status::Ok;
    }
    uint32_t used = t + width;
    if (!node->child && node->content && node->length) {
        // Bytes given to a constructed node as content go out as they are.
        std::memcpy(p, node->content, node->length);
        used += node->length;
    }
    for (const DerNode* c = node->child; c; c = c->next) {
        uint32_t n = 0;
        CORVANE_TRY(EncodeInto(c, out + used, room - used, &n, depth + 1));
        used += n;
    }
    // A length that disagrees with the children would leave bytes unwritten
    // or written past the object: not an encoding.
    if (used != total) return Status::BadData;
    *written = used;
    return Status::Ok;
}

}  // namespace

Status DerReadHeader(const uint8_t* bytes, uint32_t available, DerHeader* header, DerFault* why) {
    DerFault unused = DerFault::None;
    if (!why) why = &unused;
    *why = DerFault::None;
    if (!bytes || available == 0 || !header) return Status::InvalidArgument;
    if (DerFault f = ReadHeaderIn(bytes, available, header); f != DerFault::None)
        return Refuse(f, why);
    return Status::Ok;
}

Status DerReadHeader(const uint8_t* bytes, uint32_t available, DerHeader* header) {
    return DerReadHeader(bytes, available, header, nullptr);
}

Status DerReadHeader(const uint8_t* bytes, uint32_t available, uint16_t* tag, uint32_t* length,
                     uint8_t* headerLength) {
    if (!bytes || available == 0) return Status::InvalidArgument;
    DerHeader h;
    if (ReadHeaderIn(bytes, available, &h) != DerFault::None) return Status::BadData;
    if (tag) *tag = h.tag;
    if (length) *length = h.length;
    if (headerLength) *headerLength = h.headerLength;
    return Status::Ok;
}

uint64_t DerTotalLength(const uint8_t* bytes, uint32_t available, uint32_t* width) {
    if (!bytes || available < 2) return 0;
    uint32_t tagBytes = TagWidth(bytes[0]);
    if (available < tagBytes + 1) return 0;
    // The short form, and 0x80 read as length 0.
    uint8_t l = bytes[tagBytes];
    uint32_t headerLength = tagBytes + 1;
    uint32_t length = l < 0x80 ? l : 0;
    if (l > 0x80 && ReadLongLength(bytes, available, &headerLength, &length) != DerFault::None)
        return 0;
    if (width) *width = headerLength - tagBytes;
    return uint64_t{headerLength} + length;
}

Status DerSkip(const uint8_t** cursor, uint32_t* remaining, uint16_t expectedTag) {
    if (!cursor || !remaining) return Status::InvalidArgument;
    DerHeader h;
    CORVANE_TRY(DerReadHeader(*cursor, *remaining, &h));
    if (h.tag != expectedTag) return Status::BadData;
    uint32_t size = uint32_t{h.headerLength} + h.length;
    *cursor += size;
    *remaining -= size;
    return Status::Ok;
}

Status DerParse(const uint8_t* bytes, uint32_t length, DerNode** root, DerFault* why) {
    DerFault unused = DerFault::None;
    if (!why) why = &unused;
    *why = DerFault::None;
    if (!bytes || length == 0 || !root) return Status::InvalidArgument;
    DerNode* node = nullptr;
    DerFault f = ParseOne(bytes, length, 1, &node);
    if (f == kOutOfMemory) return Status::NoMemory;
    if (f != DerFault::None) return Refuse(f, why);
    *root = node;
    return Status::Ok;
}

Status DerParse(const uint8_t* bytes, uint32_t length, DerNode** root) {
    return DerParse(bytes, length, root, nullptr);
}

void DerFree(DerNode* node) {
    if (!node) return;
    // Iterative, so no tree shape can exhaust the stack, and in one forward
    // pass in the order the parser allocated the nodes: the tree is taken
    // as a binary tree (first child left, next sibling right) and each node
    // with a child is rotated right until the first node has none, which is
    // then freed. The node's own siblings are not part of it.
    node->next = nullptr;
    DerNode* n = node;
    while (n) {
        if (DerNode* c = n->child) {
            n->child = c->next;
            c->next = n;
            n = c;
        } else {
            DerNode* next = n->next;
            FreeOne(n);
            n = next;
        }
    }
}

void DerFree(DerNode** ref) {
    if (!ref) return;
    DerFree(*ref);
    *ref = nullptr;
}

Status DerListChildren(const DerNode* node, DerNode** array, uint32_t* count) {
    if (!node || !count) return Status::InvalidArgument;
    uint32_t room = *count;
    uint32_t n = 0;
    for (DerNode* c = node->child; c; c = c->next) {
        if (array && n < room) array[n] = c;
        ++n;
    }
    *count = n;
    if (array && n > room) return Status::BufferTooSmall;
    return Status::Ok;
}

Status DerChildArray(const DerNode* node, DerNode*** array, uint32_t* count) {
    if (!node || !array || !count) return Status::InvalidArgument;
    uint32_t n = 0;
    for (DerNode* c = node->child; c; c = c->next) ++n;
    *array = nullptr;
    *count = 0;
    if (n == 0) return Status::Ok;
    auto** a = static_cast<DerNode**>(std::malloc(sizeof(DerNode*) * n));
    if (!a) return Status::NoMemory;
    uint32_t i = 0;
    for (DerNode* c = node->child; c; c = c->next) a[i++] = c;
    *array = a;
    *count = n;
    return Status::Ok;
}

DerNode* DerChildAt(const DerNode* node, uint32_t index) {
    if (!node) return nullptr;
    DerNode* c = node->child;
    while (c && index--) c = c->next;
    return c;
}

Status DerNewNode(uint16_t tag, DerNode** out) {
    if (!out) return Status::InvalidArgument;
    DerNode* node = AllocNode(tag, nullptr, 0, static_cast<uint8_t>(TagBytes(tag) + 1));
    if (!node) return Status::NoMemory;
    *out = node;
    return Status::Ok;
}

Status DerNewNodeWithContent(uint16_t tag, const uint8_t* bytes, uint32_t length, DerNode** out) {
    if (!out) return Status::InvalidArgument;
    if (!bytes) length = 0;
    DerNode* node = AllocNode(tag, bytes, length, MinimalHeader(tag, bytes ? length : 0));
    if (!node) return Status::NoMemory;
    *out = node;
    return Status::Ok;
}

Status DerNewInteger(const uint8_t* bytes, uint32_t length, DerNode** out) {
    if (!out) return Status::InvalidArgument;
    if (!bytes) length = 0;
    while (length && bytes[0] == 0) {
        ++bytes;
        --length;
    }
    static const uint8_t kZero = 0;
    if (length == 0) return DerNewNodeWithContent(kTagInteger, &kZero, 1, out);
    if (!(bytes[0] & 0x80)) return DerNewNodeWithContent(kTagInteger, bytes, length, out);
    if (length == UINT32_MAX) return Status::BadData;
    uint32_t n = length + 1;
    DerNode* node = static_cast<DerNode*>(std::malloc(sizeof(DerNode) + n));
    if (!node) return Status::NoMemory;
    *node = DerNode{kTagInteger,
                    n,
                    reinterpret_cast<uint8_t*>(node + 1),
                    MinimalHeader(kTagInteger, n),
                    0,
                    nullptr,
                    nullptr,
                    nullptr};
    node->content[0] = 0;
    std::memcpy(node->content + 1, bytes, length);
    *out = node;
    return Status::Ok;
}

Status DerNewSmallInteger(uint32_t value, DerNode** out) {
    const uint8_t b[4] = {static_cast<uint8_t>(value >> 24), static_cast<uint8_t>(value >> 16),
                          static_cast<uint8_t>(value >> 8), static_cast<uint8_t>(value)};
    return DerNewInteger(b, 4, out);
}

Status DerNewBitString(const uint8_t* bytes, uint32_t length, DerNode** out) {
    if (!out) return Status::InvalidArgument;
    if (!bytes) length = 0;
    if (length == UINT32_MAX) return Status::BadData;
    uint32_t n = length + 1;
    DerNode* node = static_cast<DerNode*>(std::malloc(sizeof(DerNode) + n));
    if (!node) return Status::NoMemory;
    *node = DerNode{kTagBitString,
                    n,
                    reinterpret_cast<uint8_t*>(node + 1),
                    MinimalHeader(kTagBitString, n),
                    0,
                    nullptr,
                    nullptr,
                    nullptr};
    node->content[0] = 0;
    if (length) std::memcpy(node->content + 1, bytes, length);
    *out = node;
    return Status::Ok;
}

Status DerNewOctetString(const uint8_t* bytes, uint32_t length, DerNode** out) {
    return DerNewNodeWithContent(kTagOctetString, bytes, length, out);
}

Status DerNewUtf8String(const uint8_t* bytes, uint32_t length, DerNode** out) {
    return DerNewNodeWithContent(kTagUtf8String, bytes, length, out);
}

Status DerNewPrintableString(const char* text, DerNode** out) {
    if (!text) return Status::InvalidArgument;
    size_t n = std::strlen(text);
    if (n > UINT32_MAX) return Status::BadData;
    return DerNewNodeWithContent(kTagPrintableString, reinterpret_cast<const uint8_t*>(text),
                                 static_cast<uint32_t>(n), out);
}

Status DerNewNull(DerNode** out) { return DerNewNode(kTagNull, out); }

Status DerNewSequence(DerNode** out) { return DerNewNode(kTagSequence, out); }

Status DerNewOid(const char* dottedText, DerNode** out) {
    if (!out) return Status::InvalidArgument;
    uint8_t tlv[kOidTlvMax];
    uint32_t total = 0;
    CORVANE_TRY(OidTextToDer(dottedText, tlv, sizeof tlv, &total));
    return DerNewNodeWithContent(kTagOid, tlv + 2, total - 2, out);
}

namespace {

// What DerAppendChild requires, checked without changing anything.
Status CheckAppend(const DerNode* parent, uint64_t parentLength, const DerNode* child) {
    if (!parent || !parent->constructed || !child || child == parent)
        return Status::InvalidArgument;
    // A node already in a tree (or in a list) stays its owner's.
    if (child->parent || child->next) return Status::InvalidArgument;
    if (parentLength + DerEncodedSize(child) > UINT32_MAX) return Status::BadData;
    return Status::Ok;
}

void LinkLast(DerNode* parent, DerNode* child) {
    DerNode** slot = &parent->child;
    while (*slot) slot = &(*slot)->next;
    *slot = child;
    child->parent = parent;
    parent->length += static_cast<uint32_t>(DerEncodedSize(child));
    parent->headerLength = MinimalHeader(parent->tag, parent->length);
}

}  // namespace

Status DerAppendChild(DerNode* parent, DerNode* child) {
    CORVANE_TRY(CheckAppend(parent, parent ? parent->length : 0, child));
    LinkLast(parent, child);
    return Status::Ok;
}

Status DerAppendChild(DerNode* parent, DerNodePtr child) {
    CORVANE_TRY(DerAppendChild(parent, child.get()));
    (void)child.release();
    return Status::Ok;
}

Status DerNewPair(uint16_t tag, DerNode* first, DerNode* second, DerNode** out) {
    if (!out || !first || !second || first == second) return Status::InvalidArgument;
    if (!DerTagConstructed(tag)) return Status::InvalidArgument;
    if (first->parent || first->next || second->parent || second->next)
        return Status::InvalidArgument;
    if (DerEncodedSize(first) + DerEncodedSize(second) > UINT32_MAX) return Status::BadData;
    DerNode* node = nullptr;
    CORVANE_TRY(DerNewNode(tag, &node));
    LinkLast(node, first);
    LinkLast(node, second);
    *out = node;
    return Status::Ok;
}

Status DerCombine(uint16_t tag, DerNode** first, DerNode** second) {
    if (!first || !second) return Status::InvalidArgument;
    DerNode* node = nullptr;
    CORVANE_TRY(DerNewPair(tag, *first, *second, &node));
    *first = node;
    *second = nullptr;
    return Status::Ok;
}

Status DerWrap(uint16_t tag, DerNode** ref) {
    if (!ref || !*ref) return Status::InvalidArgument;
    DerNode* child = *ref;
    if (!DerTagConstructed(tag) || child->parent || child->next) return Status::InvalidArgument;
    DerNode* node = nullptr;
    CORVANE_TRY(DerNewNode(tag, &node));
    LinkLast(node, child);
    *ref = node;
    return Status::Ok;
}

uint32_t DerEncodeLength(uint32_t value, uint32_t width, uint8_t* out) {
    if (width > 16) width = 16;
    if (value < 0x80 && width <= 1) {
        if (out) out[0] = static_cast<uint8_t>(value);
        return 1;
    }
    uint32_t m = MinimalLengthWidth(value) - 1;
    if (m == 0) m = 1;
    uint32_t w = width > m + 1 ? width : m + 1;
    if (out) {
        out[0] = static_cast<uint8_t>(0x80 | (w - 1));
        std::memset(out + 1, 0, w - 1 - m);
        for (uint32_t i = 0; i < m; ++i) out[w - 1 - i] = static_cast<uint8_t>(value >> (8 * i));
    }
    return w;
}

uint32_t DerEncodeTag(uint16_t tag, uint8_t* out) {
    if (tag > 0xFF) {
        if (out) {
            out[0] = static_cast<uint8_t>(tag >> 8);
            out[1] = static_cast<uint8_t>(tag);
        }
        return 2;
    }
    if (out) out[0] = static_cast<uint8_t>(tag);
    return 1;
}

Status DerEncode(const DerNode* node, uint8_t* out, uint32_t* length) {
    if (!node || !length) return Status::InvalidArgument;
    uint32_t t = TagBytes(node->tag);
    if (node->headerLength <= t) return Status::BadData;
    uint64_t total =
        uint64_t{t} + DerEncodeLength(node->length, node->headerLength - t, nullptr) + node->length;
    if (total > UINT32_MAX) return Status::BadData;
    if (!out) {
        *length = static_cast<uint32_t>(total);
        return Status::Ok;
    }
    if (*length < total) return Status::BufferTooSmall;
    uint32_t room = *length;
    *length = static_cast<uint32_t>(total);
    uint32_t written = 0;
    return EncodeInto(node, out, room, &written, 0);
}

uint32_t DerWriteTlv(uint16_t tag, const uint8_t* content, uint32_t n, uint8_t* out,
                     uint32_t outSize) {
    if (!out) return 0;
    if (content) {
        if (tag == kTagOid)
            n = static_cast<uint32_t>(strnlen(reinterpret_cast<const char*>(content), 256));
        if (n == 0) return 0;
    } else if (n != 0) {
        return 0;
    }
    if (tag > 0xFF && (tag >> 8 & 0x1F) != 0x1F) return 0;
    uint32_t t = TagBytes(tag);
    if (tag == kTagOid) {
        if (n > 255) return 0;
        char text[256];
        std::memcpy(text, content, n);
        text[n] = '\0';
        uint8_t tlv[kOidTlvMax];
        uint32_t total = 0;
        if (OidTextToDer(text, tlv, sizeof tlv, &total) != Status::Ok) return 0;
        if (total > outSize) return 0;
        std::memcpy(out, tlv, total);
        return total;
    }
    const uint8_t* body = content;
    if (tag == kTagInteger)
        while (n > 1 && body[0] == 0) {
            ++body;
            --n;
        }
    uint32_t pad = 0;
    if (tag == kTagInteger && n && (body[0] & 0x80)) pad = 1;
    if (tag == kTagBitString) pad = 1;
    uint64_t contentLength = uint64_t{n} + pad;
    if (contentLength > 0xFFFF) return 0;
    auto len = static_cast<uint32_t>(contentLength);
    uint32_t lengthWidth = DerEncodeLength(len, 0, nullptr);
    uint64_t total = t + lengthWidth + contentLength;
    if (total > outSize) return 0;
    uint8_t* p = out;
    // The content moves into place before the header is written over the
    // bytes in front of it, so content and out may overlap.
    if (n) std::memmove(p + t + lengthWidth + pad, body, n);
    p += DerEncodeTag(tag, p);
    p += DerEncodeLength(len, 0, p);
    if (pad) *p = 0;
    return static_cast<uint32_t>(total);
}

DerBuilder::DerBuilder(uint16_t tag) {
    DerNode* node = nullptr;
    status_ = DerNewNode(tag, &node);
    node_.reset(node);
}

DerBuilder& DerBuilder::Add(DerNodePtr child) {
    if (Ok(status_)) status_ = DerAppendChild(node_.get(), std::move(child));
    return *this;
}

DerBuilder& DerBuilder::Integer(const uint8_t* bytes, uint32_t length) {
    return Add([&](DerNode** n) { return DerNewInteger(bytes, length, n); });
}

DerBuilder& DerBuilder::SmallInteger(uint32_t value) {
    return Add([&](DerNode** n) { return DerNewSmallInteger(value, n); });
}

DerBuilder& DerBuilder::BitString(const uint8_t* bytes, uint32_t length) {
    return Add([&](DerNode** n) { return DerNewBitString(bytes, length, n); });
}

DerBuilder& DerBuilder::Utf8String(const uint8_t* bytes, uint32_t length) {
    return Add([&](DerNode** n) { return DerNewUtf8String(bytes, length, n); });
}

DerBuilder& DerBuilder::Oid(const char* dottedText) {
    return Add([&](DerNode** n) { return DerNewOid(dottedText, n); });
}

DerBuilder& DerBuilder::Null() { return Add(DerNewNull); }

DerBuilder& DerBuilder::Empty(uint16_t tag) {
    return Add([&](DerNode** n) { return DerNewNode(tag, n); });
}

Status DerBuilder::Finish(DerNodePtr* out) {
    if (!out) return Status::InvalidArgument;
    CORVANE_TRY(status_);
    *out = std::move(node_);
    // A finished builder holds nothing: a second Finish is refused.
    status_ = Status::InvalidArgument;
    return Status::Ok;
}

Status DerBuilder::Finish(DerNode** out) {
    if (!out) return Status::InvalidArgument;
    DerNodePtr node;
    CORVANE_TRY(Finish(&node));
    *out = node.release();
    return Status::Ok;
}

}  // namespace corvane::asn1
