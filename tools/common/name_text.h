// Distinguished names in the one text form the library gives them
// (GetCertAttribute): C=CN,O=Test Bank,OU=Retail,CN=Zhang San.
#pragma once

#include <openssl/x509.h>

#include <string>

namespace corvane::tool {

// The attributes in encoding order joined by ',' (several of one RDN too),
// no spaces, no quoting or escaping; each written as its short name
// (CN SN SERIALNUMBER C L S STREET O OU T Description ... G I, E for
// emailAddress, DC for domainComponent, else OID.<dotted>), '=' and the value
// as UTF-8 (one-byte string types read as Latin-1). Empty for an empty or
// absent name.
std::string NameText(const X509_NAME* name);

}  // namespace corvane::tool
