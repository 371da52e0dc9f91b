// The library's exports as a person's command sees them: text in, text out,
// failures as LibraryError.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "der_files.h"

namespace corvane::tool {

// A result code from the library, and the export that returned it.
struct LibraryError {
    uint32_t code;
    std::string during;
};

// TzInitialize for the lifetime of the object.
class LibrarySession {
public:
    LibrarySession();  // throws LibraryError
    ~LibrarySession();
    LibrarySession(const LibrarySession&) = delete;
    LibrarySession& operator=(const LibrarySession&) = delete;
};

// DetectKeys: the number of key devices on the USB bus, or nothing when counting failed.
std::optional<int32_t> CountUsbKeys();

// Serials of the middleware slots in slot order (TzGetSN); none plugged gives an empty list.
std::vector<std::string> SlotSerials();

struct SlotDescription {
    uint32_t index = 0;                  // from 1
    std::optional<std::string> serial;   // GetKeySN
    std::optional<std::string> type;     // GetKeyType
    std::optional<std::string> cspName;  // GetKeyCSP (counts USB devices, not slots)
    uint32_t cspCheck = 0;               // CheckKeyCSP: 0 when the provider is registered
};
SlotDescription DescribeSlot(uint32_t index);

struct Enrolment {
    Bytes request;   // CertificationRequest DER
    Bytes envelope;  // PKCS#7 SignedData DER
};
// TzGenP10WithDevSign. keyType 1, 2 or 4; hashType 1 to 5.
Enrolment Enrol(const std::string& serial, uint32_t keyType, uint32_t hashType);

void WriteCertificate(const std::string& serial, const Bytes& der);              // TzWriteCert
bool CertificatePresent(const std::string& serial, const std::string& subject);  // TzCheckCert

struct CertificateAttributes {
    std::string serial, subject, issuer, notBefore, notAfter;
    int32_t daysLeft = 0;
};
CertificateAttributes ReadAttributes(const Bytes& der);  // GetCertAttribute

}  // namespace corvane::tool
