// Enrolment of a key: a new key pair in a new container, its PKCS#10
// request signed by the new key, and the device's signature over that
// request wrapped with the device certificate.
#pragma once

#include <cstdint>

#include "base/bytes.h"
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

// Sizes, zero included, of the largest Base64 texts that any request of a
// key type (code and bits) and hash with this subject, and any envelope of
// this device certificate, can take. Every call makes a new key pair, so a
// caller retrying after BufferTooSmall needs these, not the sizes of the
// texts it missed. The parts that vary between key pairs at their largest:
// an RSA modulus of the full key size and a public exponent as long (it is
// below the modulus), both with the top bit set; the curve signatures' r
// and s with the top bit set. Errors of the builders are returned.
struct TextBounds {
    uint32_t request = 0;
    uint32_t envelope = 0;
};
Status LargestTexts(uint32_t keyType, uint32_t bits, uint32_t hash, const char* subject,
                    ByteSpan deviceCertificate, const PublicKeyRecord& deviceKey,
                    TextBounds* bounds);

// TzGenP10WithDevSign. keyTypeArgument 1, 2 or 4; hashArgument 1..5. The
// lengths are in: the buffer sizes; out: the Base64 characters written.
// Absent length pointers, then absent serial or buffers: BadParameter; a
// length of 0: BufferTooSmall before anything else. When a buffer cannot
// hold its text and zero, its length gets the LargestTexts size (never less
// than this text needs), so that a retry with it succeeds, and the call
// fails with BufferTooSmall (a text that fits is still written). A serial
// that keyaccess::SerialFitsTextForms refuses: BadData before the key is used.
// A key that fails the readiness check: KeyNotReady, whatever failed there
// but an allocation (NoMemory). Every other failure is the failing step's
// status; the key keeps what was done to it up to then.
Status GenerateRequestWithDeviceSignature(const char* serial, uint32_t keyTypeArgument,
                                          uint32_t hashArgument, char* request,
                                          uint32_t* requestLength, char* envelope,
                                          uint32_t* envelopeLength);

}  // namespace corvane::enrol
