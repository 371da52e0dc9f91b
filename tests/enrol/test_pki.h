// Keys, certificates and signatures made with OpenSSL for the enrolment tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/ossl.h"

namespace corvane::enrol::pki {

using Der = std::vector<uint8_t>;

EvpPkeyPtr NewRsaKey(int bits);
EvpPkeyPtr NewSm2Key();

// A device certificate: subject O=Test Maker, CN=<subjectCn> for subject's
// key, issuer O=Test Maker, CN=<issuerCn>, signed by issuer's key, valid
// from now for a year, with the given serial bytes.
Der MakeCertificate(EVP_PKEY* subject, EVP_PKEY* issuer, const Der& serial,
                    const std::string& issuerCn, const std::string& subjectCn);

// RSA: PKCS#1 v1.5 with SHA-1, as long as the modulus. SM2: r || s of 32
// bytes each over SM3(Z || data) with the default ID.
Der DeviceSign(EVP_PKEY* key, const Der& data);

// Verifies a DER SM2 signature over data with Z of the default ID.
bool Sm2Verify(EVP_PKEY* key, const Der& data, const uint8_t* der, size_t length);

bool Contains(const Der& haystack, const Der& needle);

}  // namespace corvane::enrol::pki
