// Matching certificates to the key pairs in a key's containers, and writing
// a certificate beside its key pair.
#pragma once

#include <cstdint>

#include "base/bytes.h"
#include "base/status.h"
#include "corvane/middleware.h"
#include "keyaccess/binding.h"

namespace corvane::keyaccess {

// Size field (bits) a key file of an SM2 key must carry.
inline constexpr uint32_t kSm2KeyFileSize = 256;

// Key-file form (file 0x6000) to a public key: byte 0 unused, bytes 1-2 the
// size big-endian, byte 3 the algorithm (1 SM2, else RSA); SM2: X and Y of
// size / 8 bytes; RSA: modulus of size bytes, 4-byte exponent. An RSA size
// outside 128 to 512: BadKeySize; an SM2 size other than 256, or a key that
// does not fit in the bytes given: BadData.
Status KeyFileToPublicKey(ByteSpan file, PublicKeyRecord* key);

// Whether a record the key filled can be used: a known key type, RSA key
// and exponent lengths of 1 to 512, SM2 key length 32, a curve key length
// of 1 to 256. Otherwise BadData (treated as a failed export).
Status CheckPublicKeyRecord(const PublicKeyRecord& key);

enum class KeyParts { All, ModulusOrPoint };

// Ok when both records hold the same key: same type and length, then RSA
// modulus and (with KeyParts::All) exponent as unsigned numbers, leading
// zeros ignored; curve X and Y of key-length bytes. Otherwise BadData.
Status PublicKeysEqual(const PublicKeyRecord& a, const PublicKeyRecord& b,
                       KeyParts parts = KeyParts::All);

// The first container (in enumeration order) and key spec (2, then 1)
// whose exported public key equals the certificate's. No container or no
// match: NotFound; parse and enumeration failures are returned.
Status FindContainerForCertificate(const Middleware& mw, uint32_t slot, ByteSpan certificate,
                                   uint32_t* container, uint32_t* keySpec);

// Containers of a slot, the count reported above 32 clamped.
struct ContainerList {
    uint32_t ids[TZ_MAX_CONTAINERS] = {};
    uint32_t count = 0;
};
Status EnumerateContainers(const Middleware& mw, uint32_t slot, ContainerList* containers);

// PublicKeyExport into a zero-filled record, then CheckPublicKeyRecord.
Status ExportPublicKey(const Middleware& mw, uint32_t container, uint32_t keySpec,
                       PublicKeyRecord* key);

// TzWriteCert: binds, finds the key by serial and writes the certificate
// into the container whose key pair matches it, inside one exchange.
// A certificate over 10240 bytes: BadLength, nothing written.
Status WriteCertificate(const char* serial, const uint8_t* certificate, uint32_t length);

}  // namespace corvane::keyaccess
