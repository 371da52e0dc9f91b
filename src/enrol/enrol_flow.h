// Enrolment of a key: a new key pair in a new container, its PKCS#10
// request signed by the new key, and the device's signature over that
// request wrapped with the device certificate.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "corvane/middleware.h"

namespace corvane::enrol {

// Room of each DER object of the flow and of the subject text.
inline constexpr uint32_t kFlowObjectRoom = 10240;
// Raw signatures the key hands back fit in this many bytes.
inline constexpr uint32_t kRawSignatureRoom = 256;
// Value handed to every existing container before a new one is made.
inline constexpr uint32_t kContainerControlValue = 0x33;

// Raw signature length a key of this record makes: RSA the modulus length,
// SM2 r || s of 64 bytes.
uint32_t RawSignatureLength(const PublicKeyRecord& key);

// The lengths the key reported after signing: each within its 256-byte area
// and as long as its key makes signatures, else BadData.
Status CheckReturnedSignatures(const SigningParameters& params, const PublicKeyRecord& newKey,
                               const PublicKeyRecord& deviceKey);

// TzGenP10WithDevSign. keyTypeArgument 1, 2 or 4; hashArgument 1..5. The
// lengths are in: the buffer sizes; out: the Base64 characters written.
// Absent length pointers, then absent serial or buffers: BadParameter; a
// length of 0: BufferTooSmall before anything else. When a buffer cannot
// hold its text and zero, its length gets the size it needs and the call
// fails with BufferTooSmall (a text that fits is still written). A serial
// that api::SerialFitsTextForms refuses: BadData before the key is used.
// Every other failure is the failing step's status; the key keeps what was
// done to it up to then.
Status GenerateRequestWithDeviceSignature(const char* serial, uint32_t keyTypeArgument,
                                          uint32_t hashArgument, char* request,
                                          uint32_t* requestLength, char* envelope,
                                          uint32_t* envelopeLength);

}  // namespace corvane::enrol
