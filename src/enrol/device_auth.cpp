#include "enrol/device_auth.h"

#include <cstring>
#include <string>
#include <vector>

#include <openssl/crypto.h>

#include "asn1/x509.h"
#include "corvane/middleware.h"
#include "crypto/cipher.h"
#include "keyaccess/key_files.h"
#include "keyaccess/key_match.h"
#include "platform/settings.h"
#include "platform/uuid.h"

namespace corvane::enrol {
namespace {

// Prepares the device key pair (files 0x6000 and 0x7000) for use.
constexpr uint8_t kPrepareDeviceKey[9] = {0x80, 0x37, 0x04, 0x00, 0x04, 0x60, 0x00, 0x70, 0x00};
constexpr uint32_t kChallengeRoom = 32;
constexpr uint32_t kAuthenticateMode = 3;
constexpr uint32_t kBlock = 16;

// Wipes a secret when its scope ends, on every path.
template <size_t N>
struct Secret {
    uint8_t bytes[N] = {};
    ~Secret() { OPENSSL_cleanse(bytes, N); }
};

// The key from file 0x6000 and the certificate's key hold the same public
// key: the same kind, SM2 points equal, or RSA moduli of one length (1024 or
// 2048 bits, what the fixed-size reads and signature areas hold) equal.
bool SameDeviceKey(const PublicKeyRecord& file, const PublicKeyRecord& cert) {
    if (file.keyType == TZ_KEY_TYPE_SM2) {
        return cert.keyType == TZ_KEY_TYPE_SM2 &&
               std::memcmp(file.u.sm2.x, cert.u.sm2.x, 32) == 0 &&
               std::memcmp(file.u.sm2.y, cert.u.sm2.y, 32) == 0;
    }
    if (file.keyLength != 128 && file.keyLength != 256) return false;
    return cert.keyType == TZ_KEY_TYPE_RSA && cert.keyLength == file.keyLength &&
           std::memcmp(file.u.rsa.modulus, cert.u.rsa.modulus, file.keyLength) == 0;
}

Status ReadDeviceKeys(const keyaccess::Middleware& mw, uint32_t slot, PublicKeyRecord* fileKey,
                      PublicKeyRecord* certKey) {
    CORVANE_TRY(
        mw.Transmit(slot, kPrepareDeviceKey, sizeof kPrepareDeviceKey, nullptr, nullptr, 0));

    CORVANE_TRY(mw.SelectFile(slot, keyaccess::kFileDevicePublicKey));
    uint8_t keyFile[kDeviceKeyFileRead] = {};
    CORVANE_TRY(keyaccess::ReadBinary(mw, slot, 0, sizeof keyFile, keyFile));
    CORVANE_TRY(keyaccess::KeyFileToPublicKey(ByteSpan(keyFile, sizeof keyFile), fileKey));

    std::vector<uint8_t> certificate(keyaccess::kDerObjectRoom);
    uint32_t total = 0;
    CORVANE_TRY(keyaccess::ReadDeviceCertificateFile(mw, slot, certificate.data(), &total));
    asn1::ParsedCertificate parsed{};
    CORVANE_TRY(asn1::ParseCertificate(certificate.data(), total, nullptr, 0, &parsed));
    std::memcpy(certKey, &parsed.subjectKey, sizeof(PublicKeyRecord));
    return Status::Ok;
}

}  // namespace

Status CheckDeviceReady(const keyaccess::Middleware& mw, uint32_t slot, uint32_t* ready) {
    if (!ready) return Status::InvalidArgument;
    *ready = 0;
    keyaccess::ExchangeGuard exchange = mw.Exchange(slot);
    CORVANE_TRY(exchange.status());
    PublicKeyRecord fileKey, certKey;
    std::memset(&fileKey, 0, sizeof fileKey);
    std::memset(&certKey, 0, sizeof certKey);
    try {
        CORVANE_TRY(ReadDeviceKeys(mw, slot, &fileKey, &certKey));
    } catch (const std::bad_alloc&) {
        return Status::NoMemory;
    }
    if (SameDeviceKey(fileKey, certKey)) *ready = 1;
    return Status::Ok;
}

Status LoadDeviceAuthSettings(uint8_t rootKey[16], uint8_t tag[4]) {
    std::string key, t;
    Status s = platform::DeviceAuthSettings(&key, &t);
    if (Ok(s) && (key.size() != 16 || t.size() != 4)) s = Status::BadData;
    if (Ok(s)) {
        std::memcpy(rootKey, key.data(), 16);
        std::memcpy(tag, t.data(), 4);
    }
    OPENSSL_cleanse(key.data(), key.size());
    return s;
}

void DiversificationBlock(const uint8_t tag[4], uint32_t deviceNumber, uint8_t out[16]) {
    static constexpr uint8_t kOnes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(out, tag, 4);
    out[4] = static_cast<uint8_t>(deviceNumber >> 24);
    out[5] = static_cast<uint8_t>(deviceNumber >> 16);
    out[6] = static_cast<uint8_t>(deviceNumber >> 8);
    out[7] = static_cast<uint8_t>(deviceNumber);
    std::memcpy(out + 8, out, 8);
    crypto::XorBytes(kOnes, out + 8, 8);
}

void ChallengeBlock(const uint8_t challenge[8], uint8_t out[16]) {
    static constexpr uint8_t kOnes[8] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};
    std::memcpy(out, challenge, 8);
    std::memcpy(out + 8, challenge, 8);
    crypto::XorBytes(kOnes, out + 8, 8);
}

Status AuthenticateDevice(const keyaccess::Middleware& mw, uint32_t slot) {
    Secret<16> root;
    uint8_t tag[4];
    CORVANE_TRY(LoadDeviceAuthSettings(root.bytes, tag));

    DeviceInfoRecord info;
    std::memset(&info, 0, sizeof info);
    CORVANE_TRY(mw.GetDeviceInfo(slot, &info));
    // The device number is stored little-endian at byte 196.
    const uint8_t* v = reinterpret_cast<const uint8_t*>(&info) + 196;
    const uint32_t deviceNumber =
        uint32_t{v[0]} | uint32_t{v[1]} << 8 | uint32_t{v[2]} << 16 | uint32_t{v[3]} << 24;

    // The reported length is not used: the first 8 bytes are the challenge.
    uint8_t challenge[kChallengeRoom] = {};
    uint32_t challengeLength = kChallengeRoom;
    CORVANE_TRY(mw.GetChallenge(slot, challenge, &challengeLength));

    Secret<16> block, derived, cryptogram;
    DiversificationBlock(tag, deviceNumber, block.bytes);
    uint32_t n = kBlock;
    CORVANE_TRY(crypto::CipherEncryptEcb(crypto::kCipherDes3TwoKey, root.bytes, block.bytes, kBlock,
                                         derived.bytes, &n));
    if (n != kBlock) return Status::BadData;
    ChallengeBlock(challenge, block.bytes);
    n = kBlock;
    CORVANE_TRY(crypto::CipherEncryptEcb(crypto::kCipherDes3TwoKey, derived.bytes, block.bytes,
                                         kBlock, cryptogram.bytes, &n));
    if (n != kBlock) return Status::BadData;
    return mw.DeviceAuthenticate(slot, kAuthenticateMode, cryptogram.bytes, kBlock);
}

Status NewContainerName(std::span<char> out) {
    if (out.size() < platform::kGuidTextLength + 1) return Status::InvalidArgument;
    return platform::NewGuidText(out);
}

}  // namespace corvane::enrol
