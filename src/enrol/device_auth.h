// Preparing a key for device signing: the check that its device key file
// holds the key its device certificate certifies, the challenge-response
// that proves the library to the key, and fresh container names.
#pragma once

#include <cstdint>
#include <span>

#include "base/bytes.h"
#include "base/status.h"
#include "keyaccess/binding.h"

namespace corvane::enrol {

inline constexpr uint16_t kFileDevicePrivateKey = 0x7000;
// Bytes of file 0x6000 read: the key-file form of every device key type.
inline constexpr uint32_t kDeviceKeyFileRead = 264;
// Room of a container name: a GUID text and its zero fit many times over.
inline constexpr size_t kContainerNameRoom = 260;

// Sets *ready to 0, then to 1 when the device public-key file and the device
// certificate hold the same key (SM2: X and Y; RSA: moduli of the same
// length, 1024 or 2048 bits; the exponent is not compared). Runs inside its
// own device exchange. Returns the first failure met; a key that differs is
// no failure, only not ready.
Status CheckDeviceReady(const keyaccess::Middleware& mw, uint32_t slot, uint32_t* ready);

// The two device-authentication settings, checked: a 16-character root key
// (two-key triple DES) and a 4-character diversification tag. The settings
// reader's status when either is missing or malformed.
Status LoadDeviceAuthSettings(uint8_t rootKey[16], uint8_t tag[4]);

// Challenge-response against the key's diversified authentication key:
// Kd = E(root, D || ~D) with D = tag || device number (big-endian), then
// E(Kd, R || ~R) over the key's challenge R goes to DeviceAuthenticate.
// The first failing key operation's status is returned unchanged; the
// settings' status before any key operation. Root key, derived key and
// cryptogram are cleansed on every path.
Status AuthenticateDevice(const keyaccess::Middleware& mw, uint32_t slot);

// The 16-byte blocks of the exchange, for checking: D || ~D, and
// E(key, block) in two-key triple DES ECB.
void DiversificationBlock(const uint8_t tag[4], uint32_t deviceNumber, uint8_t out[16]);
void ChallengeBlock(const uint8_t challenge[8], uint8_t out[16]);

// A new GUID as lowercase text (36 characters) with its zero into out,
// which needs kContainerNameRoom bytes (at least 37).
Status NewContainerName(std::span<char> out);

}  // namespace corvane::enrol
