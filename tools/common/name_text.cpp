#include "name_text.h"

#include <openssl/asn1.h>
#include <openssl/err.h>
#include <openssl/objects.h>

#include <cstring>

namespace corvane::tool {
namespace {

// Short names of the directory attribute types 2.5.4.n the library knows.
struct AttributeName {
    unsigned arc;
    const char* name;
};
constexpr AttributeName kAttributeNames[] = {
    {3, "CN"},
    {4, "SN"},
    {5, "SERIALNUMBER"},
    {6, "C"},
    {7, "L"},
    {8, "S"},
    {9, "STREET"},
    {10, "O"},
    {11, "OU"},
    {12, "T"},
    {13, "Description"},
    {14, "searchGuide"},
    {15, "businessCategory"},
    {16, "postalAddress"},
    {17, "PostalCode"},
    {18, "POBox"},
    {20, "Phone"},
    {42, "G"},
    {43, "I"},
    {46, "dnQualifier"},
    {54, "dmdName"},
    {65, "pseudonym"},
    {72, "role"},
};

std::string TypeName(const ASN1_OBJECT* type) {
    const unsigned char* der = OBJ_get0_data(type);
    const size_t length = OBJ_length(type);
    if (length == 3 && der[0] == 0x55 && der[1] == 0x04) {
        for (const AttributeName& a : kAttributeNames)
            if (a.arc == der[2]) return a.name;
    }
    char dotted[128] = {};
    OBJ_obj2txt(dotted, sizeof dotted, type, 1);
    if (std::strcmp(dotted, "1.2.840.113549.1.9.1") == 0) return "E";
    if (std::strcmp(dotted, "0.9.2342.19200300.100.1.25") == 0) return "DC";
    return std::string("OID.") + dotted;
}

std::string ValueText(const ASN1_STRING* value) {
    unsigned char* utf8 = nullptr;
    const int n = ASN1_STRING_to_UTF8(&utf8, value);
    if (n < 0) {
        ERR_clear_error();
        // Not a string OpenSSL can convert: its bytes as they stand.
        return std::string(reinterpret_cast<const char*>(ASN1_STRING_get0_data(value)),
                           static_cast<size_t>(ASN1_STRING_length(value)));
    }
    std::string text(reinterpret_cast<const char*>(utf8), static_cast<size_t>(n));
    OPENSSL_free(utf8);
    return text;
}

}  // namespace

std::string NameText(const X509_NAME* name) {
    std::string text;
    if (name == nullptr) return text;
    for (int i = 0; i < X509_NAME_entry_count(name); ++i) {
        const X509_NAME_ENTRY* entry = X509_NAME_get_entry(name, i);
        if (!text.empty()) text += ',';
        text += TypeName(X509_NAME_ENTRY_get_object(entry)) + "=" +
                ValueText(X509_NAME_ENTRY_get_data(entry));
    }
    return text;
}

}  // namespace corvane::tool
