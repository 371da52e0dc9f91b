/*
 * Tests the DER layer from single headers up to whole trees: reading headers and lengths, the
 * bounded reader, parsing, node building and encoding, and the copy, memory and text helpers
 * beside them. Many tests walk a table of inputs with the status, and in some the fault, that each
 * must give. The main property is the round trip: what DerParse accepts, DerEncode must give back
 * byte for byte, including lengths written wider than needed. Several outputs start from marker
 * values, so that a write by a refused call shows. Raw nodes have to reach a DerNodePtr, a builder
 * or a parent node, which then frees them.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <fstream>
#include <random>
#include <sstream>

#include <openssl/pem.h>
#include <openssl/x509.h>

#include "asn1/buffer.h"
#include "asn1/der.h"
#include "cert_corpus.h"
#include "util.h"

namespace corvane::asn1::test {
namespace {

constexpr Status kBad = Status::BadData;
constexpr Status kArg = Status::InvalidArgument;
constexpr Status kSmall = Status::BufferTooSmall;

struct HeaderCase {
    const char* name;
    std::string hex;
    Status status;
    uint16_t tag;
    uint32_t length;
    uint8_t headerLength;
    bool constructed;
    DerFault fault;  // the rule that refuses it
};

TEST(DerReadHeader, Table) {
    // With the 01 that follows in the rows below, the 14 zeros make 15 length octets whose value
    // is 1. The header is then 1 tag byte + 8F + 15 octets = 17; a sixteenth octet, announced by
    // 90, is refused.
    const std::string fifteen(28, '0');  // 14 zero bytes
    const HeaderCase cases[] = {
        {"short form", "02 01 05", Status::Ok, 0x02, 1, 2, false, DerFault::None},
        {"sequence", "30 00", Status::Ok, 0x30, 0, 2, true, DerFault::None},
        {"long form of 4", "04 84 00 00 00 05 0102030405", Status::Ok, 0x04, 5, 6, false,
         DerFault::None},
        {"long form, leading zero", "04 82 00 05 0102030405", Status::Ok, 0x04, 5, 4, false,
         DerFault::None},
        {"81 80", "04 81 80", kBad, 0, 0, 0, false, DerFault::Overrun},
        {"five significant bytes", "04 85 01 00 00 00 00", kBad, 0, 0, 0, false,
         DerFault::LongLength},
        {"two-byte tag", "1F 21 00", Status::Ok, 0x1F21, 0, 3, false, DerFault::None},
        {"two-byte tag 9F", "9F 21 01 AA", Status::Ok, 0x9F21, 1, 3, false, DerFault::None},
        {"two-byte tag BF", "BF 21 00", Status::Ok, 0xBF21, 0, 3, true, DerFault::None},
        {"third tag byte never read", "1F A1 00", Status::Ok, 0x1FA1, 0, 3, false, DerFault::None},
        {"indefinite refused", "30 80 00 00", kBad, 0, 0, 0, false, DerFault::Indefinite},
        {"one byte only", "02", kBad, 0, 0, 0, false, DerFault::Truncated},
        {"two-byte tag, no length", "1F 21", kBad, 0, 0, 0, false, DerFault::Truncated},
        {"lone 1F", "1F", kBad, 0, 0, 0, false, DerFault::Truncated},
        {"content overrun", "02 02 05", kBad, 0, 0, 0, false, DerFault::Overrun},
        {"length bytes missing", "04 82 01", kBad, 0, 0, 0, false, DerFault::Truncated},
        {"four-byte length overrun", "04 84 7F FF FF FF 00", kBad, 0, 0, 0, false,
         DerFault::Overrun},
        {"15 length bytes", "04 8F" + fifteen + "01 AA", Status::Ok, 0x04, 1, 17, false,
         DerFault::None},
        {"16 length bytes refused", "04 90 00" + fifteen + "01 AA", kBad, 0, 0, 0, false,
         DerFault::LongLength},
        {"0xFF length octet", "04 FF 00", kBad, 0, 0, 0, false, DerFault::LongLength},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = Hex(c.hex);
        DerHeader h{};
        // No row expects Depth, so a call that leaves why unset, even on success, fails the
        // comparison.
        DerFault why = DerFault::Depth;
        Status s = DerReadHeader(b.data(), static_cast<uint32_t>(b.size()), &h, &why);
        EXPECT_EQ(s, c.status);
        EXPECT_EQ(why, c.fault);
        if (s != Status::Ok) continue;
        EXPECT_EQ(h.tag, c.tag);
        EXPECT_EQ(h.length, c.length);
        EXPECT_EQ(h.headerLength, c.headerLength);
        EXPECT_EQ(h.constructed, c.constructed);
        uint16_t tag = 0;
        uint32_t length = 0;
        uint8_t hl = 0;
        EXPECT_EQ(DerReadHeader(b.data(), static_cast<uint32_t>(b.size()), &tag, &length, &hl),
                  Status::Ok);
        EXPECT_EQ(tag, c.tag);
        EXPECT_EQ(hl, c.headerLength);
        EXPECT_EQ(
            DerReadHeader(b.data(), static_cast<uint32_t>(b.size()), nullptr, nullptr, nullptr),
            Status::Ok);
    }
    uint8_t one = 0x02;
    EXPECT_EQ(DerReadHeader(&one, 0, nullptr, nullptr, nullptr), kArg);
    EXPECT_EQ(DerReadHeader(nullptr, 5, nullptr, nullptr, nullptr), kArg);
}

TEST(DerTotalLength, Table) {
    // total is tag, length field and content together, and width is the size of the length field.
    // 82 01 2C gives 300, so 1 + 3 + 300 = 304. A total of 0 means the header could not be read.
    // 30 80, which DerReadHeader refuses, counts here as a one-byte length field with no content.
    struct Case {
        const char* hex;
        uint64_t total;
        uint32_t width;
    } cases[] = {
        {"02 01 05", 3, 1},
        {"30 80", 2, 1},
        {"04 82 01 2C", 304, 3},
        {"1F 21 81 80", 132, 2},
        {"04 84 FF FF FF FF", 0xFFFFFFFFull + 6, 5},  // content not checked: 64-bit total
        {"04 85 01 00 00 00 00", 0, 0},
        {"04 82 01", 0, 0},  // header does not fit
        {"1F", 0, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hex);
        Bytes b = Hex(c.hex);
        uint32_t width = 0;
        EXPECT_EQ(DerTotalLength(b.data(), static_cast<uint32_t>(b.size()), &width), c.total);
        if (c.total) {
            EXPECT_EQ(width, c.width);
        }
    }
    EXPECT_EQ(DerTotalLength(nullptr, 4, nullptr), 0u);
}

TEST(DerSkip, MovesPastOneTlv) {
    Bytes b = Hex("02 01 05 30 00");
    const uint8_t* p = b.data();
    uint32_t left = static_cast<uint32_t>(b.size());
    // The first element is an INTEGER; a wrong tag must leave the cursor on it so that the next
    // call can still take it.
    EXPECT_EQ(DerSkip(&p, &left, 0x30), kBad);
    EXPECT_EQ(p, b.data());
    ASSERT_EQ(DerSkip(&p, &left, 0x02), Status::Ok);
    EXPECT_EQ(p, b.data() + 3);
    EXPECT_EQ(left, 2u);
    ASSERT_EQ(DerSkip(&p, &left, 0x30), Status::Ok);
    EXPECT_EQ(left, 0u);
    Bytes over = Hex("04 05 00");
    p = over.data();
    left = 3;
    EXPECT_EQ(DerSkip(&p, &left, 0x04), kBad);
    EXPECT_EQ(DerSkip(nullptr, &left, 0x04), kArg);
    EXPECT_EQ(DerSkip(&p, nullptr, 0x04), kArg);
}

// A child view ends where its element ends, whatever follows in the
// parent; a refused read takes nothing.
TEST(DerReader, ChildViewsStayInsideTheirElement) {
    Bytes b = Hex("30 06 02 01 05 04 01 AA 02 01 07");
    DerReader in{ByteSpan(b)};
    DerReader seq;
    ByteSpan element;
    ASSERT_EQ(in.Read(kTagSequence, &seq, &element), Status::Ok);
    // element covers header and content, 2 + 6 = 8 bytes, whereas seq sees only the 6 content
    // bytes. Both point into b, with no copy, so b has to outlive them.
    EXPECT_EQ(element.data(), b.data());
    EXPECT_EQ(element.size(), 8u);
    EXPECT_EQ(seq.rest().data(), b.data() + 2);
    EXPECT_EQ(seq.rest().size(), 6u);

    DerHeader h{};
    EXPECT_EQ(seq.Read(kTagOctetString, nullptr), kBad) << "another tag";
    ASSERT_EQ(seq.Peek(&h), Status::Ok) << "nothing was taken";
    EXPECT_EQ(h.tag, kTagInteger);
    DerReader integer;
    ASSERT_EQ(seq.Read(kTagInteger, &integer), Status::Ok);
    EXPECT_EQ(ToHex(Bytes(integer.rest().begin(), integer.rest().end())), "05");
    ASSERT_EQ(seq.Skip(kTagOctetString), Status::Ok);
    EXPECT_TRUE(seq.empty());
    EXPECT_EQ(seq.Read(kTagInteger, nullptr), kArg) << "nothing left";
    // The parent moved past the whole SEQUENCE at the first Read, so its next element is the last
    // INTEGER, however much of seq was used.
    ASSERT_EQ(in.Read(&h, nullptr, nullptr), Status::Ok) << "the parent goes on after the element";
    EXPECT_EQ(h.length, 1u);
    EXPECT_TRUE(in.empty());

    // The INTEGER claims two bytes; its parent ends after one, the buffer does not.
    Bytes over = Hex("30 03 02 02 05 00");
    // The SEQUENCE ends after 02 02 05, and the spare 00 lies outside it. A check against the
    // buffer's end instead of the parent's would accept the INTEGER with 05 00 as content.
    DerReader outer{ByteSpan(over)};
    ASSERT_EQ(outer.Read(kTagSequence, &seq), Status::Ok);
    EXPECT_EQ(seq.Read(kTagInteger, &integer), kBad);
    EXPECT_EQ(seq.rest().size(), 3u);
    EXPECT_EQ(DerReader{}.Peek(&h), kArg);
}

// Hex of a NULL wrapped in depth - 1 SEQUENCEs, so depth counts the NULL as a level too. Each
// level adds two bytes: Nested(3) is 30 04 30 02 05 00. Headers are in short form, so the inner
// size must stay below 128, which holds up to depth 64.
std::string Nested(int depth) {
    std::string s = "05 00";
    for (int i = 1; i < depth; ++i) {
        Bytes inner = Hex(s);
        char h[8];
        std::snprintf(h, sizeof h, "30 %02X ", static_cast<unsigned>(inner.size()));
        s = h + s;
    }
    return s;
}

TEST(DerParse, Table) {
    // The limits meet at neighbouring rows: 32 levels pass and 33 do not, and a five-octet length
    // passes when its first octet is 0 and fails when it is 1. Bytes after the root are refused as
    // Size, since the root must fill the input exactly.
    struct Case {
        const char* name;
        std::string hex;
        Status status;
        DerFault fault;  // the rule that refuses it
    } cases[] = {
        {"sequence with integer", "30 03 02 01 05", Status::Ok, DerFault::None},
        {"one trailing byte", "30 03 02 01 05 00", kBad, DerFault::Size},
        {"length one too long", "30 04 02 01 05", kBad, DerFault::Overrun},
        {"empty sequence", "30 00", Status::Ok, DerFault::None},
        {"two children", "30 05 02 01 05 30 00", Status::Ok, DerFault::None},
        {"child overruns parent", "30 03 02 02 05", kBad, DerFault::Overrun},
        {"child header cut", "30 01 02", kBad, DerFault::Truncated},
        {"indefinite", "30 80 02 01 05 00 00", kBad, DerFault::Indefinite},
        {"context tag", "A0 03 02 01 05", Status::Ok, DerFault::None},
        {"primitive with long form", "04 81 02 AA BB", Status::Ok, DerFault::None},
        {"non-minimal inside", "30 05 04 82 00 01 AA", Status::Ok, DerFault::None},
        {"depth 32", Nested(32), Status::Ok, DerFault::None},
        {"depth 33", Nested(33), kBad, DerFault::Depth},
        {"five significant length bytes inside", "30 07 04 85 01 00 00 00 00", kBad,
         DerFault::LongLength},
        {"five length bytes, four significant", "30 07 04 85 00 00 00 00 00", Status::Ok,
         DerFault::None},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Bytes b = Hex(c.hex);
        // An address that is never followed. It only has to be recognisable afterwards, to show
        // that a failed parse left root alone.
        DerNode* root = reinterpret_cast<DerNode*>(0x1);
        DerFault why = DerFault::None;
        Status s = DerParse(b.data(), static_cast<uint32_t>(b.size()), &root, &why);
        EXPECT_EQ(s, c.status);
        EXPECT_EQ(why, c.fault);
        if (s == Status::Ok) {
            // Compares the whole encoding, so rows with lengths wider than needed, such as 04 82
            // 00 01 AA, also prove that the tree remembers each header's width.
            EXPECT_EQ(Encode(root), b);
            DerFree(&root);
            EXPECT_EQ(root, nullptr);
        } else {
            EXPECT_EQ(root, reinterpret_cast<DerNode*>(0x1)) << "nothing stored on failure";
        }
    }
    DerNode* root = nullptr;
    uint8_t b = 0;
    EXPECT_EQ(DerParse(nullptr, 3, &root), kArg);
    EXPECT_EQ(DerParse(&b, 0, &root), kArg);
}

TEST(DerParse, TreeShape) {
    DerNodePtr root = Parse(Hex("30 08 02 01 05 30 03 01 01 FF"));
    ASSERT_TRUE(root);
    EXPECT_EQ(root->tag, 0x30);
    EXPECT_TRUE(root->constructed);
    EXPECT_EQ(root->length, 8u);
    EXPECT_EQ(root->content, nullptr);
    DerNode* i = root->child;
    ASSERT_TRUE(i);
    EXPECT_EQ(i->tag, 0x02);
    EXPECT_FALSE(i->constructed);
    ASSERT_EQ(i->length, 1u);
    EXPECT_EQ(i->content[0], 0x05);
    EXPECT_EQ(i->parent, root.get());
    DerNode* seq = i->next;
    ASSERT_TRUE(seq);
    EXPECT_EQ(seq->child->tag, 0x01);
    EXPECT_EQ(seq->child->parent, seq);
    EXPECT_EQ(seq->next, nullptr);
    EXPECT_EQ(DerChildAt(root.get(), 1), seq);
    EXPECT_EQ(DerChildAt(root.get(), 2), nullptr);

    DerNodePtr longForm = Parse(Hex("04 84 00 00 00 05 01 02 03 04 05"));
    ASSERT_TRUE(longForm);
    EXPECT_EQ(longForm->length, 5u);
    // One tag byte, 84 and four length octets. The encoder uses this width again and does not
    // shorten it to 04 05.
    EXPECT_EQ(longForm->headerLength, 6);
    EXPECT_EQ(ToHex(Encode(longForm.get())),
              "04840000000501020304"
              "05");
}

TEST(DerListChildren, RoomAndCounts) {
    DerNodePtr root = Parse(Hex("30 09 02 01 01 02 01 02 02 01 03"));
    ASSERT_TRUE(root);
    DerNode* two[2] = {};
    // count goes in as room and comes out as the number of children. With room for 2 of 3 the call
    // reports kSmall, yet the first two are filled in.
    uint32_t count = 2;
    EXPECT_EQ(DerListChildren(root.get(), two, &count), kSmall);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(two[0]->content[0], 1);
    EXPECT_EQ(two[1]->content[0], 2);
    count = 0;
    EXPECT_EQ(DerListChildren(root.get(), nullptr, &count), Status::Ok);
    EXPECT_EQ(count, 3u);
    EXPECT_EQ(DerListChildren(nullptr, nullptr, &count), kArg);
    EXPECT_EQ(DerListChildren(root.get(), nullptr, nullptr), kArg);

    DerNode** array = nullptr;
    ASSERT_EQ(DerChildArray(root.get(), &array, &count), Status::Ok);
    ASSERT_EQ(count, 3u);
    EXPECT_EQ(array[2]->content[0], 3);
    // DerChildArray hands the array to the caller, to be released with free; the nodes in it still
    // belong to root.
    std::free(array);
    ASSERT_EQ(DerChildArray(root->child, &array, &count), Status::Ok);
    EXPECT_EQ(array, nullptr);
    EXPECT_EQ(count, 0u);
    EXPECT_EQ(DerChildArray(nullptr, &array, &count), kArg);
}

TEST(DerBuilders, Encodings) {
    // make builds one node and expect is its encoding in hex. INTEGER input is an unsigned
    // magnitude: leading zeros go, then one comes back if the top bit is set, so 00 00 80 becomes
    // 00 80, and empty or zero input becomes 00.
    struct Case {
        const char* name;
        std::function<Status(DerNode**)> make;
        const char* expect;
    } cases[] = {
        {"integer 00 00 80",
         [](DerNode** o) {
             // b dies when the lambda returns, before Encode runs, so the node must hold its own
             // copy of the bytes.
             auto b = Hex("000080");
             return DerNewInteger(b.data(), 3, o);
         },
         "02020080"},
        {"integer 00 00",
         [](DerNode** o) {
             auto b = Hex("0000");
             return DerNewInteger(b.data(), 2, o);
         },
         "020100"},
        {"integer empty", [](DerNode** o) { return DerNewInteger(nullptr, 0, o); }, "020100"},
        {"integer 7F",
         [](DerNode** o) {
             auto b = Hex("7F");
             return DerNewInteger(b.data(), 1, o);
         },
         "02017F"},
        {"integer 01 00",
         [](DerNode** o) {
             auto b = Hex("0100");
             return DerNewInteger(b.data(), 2, o);
         },
         "02020100"},
        {"small 0", [](DerNode** o) { return DerNewSmallInteger(0, o); }, "020100"},
        {"small 1", [](DerNode** o) { return DerNewSmallInteger(1, o); }, "020101"},
        {"small 0x80", [](DerNode** o) { return DerNewSmallInteger(0x80, o); }, "02020080"},
        {"small max", [](DerNode** o) { return DerNewSmallInteger(0xFFFFFFFF, o); },
         "020500FFFFFFFF"},
        {"bit string",
         [](DerNode** o) {
             auto b = Hex("AB");
             return DerNewBitString(b.data(), 1, o);
         },
         "030200AB"},
        {"bit string empty", [](DerNode** o) { return DerNewBitString(nullptr, 0, o); }, "030100"},
        {"octet string",
         [](DerNode** o) {
             auto b = Hex("0102");
             return DerNewOctetString(b.data(), 2, o);
         },
         "04020102"},
        {"utf8",
         [](DerNode** o) { return DerNewUtf8String(reinterpret_cast<const uint8_t*>("A"), 1, o); },
         "0C0141"},
        {"printable", [](DerNode** o) { return DerNewPrintableString("ab", o); }, "13026162"},
        {"null", [](DerNode** o) { return DerNewNull(o); }, "0500"},
        {"sequence", [](DerNode** o) { return DerNewSequence(o); }, "3000"},
        {"oid", [](DerNode** o) { return DerNewOid("1.2.840.113549.1.1.1", o); },
         "06092A864886F70D010101"},
        {"node two-byte tag", [](DerNode** o) { return DerNewNode(0xBF21, o); }, "BF2100"},
        {"node with content",
         [](DerNode** o) {
             // 200 is over 127, so the length takes the long form 81 C8. expect is null in this
             // row, and the loop below compares only that header.
             Bytes b(200, 0x11);
             return DerNewNodeWithContent(0x04, b.data(), 200, o);
         },
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DerNode* n = nullptr;
        ASSERT_EQ(c.make(&n), Status::Ok);
        DerNodePtr node(n);
        Bytes enc = Encode(node.get());
        std::string expect = c.expect ? c.expect : "0481C8";
        EXPECT_EQ(ToHex(enc).substr(0, expect.size()), expect);
        if (c.expect) {
            EXPECT_EQ(ToHex(enc), expect);
        }
    }
    DerNode* n = nullptr;
    EXPECT_EQ(DerNewOid("1", &n), kBad);
    EXPECT_EQ(DerNewPrintableString(nullptr, &n), kArg);
}

TEST(DerBuilders, AppendKeepsLengthsCurrent) {
    DerNode* seq = nullptr;
    ASSERT_EQ(DerNewSequence(&seq), Status::Ok);
    // root owns seq from here on, and through it the children appended below; seq itself is kept
    // as a plain pointer for the calls.
    DerNodePtr root(seq);
    Bytes big(200, 0x22);
    DerNode* oct = nullptr;
    ASSERT_EQ(DerNewOctetString(big.data(), 200, &oct), Status::Ok);
    ASSERT_EQ(DerAppendChild(seq, oct), Status::Ok);
    // The OCTET STRING takes 3 + 200 = 203 bytes. That passes 127, so the parent's header grows
    // from 2 to 3 bytes; with the 3-byte INTEGER added later the length is 206, or CE.
    EXPECT_EQ(seq->length, 203u);
    EXPECT_EQ(seq->headerLength, 3);
    DerNode* i = nullptr;
    ASSERT_EQ(DerNewSmallInteger(5, &i), Status::Ok);
    ASSERT_EQ(DerAppendChild(seq, i), Status::Ok);
    EXPECT_EQ(seq->child->next, i);
    EXPECT_EQ(i->parent, seq);
    Bytes enc = Encode(seq);
    Bytes expect = Hex("30 81 CE 04 81 C8");
    expect.insert(expect.end(), big.begin(), big.end());
    Bytes tail = Hex("02 01 05");
    expect.insert(expect.end(), tail.begin(), tail.end());
    EXPECT_EQ(enc, expect);
    DerNodePtr back = Parse(enc);
    ASSERT_TRUE(back);

    // Appending to a primitive, absent, or to oneself; a child already owned.
    DerNode* j = nullptr;
    ASSERT_EQ(DerNewSmallInteger(1, &j), Status::Ok);
    DerNodePtr jOwner(j);
    EXPECT_EQ(DerAppendChild(i, j), kArg);
    EXPECT_EQ(DerAppendChild(nullptr, j), kArg);
    EXPECT_EQ(DerAppendChild(seq, nullptr), kArg);
    EXPECT_EQ(DerAppendChild(seq, seq), kArg);
    DerNode* other = nullptr;
    ASSERT_EQ(DerNewSequence(&other), Status::Ok);
    DerNodePtr otherOwner(other);
    // A node has one parent. Were i accepted here, seq and other would both free it.
    EXPECT_EQ(DerAppendChild(other, i), kArg) << "i belongs to seq";
    EXPECT_EQ(seq->length, 206u);
}

TEST(DerBuilders, PairCombineWrapOwnership) {
    auto newInt = [](uint32_t v) {
        DerNode* n = nullptr;
        EXPECT_EQ(DerNewSmallInteger(v, &n), Status::Ok);
        return n;
    };
    // A primitive tag refuses and leaves both children with the caller.
    DerNode* a = newInt(1);
    DerNode* b = newInt(2);
    DerNode* pair = nullptr;
    EXPECT_EQ(DerNewPair(0x04, a, b, &pair), kArg);
    EXPECT_EQ(pair, nullptr);
    EXPECT_EQ(a->parent, nullptr);
    EXPECT_EQ(DerNewPair(0x30, a, a, &pair), kArg);
    EXPECT_EQ(DerNewPair(0x30, a, nullptr, &pair), kArg);
    ASSERT_EQ(DerNewPair(0x30, a, b, &pair), Status::Ok);
    DerNodePtr pairOwner(pair);
    EXPECT_EQ(ToHex(Encode(pair)), "3006020101020102");
    EXPECT_EQ(a->parent, pair);
    EXPECT_EQ(b->parent, pair);

    DerNode* c = newInt(3);
    DerNode* d = newInt(4);
    DerNode* first = c;
    DerNode* second = d;
    EXPECT_EQ(DerCombine(0x02, &first, &second), kArg);
    EXPECT_EQ(first, c);
    EXPECT_EQ(second, d);
    DerNode* owned = a;  // already in pair
    // first has no parent and would do, but the second node is taken. The refusal must leave both
    // unchanged, since first is used again just below.
    EXPECT_EQ(DerCombine(0x30, &first, &owned), kArg);
    EXPECT_EQ(a->parent, pair);
    // On success first becomes the new parent and second is cleared, so the caller holds one
    // owning pointer instead of two.
    ASSERT_EQ(DerCombine(0x31, &first, &second), Status::Ok);
    EXPECT_EQ(second, nullptr);
    EXPECT_EQ(ToHex(Encode(first)), "3106020103020104");

    EXPECT_EQ(DerWrap(0x04, &first), kArg);
    // DerWrap replaces the pointer it is given by the wrapper. After it, first still names the
    // inner node, which now belongs to wrapped, so only wrapped gets an owner.
    DerNode* wrapped = first;
    ASSERT_EQ(DerWrap(0xA0, &wrapped), Status::Ok);
    DerNodePtr wrappedOwner(wrapped);
    EXPECT_EQ(ToHex(Encode(wrapped)), "A0083106020103020104");
    DerNode* none = nullptr;
    EXPECT_EQ(DerWrap(0x30, &none), kArg);
}

// The owned-node builder gives the bytes the node builders give, and a
// failure anywhere leaves nothing behind (the sanitizer build checks that
// no child is leaked or freed twice).
TEST(DerBuilder, NestedNodesAndTheFirstFailure) {
    const uint8_t high[] = {0x80};
    const uint8_t ab[] = {'A', 'B'};
    DerNodePtr parsed = Parse(Hex("04 01 07"));
    ASSERT_TRUE(parsed);
    // Calls chain and append in order; Nested fills a child builder and closes it into its parent.
    // The 20 in the expected header is 32: 4 + 13 + 2 + 3 + 5 + 2 + 3 bytes for the seven
    // children.
    DerBuilder seq(kTagSequence);
    seq.Integer(high, 1)
        .Nested(kTagSet,
                [&](DerBuilder& set) {
                    set.Nested(kTagSequence,
                               [&](DerBuilder& atv) { atv.Oid("2.5.4.3").Utf8String(ab, 2); });
                })
        .Null()
        .SmallInteger(5)
        .BitString(ab, 2)
        .Empty(kTagContext0)
        .Add(std::move(parsed));
    DerNodePtr built;
    ASSERT_EQ(seq.Finish(&built), Status::Ok);
    EXPECT_EQ(ToHex(Encode(built.get())),
              "3020"
              "02020080"
              "310B"
              "3009"
              "0603550403"
              "0C024142"
              "0500"
              "020105"
              "0303004142"
              "A000"
              "040107");
    EXPECT_EQ(seq.Finish(&built), kArg) << "a finished builder holds nothing";
    EXPECT_TRUE(built) << "and a refused Finish leaves the node where it was";

    // The broken step sits among good ones in several rows: nodes made before it must be freed,
    // and later calls must not hide its status. NoMemory followed by a bad OID therefore still
    // ends as NoMemory.
    struct Case {
        const char* name;
        std::function<void(DerBuilder&)> fill;
        Status status;
    } cases[] = {
        {"a bad OID in the middle", [](DerBuilder& b) { b.SmallInteger(1).Oid("1").Null(); }, kBad},
        {"a bad OID two levels down",
         [](DerBuilder& b) {
             b.Null().Nested(kTagSet, [](DerBuilder& set) {
                 set.Nested(kTagSequence, [](DerBuilder& in) { in.Null().Oid("9.9").Null(); });
             });
         },
         kBad},
        {"a maker's failure",
         [](DerBuilder& b) { b.Null().Add([](DerNode**) { return Status::NoMemory; }).Null(); },
         Status::NoMemory},
        {"the first failure is the one returned",
         [](DerBuilder& b) { b.Add([](DerNode**) { return Status::NoMemory; }).Oid("1"); },
         Status::NoMemory},
        {"an owned child that cannot be appended",
         [](DerBuilder& b) {
             // self starts as a plain pointer and passes to the builder as a DerNodePtr. The
             // parent's NULL tag is primitive and takes no child, so the append is refused and the
             // node must be freed on that path.
             DerNode* self = nullptr;
             ASSERT_EQ(DerNewNull(&self), Status::Ok);
             b.Nested(kTagNull, [&](DerBuilder& primitive) { primitive.Add(DerNodePtr(self)); });
         },
         kArg},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DerBuilder b(kTagSequence);
        c.fill(b);
        DerNode* out = reinterpret_cast<DerNode*>(0x1);
        EXPECT_EQ(b.Finish(&out), c.status);
        EXPECT_EQ(out, reinterpret_cast<DerNode*>(0x1)) << "nothing stored on failure";
    }
}

TEST(DerEncode, BufferRules) {
    DerNodePtr root = Parse(Hex("30 03 02 01 05"));
    ASSERT_TRUE(root);
    uint32_t n = 0;
    ASSERT_EQ(DerEncode(root.get(), nullptr, &n), Status::Ok);
    EXPECT_EQ(n, 5u);
    Bytes out(5, 0xEE);
    // One byte short. Here the length is not raised to the needed size, unlike CopyOut, so a
    // caller has to ask for the size with a null buffer.
    uint32_t small = 4;
    EXPECT_EQ(DerEncode(root.get(), out.data(), &small), kSmall);
    EXPECT_EQ(small, 4u) << "length left as it was";
    EXPECT_EQ(out, Bytes(5, 0xEE));
    ASSERT_EQ(DerEncode(root.get(), out.data(), &n), Status::Ok);
    EXPECT_EQ(ToHex(out), "3003020105");
    EXPECT_EQ(DerEncode(nullptr, out.data(), &n), kArg);
    // A header needs at least one length octet after the tag, so with a one-byte tag the smallest
    // width is 2.
    root->headerLength = 1;  // not wider than its tag
    EXPECT_EQ(DerEncode(root.get(), nullptr, &n), kBad);

    // A constructed length that disagrees with its children never writes
    // past the buffer.
    DerNodePtr lie = Parse(Hex("30 03 02 01 05"));
    // The root now claims 2 + 0 bytes while its child needs 3 more. Room of 2 fits the claim but
    // not the child and gives kSmall; with 16 bytes the mismatch itself is found and gives kBad.
    lie->length = 0;
    Bytes two(2);
    uint32_t room = 2;
    EXPECT_EQ(DerEncode(lie.get(), two.data(), &room), kSmall);
    Bytes big(16);
    room = 16;
    EXPECT_EQ(DerEncode(lie.get(), big.data(), &room), kBad);
    lie->length = 4;
    room = 16;
    EXPECT_EQ(DerEncode(lie.get(), big.data(), &room), kBad) << "children short of the length";

    // Content handed to a constructed node is written as it is.
    Bytes inner = Hex("02 01 05");
    DerNode* raw = nullptr;
    ASSERT_EQ(DerNewNodeWithContent(0x30, inner.data(), 3, &raw), Status::Ok);
    DerNodePtr rawOwner(raw);
    EXPECT_EQ(ToHex(Encode(raw)), "3003020105");
}

TEST(DerEncodeLength, Table) {
    // width 0 asks for the shortest form, other values for that many octets in total: 5 in width 3
    // is 82 00 05. Width 20 is cut to 16, 8F and 15 octets, which is the size out needs.
    struct Case {
        uint32_t value;
        uint32_t width;
        const char* expect;
    } cases[] = {
        {5, 0, "05"},
        {5, 1, "05"},
        {5, 2, "8105"},
        {5, 3, "820005"},
        {0x7F, 0, "7F"},
        {0x80, 0, "8180"},
        {0xFF, 0, "81FF"},
        {0x100, 0, "820100"},
        {0x12345, 0, "83012345"},
        {0xFFFFFFFF, 0, "84FFFFFFFF"},
        {0x100, 2, "820100"},
        {5, 20, "8F000000000000000000000000000005"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expect);
        uint8_t out[16];
        uint32_t w = DerEncodeLength(c.value, c.width, out);
        EXPECT_EQ(DerEncodeLength(c.value, c.width, nullptr), w);
        EXPECT_EQ(ToHex(out, w), c.expect);
    }
    uint8_t t[2];
    EXPECT_EQ(DerEncodeTag(0x30, t), 1u);
    EXPECT_EQ(t[0], 0x30);
    EXPECT_EQ(DerEncodeTag(0x1F21, t), 2u);
    EXPECT_EQ(ToHex(t, 2), "1F21");
}

TEST(DerWriteTlv, Table) {
    Bytes b300(300, 0x5A);
    // 65535 content bytes is the most a TLV may hold here. A BIT STRING adds one octet for its
    // unused bits, so 65534 bytes fit, giving 4 + 65535 = 65539, and 65535 do not.
    Bytes b65535(65535, 1);
    Bytes b65534(65534, 1);
    // expect is the number of bytes written, 0 for a refusal. 20 21 is no two-byte tag because the
    // low five bits of its first byte are not all set.
    struct Case {
        const char* name;
        uint16_t tag;
        const Bytes* content;
        Bytes inline_;
        uint32_t outSize;
        uint32_t expect;
        const char* prefix;
    } cases[] = {
        {"integer 00 FF", 0x02, nullptr, Hex("00FF"), 64, 4, "020200FF"},
        {"integer FF", 0x02, nullptr, Hex("FF"), 64, 4, "020200FF"},
        {"integer 00 00", 0x02, nullptr, Hex("0000"), 64, 3, "020100"},
        {"bit string 300", 0x03, &b300, {}, 400, 305, "0382012D005A"},
        {"octet 300", 0x04, &b300, {}, 400, 304, "0482012C5A"},
        {"short", 0x04, nullptr, Hex("AABB"), 4, 4, "0402AABB"},
        {"one byte short of room", 0x04, nullptr, Hex("AABB"), 3, 0, ""},
        {"two-byte tag", 0x9F21, nullptr, Hex("01"), 8, 4, "9F210101"},
        {"bad two-byte tag", 0x2021, nullptr, Hex("01"), 8, 0, ""},
        {"65535 octets", 0x04, &b65535, {}, 70000, 65539, "0482FFFF01"},
        {"65535 bits + 00", 0x03, &b65535, {}, 70000, 0, ""},
        {"65534 bits + 00", 0x03, &b65534, {}, 70000, 65539, "0382FFFF0001"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes& content = c.content ? *c.content : c.inline_;
        // Eight marked bytes behind outSize show a write past the end, which the return value
        // alone would not.
        Bytes out(c.outSize + 8, 0xCC);
        uint32_t n = DerWriteTlv(c.tag, content.data(), static_cast<uint32_t>(content.size()),
                                 out.data(), c.outSize);
        EXPECT_EQ(n, c.expect);
        EXPECT_EQ(ToHex(out.data(), std::strlen(c.prefix) / 2), c.prefix);
        for (size_t i = c.outSize; i < out.size(); ++i)
            ASSERT_EQ(out[i], 0xCC) << "written past outSize";
    }
    uint8_t out[160];
    const char* oid = "1.2.840.113549.1.1.1";
    // For tag 06 the content is dotted text that ends at its zero byte, so the size is passed as
    // 0. The result is 2 header and 9 content bytes, and 10 bytes of room are one too few.
    EXPECT_EQ(DerWriteTlv(0x06, reinterpret_cast<const uint8_t*>(oid), 0, out, sizeof out), 11u);
    EXPECT_EQ(ToHex(out, 11), "06092A864886F70D010101");
    EXPECT_EQ(DerWriteTlv(0x06, reinterpret_cast<const uint8_t*>(oid), 0, out, 10), 0u);
    EXPECT_EQ(DerWriteTlv(0x06, reinterpret_cast<const uint8_t*>("1"), 0, out, sizeof out), 0u);
    EXPECT_EQ(DerWriteTlv(0x05, nullptr, 0, out, sizeof out), 2u);
    EXPECT_EQ(ToHex(out, 2), "0500");
    EXPECT_EQ(DerWriteTlv(0x04, nullptr, 1, out, sizeof out), 0u);
    EXPECT_EQ(DerWriteTlv(0x04, out, 0, out, sizeof out), 0u);
    EXPECT_EQ(DerWriteTlv(0x04, out, 1, nullptr, 0), 0u);
    // Content and output may overlap.
    uint8_t buf[16] = {0x80, 0x01, 0x02};
    // The content moves from offset 0 to offset 3, because a 00 goes before the 80. It has to be
    // moved before the header is written, or the header would overwrite it.
    EXPECT_EQ(DerWriteTlv(0x02, buf, 3, buf, sizeof buf), 6u);
    EXPECT_EQ(ToHex(buf, 6), "020400800102");
}

TEST(CopyHelpers, CopyOutRules) {
    const uint8_t data[4] = {1, 2, 3, 4};
    uint8_t out[8] = {};
    uint32_t n = 3;
    // Too little room: n is raised to the needed 4 and out is not touched, so the caller can
    // retry.
    EXPECT_EQ(CopyOut(data, 4, out, &n), kSmall);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(out[0], 0);
    n = 0;
    EXPECT_EQ(CopyOut(data, 4, nullptr, &n), Status::Ok);
    EXPECT_EQ(n, 4u);
    n = 8;
    EXPECT_EQ(CopyOut(data, 4, out, &n), Status::Ok);
    EXPECT_EQ(n, 4u);
    EXPECT_EQ(out[3], 4);
    EXPECT_EQ(CopyOut(data, 4, out, nullptr), kArg);

    char text[16];
    n = 10;
    // Text needs one more byte for the terminator, 14 + 1 = 15. n then holds 15, which is what
    // lets the same call succeed the second time.
    EXPECT_EQ(CopyTextOut("fourteen chars", 14, text, &n), kSmall);
    EXPECT_EQ(n, 15u);
    EXPECT_EQ(CopyTextOut("fourteen chars", 14, text, &n), Status::Ok);
    EXPECT_STREQ(text, "fourteen chars");
    n = 0;
    EXPECT_EQ(CopyTextOut("ab", 2, nullptr, &n), Status::Ok);
    EXPECT_EQ(n, 3u);
}

TEST(CopyHelpers, BoundedAndMemory) {
    uint8_t dest[4] = {9, 9, 9, 9};
    const uint8_t src[5] = {1, 2, 3, 4, 5};
    // Copying nothing is fine and leaves dest alone, but a null source or one that is too long
    // must leave zeros where the old 9s were.
    EXPECT_EQ(CopyBounded(dest, 4, src, 0), Status::Ok);
    EXPECT_EQ(dest[0], 9);
    EXPECT_EQ(CopyBounded(nullptr, 4, src, 1), kArg);
    EXPECT_EQ(CopyBounded(dest, 4, nullptr, 1), kBad);
    EXPECT_EQ(dest[0], 0);
    std::memset(dest, 9, 4);
    EXPECT_EQ(CopyBounded(dest, 4, src, 5), Status::BadLength);
    EXPECT_EQ(dest[3], 0);
    EXPECT_EQ(CopyBounded(dest, 4, src, 4), Status::Ok);
    EXPECT_EQ(dest[3], 4);
    EXPECT_TRUE(CopyBoundedOk(dest, 4, src, 4));
    EXPECT_FALSE(CopyBoundedOk(dest, 4, src, 5));

    uint8_t* buf = nullptr;
    ASSERT_EQ(MemAlloc(&buf, src, 5), Status::Ok);
    EXPECT_EQ(buf[4], 5);
    size_t size = 5;
    EXPECT_EQ(MemGrow(&buf, &size, 3), Status::Ok);
    EXPECT_EQ(buf[4], 5) << "already large enough: untouched";
    ASSERT_EQ(MemGrow(&buf, &size, 64), Status::Ok);
    EXPECT_EQ(size, 64u);
    for (size_t i = 0; i < 64; ++i) ASSERT_EQ(buf[i], 0) << "zero-filled as a whole";
    EXPECT_EQ(MemGrow(&buf, &size, 0), kArg);
    MemRelease(&buf);
    EXPECT_EQ(buf, nullptr);
    MemRelease(&buf);
    MemRelease(nullptr);
    // size still says 64 from before the release. A null buffer has to count as empty whatever
    // size holds, or this call would allocate nothing.
    ASSERT_EQ(MemGrow(&buf, &size, 8), Status::Ok);
    EXPECT_EQ(size, 8u);
    MemRelease(&buf);
    EXPECT_EQ(MemAlloc(nullptr, nullptr, 4), kArg);
    uint8_t fill[3];
    MemFill(fill, 0xA5, 3);
    EXPECT_EQ(fill[2], 0xA5);
}

TEST(TextHelpers, Table) {
    char d[6];
    EXPECT_TRUE(TextCopyBounded(d, 6, "abcde"));
    EXPECT_FALSE(TextCopyBounded(d, 6, "abcdef"));
    EXPECT_STREQ(d, "abcde");
    EXPECT_FALSE(TextCopyBounded(d, 0, "a"));
    std::strcpy(d, "ab");
    EXPECT_TRUE(TextAppendBounded(d, 6, "cd"));
    // Only e fits after abcd. The call reports failure but still appends that part, as the next
    // check shows.
    EXPECT_FALSE(TextAppendBounded(d, 6, "efg"));
    EXPECT_STREQ(d, "abcde");
    EXPECT_TRUE(TextAppendBounded(d, 6, ""));
    EXPECT_FALSE(TextAppendBounded(d, 6, "x")) << "already full";
    // An unterminated destination is full: the end is searched within capacity.
    std::memset(d, 'z', sizeof d);
    EXPECT_FALSE(TextAppendBounded(d, sizeof d, "x"));
    EXPECT_EQ(d[5], 'z');

    EXPECT_EQ(TextCompareNoCase("AbC", "abc"), 0);
    EXPECT_NE(TextCompareNoCase("abc", "abd"), 0);
    EXPECT_EQ(TextCompareNoCase(nullptr, ""), 0);
    EXPECT_EQ(TextCompare("a", "b"), -1);
    EXPECT_EQ(TextCompare("b", "a"), 1);
    EXPECT_EQ(TextCompare(nullptr, ""), 0);
    // The lengths bound the compare. Where one text is the start of the other, the shorter sorts
    // first with -1 or 1; otherwise the result is the difference of the characters.
    EXPECT_EQ(TextCompareNoCaseN("OID.1", 4, "oid.", 4), 0);
    EXPECT_EQ(TextCompareNoCaseN("ab", 2, "abc", 3), -1);
    EXPECT_EQ(TextCompareNoCaseN("a", 1, "b", 1), 'a' - 'b');
    EXPECT_EQ(TextCompareNoCaseN(nullptr, 0, nullptr, 0), 0);
    EXPECT_EQ(TextCompareNoCaseN("", 0, "a", 1), -1);
    EXPECT_EQ(TextCompareNoCaseN("a", 1, nullptr, 0), 1);
    EXPECT_EQ(TextLength(nullptr), 0u);

    char text[] = "..1..22.333";
    char* cursor = nullptr;
    // Works like strtok_r: the text is changed in place, cursor keeps the position between calls,
    // and a run of delimiters counts as one, so no empty tokens come out.
    EXPECT_STREQ(TextTokenize(text, ".", &cursor), "1");
    EXPECT_STREQ(TextTokenize(nullptr, ".", &cursor), "22");
    EXPECT_STREQ(TextTokenize(nullptr, ".", &cursor), "333");
    EXPECT_EQ(TextTokenize(nullptr, ".", &cursor), nullptr);
}

// Random well-formed trees with random header widths: DerParse must take
// them and DerEncode give back every byte.
void RandomTlv(std::mt19937& rng, int depth, Bytes* out) {
    std::uniform_int_distribution<int> pick(0, 99);
    // Depth starts at 1 and constructed nodes stop at 5, so trees have at most 6 levels, well
    // inside the parser's 32.
    bool constructed = depth < 6 && pick(rng) < 40;
    Bytes content;
    if (constructed) {
        int children = pick(rng) % 5;
        for (int i = 0; i < children; ++i) RandomTlv(rng, depth + 1, &content);
    } else {
        // 0 to 19 bytes nine times in ten, otherwise 100 to 397, which brings in long-form
        // lengths.
        int n = pick(rng) < 90 ? pick(rng) % 20 : 100 + pick(rng) * 3;
        for (int i = 0; i < n; ++i) content.push_back(static_cast<uint8_t>(rng()));
    }
    // 0xDF clears the constructed bit, 0x20, so the bit always matches how the content was built.
    uint8_t b0 = static_cast<uint8_t>(rng() & 0xDF) | (constructed ? 0x20 : 0);
    out->push_back(b0);
    if ((b0 & 0x1F) == 0x1F) out->push_back(static_cast<uint8_t>(rng()));
    uint32_t len = static_cast<uint32_t>(content.size());
    int extra = pick(rng) < 70 ? 0 : pick(rng) % 4;
    uint8_t field[16];
    // With extra at 0 the shortest form is used; otherwise the field is 1 to 3 octets wider. For
    // length 5 and extra 2 the width is 3: 82 00 05.
    uint32_t w = DerEncodeLength(len, extra ? DerEncodeLength(len, 0, nullptr) + extra : 0, field);
    out->insert(out->end(), field, field + w);
    out->insert(out->end(), content.begin(), content.end());
}

TEST(DerRoundTrip, RandomTrees) {
    std::mt19937 rng(12345);
    for (int i = 0; i < 3000; ++i) {
        Bytes b;
        RandomTlv(rng, 1, &b);
        Status s;
        DerNodePtr root = Parse(b, &s);
        ASSERT_EQ(s, Status::Ok) << ToHex(b);
        ASSERT_EQ(Encode(root.get()), b);
    }
}

TEST(DerRoundTrip, MutatedInputs) {
    // Whatever DerParse accepts of mutated bytes, DerEncode reproduces.
    std::mt19937 rng(777);
    int accepted = 0;
    for (int i = 0; i < 20000; ++i) {
        Bytes b;
        RandomTlv(rng, 1, &b);
        // One to three single-bit flips. RandomTlv gives at least two bytes, so the modulus by
        // b.size() is never zero.
        int flips = 1 + static_cast<int>(rng() % 3);
        for (int f = 0; f < flips; ++f)
            b[rng() % b.size()] ^= static_cast<uint8_t>(1u << (rng() % 8));
        if (rng() % 4 == 0) b.resize(rng() % (b.size() + 1));
        if (b.empty()) continue;
        DerNodePtr root = Parse(b);
        if (!root) continue;
        ++accepted;
        ASSERT_EQ(Encode(root.get()), b) << ToHex(b);
    }
    // Keeps the test from passing with almost nothing compared if the parser refused nearly
    // everything.
    EXPECT_GT(accepted, 100);
}

std::vector<Bytes> SystemCertificates() { return testsupport::LoadCertificateDirectory(); }

TEST(DerRoundTrip, SystemCertificates) {
    std::vector<Bytes> certs = SystemCertificates();
    if (certs.empty()) GTEST_SKIP() << "no certificates in /etc/ssl/certs";
    for (const Bytes& c : certs) {
        DerNodePtr root = Parse(c);
        ASSERT_TRUE(root);
        ASSERT_EQ(Encode(root.get()), c);
        // Every proper prefix fails cleanly.
        for (size_t n = 1; n < c.size(); ++n) {
            Bytes prefix(c.begin(), c.begin() + static_cast<long>(n));
            // The root's length is fixed in its header, so a shorter input cuts the header or
            // leaves the content overrunning.
            ASSERT_FALSE(Parse(prefix)) << n;
        }
    }
}

}  // namespace
}  // namespace corvane::asn1::test
