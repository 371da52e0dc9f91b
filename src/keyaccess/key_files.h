// Files on the key, read with READ BINARY APDUs through Transmit.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "keyaccess/binding.h"

namespace corvane::keyaccess {

inline constexpr uint16_t kFileDeviceCertificate = 0x5000;
inline constexpr uint16_t kFileDevicePublicKey = 0x6000;
inline constexpr uint16_t kFileCertificateWrite = 0x5555;

// Largest chunk of one READ BINARY.
inline constexpr uint32_t kReadChunk = 2000;
// Room for one DER object (the device certificate, a stored certificate).
inline constexpr uint32_t kDerObjectRoom = 10240;

// Reads length bytes of the selected file from offset into out, in chunks
// of at most 2000 bytes. Each chunk must come back whole (else BadData).
// length 0: Ok; length of 65536 or more, or offset + length past 65536:
// ReadTooLong. The first failing Transmit is returned.
Status ReadBinary(const Middleware& mw, uint32_t slot, uint32_t offset, uint32_t length,
                  uint8_t* out);

// Selects the device certificate (file 0x5000) and reads it into out, which
// holds kDerObjectRoom bytes, within an exchange the caller holds; *length
// gets its size, taken from the DER header in its first 4 bytes. The first
// failure is returned; a header longer than 4 bytes or an object larger
// than kDerObjectRoom: BadData.
Status ReadDeviceCertificateFile(const Middleware& mw, uint32_t slot, uint8_t* out,
                                 uint32_t* length);

// ReadDeviceCertificateFile inside an exchange of its own.
Status ReadDeviceCertificate(const Middleware& mw, uint32_t slot, uint8_t* out, uint32_t* length);

}  // namespace corvane::keyaccess
