// Certificates made with OpenSSL for the tests, the benchmarks and the fuzz
// tools, and OpenSSL's own reading of a certificate to compare the
// library's against. Every certificate made in tests comes from
// MakeCertificate.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>
#include <openssl/x509.h>

#include "base/ossl.h"

namespace corvane::testing {

using Der = std::vector<uint8_t>;

EvpPkeyPtr NewRsaKey(int bits);
EvpPkeyPtr NewSm2Key();
EvpPkeyPtr NewEcKey(const char* curve);

// One attribute of a Name: type as dotted OID, ASN.1 string type
// (V_ASN1_UTF8STRING, V_ASN1_BMPSTRING, V_ASN1_PRINTABLESTRING, ...), value
// bytes as they go into the string.
struct NameEntry {
    std::string oid;
    int type;
    std::string value;
};
// UTF-16BE of UTF-8 text (BMP only), for BMPString values.
std::string Bmp(const std::u16string& text);

// An extension (not critical) whose extnValue holds value as it is.
struct Extension {
    std::string oid;
    std::string value;
};

struct CertSpec {
    std::vector<NameEntry> subject;
    std::vector<NameEntry> issuer;  // empty: the subject (self-issued)
    Der serial;                     // unsigned big-endian; DER adds 00 before a set top bit
    int64_t notBefore = 0;          // seconds since 1970, UTC
    int64_t notAfter = 0;
    bool generalizedTime = false;  // else UTCTime (years 1950 to 2049)
    // Each time as its text instead (13 characters UTCTime, 15 GeneralizedTime).
    std::string notBeforeText = {}, notAfterText = {};
    int version = 2;                 // 0: v1, no extensions
    const EVP_MD* digest = nullptr;  // null: SHA-256, or SM3 for an SM2 signer
    std::vector<Extension> extensions = {};
};

// A certificate for subjectKey's public key, signed by signer with spec.digest
// (an SM2 signer with the default user ID); empty when OpenSSL fails.
Der MakeCertificate(const CertSpec& spec, EVP_PKEY* subjectKey, EVP_PKEY* signer);

// Seconds since 1970 now, for validities around it.
int64_t Now();

// A plain certificate: CN=<cn>, issuer CN=Test CA, valid from an hour ago
// for a year, serial 01 02 03.
Der SimpleCertificate(EVP_PKEY* subjectKey, EVP_PKEY* signer, const std::string& cn);

std::string Base64(const Der& der);

// The attributes as GetCertAttribute reports them, computed from OpenSSL's
// decoding: serial content bytes in hex, names joined as
// "<prefix>=<UTF-8 value>" with ",", times in local time (TZ).
struct OpensslView {
    bool ok = false;
    std::string serial, subject, issuer, notAfter, notBefore;
    int64_t notAfterUnix = 0;
};
OpensslView ReadWithOpenssl(const Der& der);

// Local "YYYYMMDD hhmmss" of seconds since 1970 under the current TZ.
std::string LocalText(int64_t unixSeconds);

// Every certificate in a PEM directory (each file's first certificate).
std::vector<Der> LoadPemDirectory(const std::string& dir);

}  // namespace corvane::testing
