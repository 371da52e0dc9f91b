// Request parameters: the caller's key-type and hash-type arguments and the
// algorithm names the request, the key and the envelope each need. Pure
// table lookups; a value outside its table writes nothing.
#pragma once

#include <cstdint>
#include <span>

#include "base/status.h"

namespace corvane::enrol {

// Key-type argument 1, 2 or 4 to the key-type code (1 RSA, 2 SM2) and the
// key size in bits. Anything else: BadParameter.
Status MapKeyTypeArgument(uint32_t argument, uint32_t* keyType, uint32_t* bits);

// Hash argument 1..5 to the hash identifier (3 selects SHA-384). Anything
// else: BadParameter.
Status MapHashArgument(uint32_t argument, uint32_t* hash);

// The digest object of the envelope for a hash identifier: OpenSSL's own
// NID, SM3 included. Unknown hash or no out-parameter: BadParameter.
Status HashDigestNid(uint32_t hash, int* nid);

// The AlgorithmIdentifier DER handed to the key's signing operation; it
// depends on the hash alone. `out` needs room for 15 bytes.
inline constexpr uint32_t kSignatureAlgorithmDerMax = 15;
Status HashSignatureAlgorithmDer(uint32_t hash, std::span<uint8_t> out, uint32_t* length);

// The signature algorithm the assembled request names, by key-type code and
// hash; the text with its zero needs at most 22 bytes. A pair outside the
// table: InvalidArgument.
inline constexpr uint32_t kSignatureOidTextMax = 22;
Status SignatureAlgorithmOid(uint32_t hash, uint32_t keyType, std::span<char> text);

}  // namespace corvane::enrol
