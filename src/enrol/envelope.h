// The device signature over a certification request, wrapped as a detached
// PKCS#7 SignedData that carries the device certificate and one SignerInfo.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/status.h"

namespace corvane::enrol {

// Signature types of the envelope.
inline constexpr uint32_t kDeviceSignatureRsa = 1;  // raw RSA signature value
inline constexpr uint32_t kDeviceSignatureSm2 = 2;  // raw r || s, 64 bytes

// Builds the envelope DER into out and stores its length in *outLength.
// certificate holds one DER certificate at its start (its length comes from
// its own header and must lie inside the span). hash: SHA-1 or SM3 as the
// device signed. Unknown hash or signature type, or no outLength:
// BadParameter. An encoding longer than out: BufferTooSmall with the needed
// length stored. Certificate or signature OpenSSL cannot take, or an
// encoding failure: BadData; allocation failure: NoMemory.
Status BuildDeviceSignatureEnvelope(std::span<uint8_t> out, uint32_t* outLength,
                                    ByteSpan certificate, uint32_t hash, uint32_t signatureType,
                                    ByteSpan signature);

}  // namespace corvane::enrol
