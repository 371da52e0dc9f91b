/*
 * Checks the conversions between DER strings, attributes and names and their text, in both
 * directions, and the growth of TextBuilder. Inputs are hex literals, single nodes made by
 * StringNode, or names that OpenSSL encodes from a list of Ava in OpensslName, so those encodings
 * do not depend on the code under test. Text is fetched in two calls: one with a null buffer that
 * learns the size, terminating zero included, and one that fills a buffer of that size. The shared
 * counter failAfter arms a single malloc failure; it rests at -1 and has to be back there before
 * unrelated code allocates.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include <openssl/asn1.h>
#include <openssl/objects.h>
#include <openssl/x509.h>

#include "asn1/names.h"
#include "util.h"

// Allocation faults for the out-of-memory paths: failAfter mallocs succeed,
// then one fails. The sanitizers bring their own allocator, and a build
// whose malloc is the system's DLL cannot replace it (CORVANE_FIXED_ALLOCATOR,
// set by the CMake file), so there the cases that need a fault are skipped.
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || \
    __has_feature(memory_sanitizer)
#define CORVANE_SANITIZER_ALLOCATOR 1
#endif
#endif
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__) || \
    defined(CORVANE_SANITIZER_ALLOCATOR) || defined(CORVANE_FIXED_ALLOCATOR)
constexpr bool kMallocFaults = false;
// Nothing reads the counter in this branch; it exists so that the test that sets it still
// compiles.
static long failAfter = -1;
#else
constexpr bool kMallocFaults = true;
// A negative value means disarmed, which is the state outside the one call under test.
static long failAfter = -1;
// glibc's own entry point to its allocator. The replacement below has to forward here, since
// calling malloc would recurse into itself.
extern "C" void* __libc_malloc(size_t size);
extern "C" void* malloc(size_t size) {
    // The test for >= 0 comes first so that a disarmed counter is not decremented. With failAfter
    // = 2 two calls succeed and count down to 0, and the third returns null and leaves -1, so the
    // fault disarms itself and later calls succeed.
    if (failAfter >= 0 && failAfter-- == 0) return nullptr;
    return __libc_malloc(size);
}
#endif

namespace corvane::asn1::test {
namespace {

constexpr Status kBad = Status::BadData;

// Builds the node from tag and content without going through Parse, so a table row can pair any
// tag with any bytes, well formed or not. The returned pointer owns the node.
DerNodePtr StringNode(uint16_t tag, const Bytes& content) {
    DerNode* n = nullptr;
    EXPECT_EQ(DerNewNodeWithContent(tag, content.data(), static_cast<uint32_t>(content.size()), &n),
              Status::Ok);
    return DerNodePtr(n);
}

TEST(AsnStringToText, Table) {
    // Expected bytes follow from the code points. BMP 4E 2D is U+4E2D, giving E4 B8 AD; universal
    // 00 01 F6 00 is U+1F600, giving F0 9F 98 80; the Latin-1 byte E9 gives C3 A9. The old five-
    // and six-byte UTF-8 forms count as valid when minimal: F8 88 80 80 80 is 0x200000, the first
    // value that needs five bytes, while F8 80 80 80 80 encodes zero and is overlong.
    struct Case {
        const char* name;
        uint16_t tag;
        const char* content;
        Status status;
        // Written without spaces, because the string is both decoded by Hex for its length and
        // compared directly with the output of ToHex.
        const char* utf8;
    } cases[] = {
        {"utf8 ascii", 0x0C, "41", Status::Ok, "41"},
        {"utf8 three bytes", 0x0C, "E4 B8 AD", Status::Ok, "E4B8AD"},
        {"utf8 overlong 2", 0x0C, "C0 80", kBad, ""},
        {"utf8 overlong 3", 0x0C, "E0 80 80", kBad, ""},
        {"utf8 truncated", 0x0C, "E4 B8", kBad, ""},
        {"utf8 bad continuation", 0x0C, "E4 41 AD", kBad, ""},
        {"utf8 stray continuation", 0x0C, "80", kBad, ""},
        {"utf8 FE", 0x0C, "FE", kBad, ""},
        {"utf8 FF", 0x0C, "41 FF", kBad, ""},
        {"utf8 five bytes", 0x0C, "F8 88 80 80 80", Status::Ok, "F888808080"},
        {"utf8 five bytes overlong", 0x0C, "F8 80 80 80 80", kBad, ""},
        {"utf8 six bytes", 0x0C, "FC 84 80 80 80 80", Status::Ok, "FC8480808080"},
        {"utf8 surrogate passes", 0x0C, "ED A0 80", Status::Ok, "EDA080"},
        {"printable", 0x13, "41 42", Status::Ok, "4142"},
        {"ia5 latin-1", 0x16, "E9", Status::Ok, "C3A9"},
        {"t61 latin-1", 0x14, "FF 41", Status::Ok, "C3BF41"},
        {"numeric", 0x12, "31", Status::Ok, "31"},
        {"visible", 0x1A, "7E", Status::Ok, "7E"},
        {"utctime as text", 0x17, "5A", Status::Ok, "5A"},
        {"generalizedtime as text", 0x18, "5A", Status::Ok, "5A"},
        {"bmp", 0x1E, "00 41 4E 2D", Status::Ok, "41E4B8AD"},
        {"bmp odd", 0x1E, "00 41 4E", kBad, ""},
        {"universal astral", 0x1C, "00 01 F6 00", Status::Ok, "F09F9880"},
        {"universal largest", 0x1C, "7F FF FF FF", Status::Ok, "FDBFBFBFBFBF"},
        {"universal above 0x7FFFFFFF", 0x1C, "80 00 00 00", kBad, ""},
        {"universal length 3", 0x1C, "00 00 41", kBad, ""},
        // A zero would end the text and hide what follows it.
        {"utf8 zero inside", 0x0C, "61 62 00 63 64", kBad, ""},
        {"utf8 zero last", 0x0C, "61 00", kBad, ""},
        {"printable zero", 0x13, "00", kBad, ""},
        {"ia5 zero inside", 0x16, "41 00 42", kBad, ""},
        {"bmp zero", 0x1E, "00 41 00 00", kBad, ""},
        {"bmp 00 in a code unit", 0x1E, "41 00", Status::Ok, "E48480"},
        {"universal zero", 0x1C, "00 00 00 41 00 00 00 00", kBad, ""},
        {"empty printable", 0x13, "", Status::Ok, ""},
        {"integer", 0x02, "01", kBad, ""},
        {"octet string", 0x04, "41", kBad, ""},
        {"videotex", 0x15, "41", kBad, ""},
        {"graphic", 0x19, "41", kBad, ""},
        {"general", 0x1B, "41", kBad, ""},
        {"character", 0x1D, "41", kBad, ""},
        {"two-byte tag", 0x1F1F, "41", kBad, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DerNodePtr node = StringNode(c.tag, Hex(c.content));
        uint32_t n = 0;
        // A null buffer asks only for the size, but the content is still validated: bad rows must
        // fail here already.
        Status s = AsnStringToText(node.get(), nullptr, &n);
        EXPECT_EQ(s, c.status);
        if (s != Status::Ok) continue;
        Bytes expect = Hex(c.utf8);
        // The reported size counts the terminating zero, so even the empty string needs 1.
        EXPECT_EQ(n, expect.size() + 1);
        std::vector<char> out(n);
        // n goes back in as the capacity, so this also proves that a buffer of exactly the
        // reported size is enough.
        ASSERT_EQ(AsnStringToText(node.get(), out.data(), &n), Status::Ok);
        EXPECT_EQ(ToHex(reinterpret_cast<uint8_t*>(out.data()), n - 1), c.utf8);
        EXPECT_EQ(out[n - 1], '\0');
        // One byte too few must be refused and the needed size reported. For E9 the size is 3, so
        // a capacity of 2 fails and comes back as 3. Empty text is skipped, as its capacity would
        // drop to 0.
        if (n > 1) {
            uint32_t small = n - 1;
            EXPECT_EQ(AsnStringToText(node.get(), out.data(), &small), Status::BufferTooSmall);
            EXPECT_EQ(small, n);
        }
    }
    uint32_t n = 0;
    EXPECT_EQ(AsnStringToText(nullptr, nullptr, &n), Status::InvalidArgument);
}

// A Name built by OpenSSL: (attribute OID text, string type, value bytes).
struct Ava {
    const char* type;
    int stringType;
    // A string with its own length, since the value may hold zero bytes: the BMP row starts with
    // 00 and is built with an explicit length of 4.
    std::string value;
    int set = 0;  // 0: a new RDN; -1: joins the previous one
};

// Encodes the entries in list order and returns the DER bytes. Each OpenSSL object made here is
// released here, so the caller owns just the returned copy.
Bytes OpensslName(const std::vector<Ava>& avas) {
    X509_NAME* name = X509_NAME_new();
    for (const Ava& a : avas) {
        // The 1 restricts OpenSSL to dotted numbers, so its own table of names plays no part in
        // the test.
        ASN1_OBJECT* obj = OBJ_txt2obj(a.type, 1);
        X509_NAME_ENTRY* e = X509_NAME_ENTRY_create_by_OBJ(
            nullptr, obj, a.stringType, reinterpret_cast<const unsigned char*>(a.value.data()),
            static_cast<int>(a.value.size()));
        // Position -1 appends at the end. OpenSSL stores a copy of the entry, which is why the
        // entry and its OID are freed right after.
        X509_NAME_add_entry(name, e, -1, a.set);
        X509_NAME_ENTRY_free(e);
        ASN1_OBJECT_free(obj);
    }
    // Starting from null makes i2d_X509_NAME allocate the buffer itself, which then has to be
    // released with OPENSSL_free.
    unsigned char* der = nullptr;
    int n = i2d_X509_NAME(name, &der);
    Bytes out(der, der + n);
    OPENSSL_free(der);
    X509_NAME_free(name);
    return out;
}

// Parses the DER and reads the text in two calls. A parse failure is reported as kBad too, so a
// caller that sees kBad cannot tell whether the parser or NameToText refused the input. On any
// failure of the parse or the size call the text is empty.
std::string NameText(const Bytes& der, Status* status) {
    DerNodePtr node = Parse(der);
    if (!node) {
        *status = kBad;
        return {};
    }
    uint32_t n = 0;
    *status = NameToText(node.get(), nullptr, &n);
    if (*status != Status::Ok) return {};
    // Filled with a byte other than zero, so the check of the last character passes only if
    // NameToText wrote the terminator itself.
    std::string out(n, '\x7F');
    *status = NameToText(node.get(), out.data(), &n);
    EXPECT_EQ(out.back(), '\0');
    // The terminator was counted in n; dropping it leaves text that compares equal to a plain
    // literal.
    out.pop_back();
    return out;
}

TEST(NameToText, FromOpensslNames) {
    // Long enough that the text with its prefix passes 3000 characters, and a second attribute
    // follows to show that writing resumes in the right place after it.
    const std::string longValue(3000, 'x');
    struct Case {
        const char* name;
        std::vector<Ava> avas;
        // Null marks the row whose expected text is put together from longValue in the loop.
        const char* text;
    } cases[] = {
        {"bank example",
         {{"2.5.4.6", V_ASN1_PRINTABLESTRING, "CN"},
          {"2.5.4.10", V_ASN1_UTF8STRING, "Test Bank"},
          {"2.5.4.11", V_ASN1_UTF8STRING, "Users"},
          {"2.5.4.3", V_ASN1_UTF8STRING, "Zhang San"}},
         "C=CN,O=Test Bank,OU=Users,CN=Zhang San"},
        {"table prefixes",
         {{"2.5.4.8", V_ASN1_UTF8STRING, "a"},
          {"2.5.4.42", V_ASN1_UTF8STRING, "b"},
          {"2.5.4.5", V_ASN1_PRINTABLESTRING, "c"},
          {"2.5.4.12", V_ASN1_UTF8STRING, "d"},
          {"2.5.4.17", V_ASN1_UTF8STRING, "e"},
          {"2.5.4.20", V_ASN1_PRINTABLESTRING, "f"},
          {"2.5.4.72", V_ASN1_UTF8STRING, "g"}},
         "S=a,G=b,SERIALNUMBER=c,T=d,PostalCode=e,Phone=f,role=g"},
        {"outside the table", {{"2.5.4.19", V_ASN1_UTF8STRING, "x"}}, "OID.2.5.4.19=x"},
        {"email", {{"1.2.840.113549.1.9.1", V_ASN1_IA5STRING, "abc"}}, "E=abc"},
        {"domain component",
         {{"0.9.2342.19200300.100.1.25", V_ASN1_IA5STRING, "example"}},
         "DC=example"},
        {"other oid",
         {{"1.3.6.1.4.1.311.60.2.1.3", V_ASN1_PRINTABLESTRING, "CN"}},
         "OID.1.3.6.1.4.1.311.60.2.1.3=CN"},
        {"bmp",
         {{"2.5.4.3", V_ASN1_BMPSTRING, std::string("\x00\x41\x4E\x2D", 4)}},
         "CN=A\xE4\xB8\xAD"},
        {"multi-valued rdn",
         {{"2.5.4.3", V_ASN1_UTF8STRING, "a"}, {"2.5.4.11", V_ASN1_UTF8STRING, "b", -1}},
         "CN=a,OU=b"},
        {"no escaping", {{"2.5.4.3", V_ASN1_UTF8STRING, "a,b=c\"d"}}, "CN=a,b=c\"d"},
        {"empty value", {{"2.5.4.3", V_ASN1_UTF8STRING, ""}}, "CN="},
        {"value beyond the scratch area",
         {{"2.5.4.3", V_ASN1_UTF8STRING, longValue}, {"2.5.4.10", V_ASN1_UTF8STRING, "o"}},
         nullptr},
    };
    // The expected texts keep the encoded order and join everything with a comma. Attributes that
    // share one RDN get the same comma as separate RDNs, and a comma or quote inside a value is
    // left as it is, so the text does not always tell how the name was built.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status s;
        std::string text = NameText(OpensslName(c.avas), &s);
        ASSERT_EQ(s, Status::Ok);
        if (c.text)
            EXPECT_EQ(text, c.text);
        else
            EXPECT_EQ(text, "CN=" + longValue + ",O=o");
    }
}

// Each row breaks one level of the nesting: sequence, set, attribute sequence, then type and
// value. The lengths add up in every row, as in the good one: 5 bytes of OID and 4 of string make
// 09, then 0B, then 0D. So it is the shape or the content that is refused. The attribute with
// three members is the one row that reports BufferTooSmall.
TEST(NameToText, Shapes) {
    struct Case {
        const char* name;
        const char* hex;
        Status status;
    } cases[] = {
        {"empty name", "30 00", kBad},
        {"not a sequence", "31 00", kBad},
        {"rdn not a set", "30 02 30 00", kBad},
        {"empty rdn", "30 02 31 00", kBad},
        {"attribute not a sequence", "30 04 31 02 31 00", kBad},
        {"attribute of one", "30 09 31 07 30 05 06 03 55 04 03", kBad},
        {"attribute of three", "30 0F 31 0D 30 0B 06 03 55 04 03 0C 01 41 0C 01 42",
         Status::BufferTooSmall},
        {"integer value", "30 0E 31 0C 30 0A 06 03 55 04 03 02 03 01 02 03", kBad},
        {"overlong utf8", "30 0E 31 0C 30 0A 06 03 55 04 03 0C 03 41 C0 80", kBad},
        {"type not an oid", "30 0D 31 0B 30 09 04 03 55 04 03 0C 02 41 42", kBad},
        {"unfinished type oid", "30 0C 31 0A 30 08 06 02 55 84 0C 02 41 42", kBad},
        {"good", "30 0D 31 0B 30 09 06 03 55 04 03 0C 02 41 42", Status::Ok},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Status s;
        // Only the status matters here, so the returned text is dropped.
        NameText(Hex(c.hex), &s);
        EXPECT_EQ(s, c.status);
    }
}

TEST(NameToText, CopyOutRule) {
    DerNodePtr name = Parse(Hex("30 0D 31 0B 30 09 06 03 55 04 03 0C 02 41 42"));
    uint32_t n = 0;
    ASSERT_EQ(NameToText(name.get(), nullptr, &n), Status::Ok);
    EXPECT_EQ(n, 6u);  // "CN=AB" and its zero
    char out[8];
    // Five bytes hold CN=AB but not its zero, the nearest miss possible. The call must replace the
    // 5 with the 6 it needs.
    uint32_t small = 5;
    EXPECT_EQ(NameToText(name.get(), out, &small), Status::BufferTooSmall);
    EXPECT_EQ(small, 6u);
    EXPECT_EQ(NameToText(nullptr, out, &n), Status::InvalidArgument);
    EXPECT_EQ(NameToText(name.get(), out, nullptr), Status::InvalidArgument);

    // AttributeToText takes type and value as two separate nodes, and follows the same size rule
    // as NameToText.
    DerNodePtr type = Parse(Hex("06 03 55 04 03"));
    DerNodePtr value = Parse(Hex("0C 02 41 42"));
    small = 3;
    EXPECT_EQ(AttributeToText(type.get(), value.get(), out, &small), Status::BufferTooSmall);
    EXPECT_EQ(small, 6u);
    // The refused call has left 6 in small, so it can be passed straight back as the capacity; out
    // has 8 bytes.
    ASSERT_EQ(AttributeToText(type.get(), value.get(), out, &small), Status::Ok);
    EXPECT_STREQ(out, "CN=AB");
    // A UTF8String node in the place of the type is refused, because the type has to be an OID.
    EXPECT_EQ(AttributeToText(value.get(), value.get(), out, &small), kBad);
}

// Names are matched with their case, so serialnumber and cn are unknown, except that E, DC and the
// OID. prefix are accepted in either case. An unknown name or a bare prefix is InvalidArgument,
// while a prefix followed by malformed numbers is BadData.
TEST(AttributeTypeFromName, Table) {
    struct Case {
        const char* name;
        Status status;
        const char* oid;
    } cases[] = {
        {"CN", Status::Ok, "550403"},
        {"commonName", Status::Ok, "550403"},
        {"S", Status::Ok, "550408"},
        {"ST", Status::Ok, "550408"},
        {"stateOrProvinceName", Status::Ok, "550408"},
        {"G", Status::Ok, "55042A"},
        {"GN", Status::Ok, "55042A"},
        {"SERIALNUMBER", Status::Ok, "550405"},
        {"serialNumber", Status::Ok, "550405"},
        {"serialnumber", Status::InvalidArgument, ""},
        {"cn", Status::InvalidArgument, ""},
        {"E", Status::Ok, "2A864886F70D010901"},
        {"e", Status::Ok, "2A864886F70D010901"},
        {"Dc", Status::Ok, "0992268993F22C640119"},
        {"OID.2.5.4.19", Status::Ok, "550413"},
        {"oid.1.2.3", Status::Ok, "2A03"},
        {"OID.", Status::InvalidArgument, ""},
        {"OID.1", kBad, ""},
        {"OID.x.y", kBad, ""},
        {"XX", Status::InvalidArgument, ""},
        {"", Status::InvalidArgument, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DerNode* n = nullptr;
        EXPECT_EQ(AttributeTypeFromName(c.name, &n), c.status);
        // Takes ownership before the status is looked at, so the loop can move on from any row
        // without a separate release.
        DerNodePtr node(n);
        if (c.status != Status::Ok) continue;
        ASSERT_TRUE(node);
        EXPECT_EQ(node->tag, 0x06);
        EXPECT_EQ(ToHex(node->content, node->length), c.oid);
    }
}

// Every row succeeds: a part that cannot be used is left out, and if none remains the result is
// the empty sequence 3000. In "CN=A, O=B" the second type is " O" with its space, which is
// unknown, so just CN stays. Each accepted part becomes an RDN of its own with a UTF8String (0C)
// value.
TEST(NameFromText, Table) {
    struct Case {
        const char* name;
        // A std::string, because one row has a zero in the middle and must be passed with its full
        // length of 9.
        std::string text;
        const char* der;
    } cases[] = {
        {"one part", "CN=ABC", "300E310C300A06035504030C03414243"},
        {"unknown type left out", "CN=A,XX=B,O=C",
         "3018310A300806035504030C0141310A3008060355040A0C0143"},
        {"type names have case", "cn=A", "3000"},
        {"oid form", "OID.1.2.3=x", "300B3109300706022A030C0178"},
        {"space is part of the type", "CN=A, O=B", "300C310A300806035504030C0141"},
        {"empty", "", "3000"},
        {"no equals sign", "CN", "3000"},
        {"empty value", "CN=", "300B3109300706035504030C00"},
        {"equals in value", "CN=A=B", "300E310C300A06035504030C03413D42"},
        {"rest without equals ignored", "CN=A,rest", "300C310A300806035504030C0141"},
        {"embedded zero ends the text", std::string("CN=A\0,O=B", 9),
         "300C310A300806035504030C0141"},
        {"value bytes as they stand", "CN=\xC0\x80", "300D310B300906035504030C02C080"},
    };
    // Value bytes are not checked on this path: C0 80 is stored as given, although AsnStringToText
    // refuses the same bytes in a UTF8String.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        DerNode* n = nullptr;
        ASSERT_EQ(NameFromText(c.text.data(), static_cast<uint32_t>(c.text.size()), &n),
                  Status::Ok);
        DerNodePtr name(n);
        EXPECT_EQ(ToHex(Encode(name.get())), c.der);
    }
    DerNode* n = nullptr;
    EXPECT_EQ(NameFromText(nullptr, 3, &n), Status::InvalidArgument);
    EXPECT_EQ(NameFromText("CN=A", 4, nullptr), Status::InvalidArgument);
}

// A part is left out when it is refused, never because memory ran out: with
// each allocation failing in turn the result is the whole name or NoMemory.
TEST(NameFromText, OutOfMemoryIsReported) {
    if (!kMallocFaults) GTEST_SKIP() << "this build's allocator cannot be made to fail";
    const std::string text = "CN=A,XX=B,O=C";
    const std::string whole = "3018310A300806035504030C0141310A3008060355040A0C0143";
    bool reachedWhole = false;
    // k is the number of allocations allowed before the fault. The loop ends at the first k that
    // lets the call finish; 100 only keeps it from running on if that never happens.
    for (long k = 0; k < 100 && !reachedWhole; ++k) {
        SCOPED_TRACE(k);
        // A marker that is compared but never followed. It shows whether a failed call wrote to
        // its output, which a null start could not show.
        DerNode* n = reinterpret_cast<DerNode*>(0x1);
        // Armed for this one call only, so that the test framework's own allocations are not hit.
        // The reset afterwards is needed when the call used k mallocs or fewer: the rest of the
        // count would fail some later malloc.
        failAfter = k;
        Status s = NameFromText(text.data(), static_cast<uint32_t>(text.size()), &n);
        failAfter = -1;
        if (s == Status::NoMemory) {
            EXPECT_EQ(n, reinterpret_cast<DerNode*>(0x1)) << "nothing stored";
            continue;
        }
        ASSERT_EQ(s, Status::Ok);
        DerNodePtr name(n);
        // A shorter name would mean that a failed allocation was mistaken for a refused part and
        // dropped without an error.
        ASSERT_EQ(ToHex(Encode(name.get())), whole);
        reachedWhole = true;
    }
    // Without this the test would also pass if every round returned NoMemory.
    EXPECT_TRUE(reachedWhole);
}

TEST(NameFromText, BackToText) {
    // The texts use the spellings that NameToText writes, such as S rather than ST; other accepted
    // names would come back changed.
    for (const char* text : {"C=CN,O=Test,CN=Zhang San", "S=x,L=y,STREET=z,E=a@b,DC=c,OID.1.2.3=v",
                             "CN=\xE4\xB8\xAD\xE6\x96\x87"}) {
        SCOPED_TRACE(text);
        DerNode* n = nullptr;
        ASSERT_EQ(NameFromText(text, static_cast<uint32_t>(std::strlen(text)), &n), Status::Ok);
        DerNodePtr name(n);
        Status s;
        // Going through Encode and the parser in NameText tests the encoded form too, not just the
        // node in memory.
        EXPECT_EQ(NameText(Encode(name.get()), &s), text);
        EXPECT_EQ(s, Status::Ok);
    }
}

// Follows the capacity over four appends. The text is followed by two zero bytes, which are not
// part of size().
TEST(TextBuilder, GrowthAndTerminators) {
    TextBuilder t;
    ASSERT_EQ(t.Append("abc", 3), Status::Ok);
    EXPECT_EQ(t.size(), 3u);
    EXPECT_EQ(t.capacity(), 30u);
    EXPECT_EQ(t.data()[3], '\0');
    EXPECT_EQ(t.data()[4], '\0');
    std::string big(500, 'z');
    ASSERT_EQ(t.Append(big.data(), big.size()), Status::Ok);
    // 3 + 500 = 503 does not fit in 30, so the buffer grows by 4096 to 4126, far more than was
    // asked for.
    EXPECT_EQ(t.capacity(), 30u + 4096u);
    EXPECT_EQ(std::string(t.data(), t.size()), "abc" + big);
    ASSERT_EQ(t.Append("", 0), Status::Ok);
    // The empty append leaves the text alone but is still counted: abc, big and the empty one make
    // three.
    EXPECT_EQ(t.appends(), 3u);
    std::string huge(5000, 'y');
    ASSERT_EQ(t.Append(huge.data(), huge.size()), Status::Ok);
    // 503 + 5000 = 5503 is past 4126, and 4096 more is less than the new piece, so the growth here
    // is the piece's own 5000 bytes, to 9126.
    EXPECT_EQ(t.capacity(), 30u + 4096u + 5000u);
    EXPECT_EQ(t.size(), 5503u);
    // The second of the two zeros, checked again after the buffer has grown.
    EXPECT_EQ(t.data()[t.size() + 1], '\0');
}

}  // namespace
}  // namespace corvane::asn1::test
