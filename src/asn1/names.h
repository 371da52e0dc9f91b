// Distinguished names as one line of text: DER Name -> "C=CN,O=...,CN=..."
// and back, the directory attribute table and ASN.1 string values as UTF-8.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>

#include "asn1/der.h"
#include "base/status.h"

namespace corvane::asn1 {

// One directory attribute type 2.5.4.<arc>.
struct DnAttribute {
    uint8_t arc;
    const char* outputName;  // written before the value; also accepted
    const char* secondName;  // also accepted
    const char* longName;    // also accepted
};

inline constexpr std::array<DnAttribute, 23> DnAttributeTable = {{
    {3, "CN", "CN", "commonName"},
    {4, "SN", "SN", "surname"},
    {5, "SERIALNUMBER", "serialNumber", "serialNumber"},
    {6, "C", "C", "countryName"},
    {7, "L", "L", "localityName"},
    {8, "S", "ST", "stateOrProvinceName"},
    {9, "STREET", "street", "streetAddress"},
    {10, "O", "O", "organizationName"},
    {11, "OU", "OU", "organizationalUnitName"},
    {12, "T", "title", "title"},
    {13, "Description", "description", "description"},
    {14, "searchGuide", "searchGuide", "searchGuide"},
    {15, "businessCategory", "businessCategory", "businessCategory"},
    {16, "postalAddress", "postalAddress", "postalAddress"},
    {17, "PostalCode", "postalCode", "postalCode"},
    {18, "POBox", "postOfficeBox", "postOfficeBox"},
    {20, "Phone", "telephoneNumber", "telephoneNumber"},
    {42, "G", "GN", "givenName"},
    {43, "I", "initials", "initials"},
    {46, "dnQualifier", "dnQualifier", "dnQualifier"},
    {54, "dmdName", "dmdName", "dmdName"},
    {65, "pseudonym", "pseudonym", "pseudonym"},
    {72, "role", "role", "role"},
}};

// A growable text buffer. Every append is followed by two zero bytes that
// the size does not count; growth follows a step that adapts to the appends.
class TextBuilder {
public:
    TextBuilder() = default;
    ~TextBuilder();
    TextBuilder(const TextBuilder&) = delete;
    TextBuilder& operator=(const TextBuilder&) = delete;

    // Appends n bytes. NoMemory leaves the text as it was.
    Status Append(const char* bytes, size_t n);
    const char* data() const { return data_ ? data_ : ""; }
    size_t size() const { return used_; }
    size_t capacity() const { return capacity_; }
    size_t appends() const { return appends_; }

private:
    char* data_ = nullptr;
    size_t capacity_ = 0;
    size_t used_ = 0;
    size_t step_ = 0;
    size_t appends_ = 0;
};

// The text of a Name by the copy-out rule; *length counts the terminating
// zero. Attributes are joined with "," (no spaces, no escaping). A Name,
// RDN or attribute of the wrong shape, or a bad value: BadData; an
// attribute of three or more elements: BufferTooSmall.
Status NameToText(const DerNode* name, char* out, uint32_t* length);
// "<type>=<value>" of one attribute with its zero, by the copy-out rule
// (needed size stored also on BufferTooSmall). type must be an OID node.
Status AttributeToText(const DerNode* type, const DerNode* value, char* out, uint32_t* length);
// A string value as UTF-8 with a terminating zero by the copy-out rule
// (*length in bytes with the zero). Not a string type, malformed UTF-8, odd
// BMPString, UniversalString of a length not a multiple of 4 or a code above
// 0x7FFFFFFF, or a zero character anywhere: BadData.
Status AsnStringToText(const DerNode* value, char* out, uint32_t* length);

// Builds a Name (owned by the caller) from "type=value,type=value..." text
// of n bytes: one RDN per part, each value a UTF8String; parts with an
// unknown type are left out; no trimming or escapes.
Status NameFromText(const char* text, uint32_t n, DerNode** out);
// The attribute-type OID node of an attribute name: a name of the table
// (with case), "E", "DC" (any case) or "OID.<dotted>". Other names:
// InvalidArgument; a bad dotted OID: BadData.
Status AttributeTypeFromName(const char* name, DerNode** out);

}  // namespace corvane::asn1
