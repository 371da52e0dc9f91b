// The bank's check of an enrolment: a PKCS#10 request and the PKCS#7
// device-signature envelope that came with it, checked with OpenSSL alone.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "der_files.h"

namespace corvane::tool {

struct CheckResult {
    std::string name;   // stable identifier, e.g. "device-signature"
    std::string title;  // for a person
    bool passed = false;
    std::string detail;  // what was checked, or why it failed
};

struct EnrolmentInput {
    Bytes request;                      // CertificationRequest DER, exactly as received
    Bytes envelope;                     // PKCS#7 SignedData DER
    std::vector<Bytes> manufacturerCa;  // trusted manufacturer CA certificates
    // The key's serial: the request subject must be CN=<serial> and the
    // device certificate's CN the serial. Absent, the device certificate's
    // CN must be the request subject's CN.
    std::optional<std::string> serial;
};

// Every check, in a fixed order; a check that cannot run is reported failed.
std::vector<CheckResult> CheckEnrolment(const EnrolmentInput& input);

}  // namespace corvane::tool
