// The certificate presence check behind TzCheckCert.
#pragma once

#include <cstdint>

namespace corvane::keyaccess {

// 1 when the key named by serial holds a signature certificate whose
// subject text equals subject (whole, byte for byte) and whose key pair is
// present and matches it; 0 otherwise, failures included.
int32_t CheckCertificatePresent(const char* serial, const char* subject);

}  // namespace corvane::keyaccess
