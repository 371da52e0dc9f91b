// The control interface for tests and tools.
#include <openssl/crypto.h>

#include <algorithm>
#include <cstring>
#include <iterator>

#include "corvane/softkey_control.h"
#include "module.h"
#include "platform/provider.h"
#include "store.h"

namespace corvane::softkey {
namespace {

std::string DirOf(const char* store) {
    return store != nullptr ? std::string(store) : CurrentStoreDir();
}

template <class Body>
uint32_t Guard(Body&& body) {
    try {
        return body();
    } catch (...) {
        return CVSK_INTERNAL;
    }
}

uint32_t CopyOutBytes(ByteSpan data, uint8_t* buffer, uint32_t* length) {
    if (length == nullptr) return CVSK_BAD_ARGUMENT;
    uint32_t have = *length;
    *length = uint32_t(data.size());
    if (buffer == nullptr) return CVSK_OK;
    if (have < data.size()) return CVSK_BUFFER_TOO_SMALL;
    if (!data.empty()) std::memcpy(buffer, data.data(), data.size());
    return CVSK_OK;
}

// A zero-terminated text cut to `capacity` bytes (none with capacity 0).
void CopyOutText(const std::string& text, char* out, uint32_t capacity) {
    if (capacity == 0) return;
    size_t n = std::min<size_t>(text.size(), capacity - 1);
    std::memcpy(out, text.data(), n);
    out[n] = '\0';
}

uint32_t LoadNamed(const std::string& dir, const char* serial, KeyState* key) {
    if (serial == nullptr || !ValidSerial(serial)) return CVSK_BAD_SERIAL;
    if (dir.empty()) return CVSK_NO_STORE;
    return Store(dir).Load(serial, key);
}

// Load, change, save one key under its lock.
template <class Change>
uint32_t Mutate(const char* store, const char* serial, Change&& change) {
    std::string dir = DirOf(store);
    if (serial == nullptr || !ValidSerial(serial)) return CVSK_BAD_SERIAL;
    if (dir.empty()) return CVSK_NO_STORE;
    Store s(dir);
    FileLock lock(s.KeyLockPath(serial));
    if (lock.status() != CVSK_OK) return lock.status();
    KeyState key;
    if (uint32_t rc = s.Load(serial, &key); rc != CVSK_OK) return rc;
    if (uint32_t rc = change(&key); rc != CVSK_OK) return rc;
    return s.Save(key);
}

// The key pair of key spec `spec` in the container at `index`.
uint32_t PairAt(const KeyState& key, uint32_t index, uint32_t spec, const KeyPair** pair) {
    if (spec != 1 && spec != 2) return CVSK_BAD_ARGUMENT;
    if (index >= key.containers.size()) return CVSK_NO_SUCH_CONTAINER;
    const KeyPair& p = key.containers[index].pairs[spec];
    if (p.family == KeyFamily::none) return CVSK_NO_KEY_PAIR;
    *pair = &p;
    return CVSK_OK;
}

}  // namespace
}  // namespace corvane::softkey

using namespace corvane::softkey;

extern "C" {

uint32_t CvskUseStore(const char* store) {
    return Guard([&] {
        SetStoreOverride(store);
        return uint32_t(CVSK_OK);
    });
}

uint32_t CvskStoreCreate(const char* store) {
    return Guard([&]() -> uint32_t {
        std::string dir = DirOf(store);
        if (dir.empty()) return CVSK_NO_STORE;
        return Store(dir).EnsureCa();
    });
}

uint32_t CvskKeyProvision(const char* store, const char* serial, uint32_t deviceKey,
                          uint32_t deviceNumber, uint32_t plugged) {
    return Guard([&]() -> uint32_t {
        std::string dir = DirOf(store), why;
        if (serial == nullptr) return CVSK_BAD_SERIAL;
        if (dir.empty()) return CVSK_NO_STORE;
        return Store(dir).Provision(serial, deviceKey, deviceNumber, plugged != 0, &why);
    });
}

uint32_t CvskKeyPlug(const char* store, const char* serial, uint32_t plugged) {
    return Guard([&]() -> uint32_t {
        std::string dir = DirOf(store), why;
        if (serial == nullptr) return CVSK_BAD_SERIAL;
        if (dir.empty()) return CVSK_NO_STORE;
        return Store(dir).Plug(serial, plugged != 0, &why);
    });
}

uint32_t CvskKeyRemove(const char* store, const char* serial) {
    return Guard([&]() -> uint32_t {
        std::string dir = DirOf(store);
        if (serial == nullptr || !ValidSerial(serial)) return CVSK_BAD_SERIAL;
        if (dir.empty()) return CVSK_NO_STORE;
        return Store(dir).Remove(serial);
    });
}

uint32_t CvskStorePath(char* buffer, uint32_t* length) {
    return Guard([&]() -> uint32_t {
        std::string dir = CurrentStoreDir();
        if (dir.empty()) return CVSK_NO_STORE;
        return CopyOutBytes(ByteSpan(reinterpret_cast<const uint8_t*>(dir.c_str()), dir.size() + 1),
                            reinterpret_cast<uint8_t*>(buffer), length);
    });
}

uint32_t CvskStoreCheck(const char* store, const char* serial, char* why, uint32_t capacity) {
    return Guard([&]() -> uint32_t {
        if (why == nullptr && capacity != 0) return CVSK_BAD_ARGUMENT;
        if (capacity != 0) why[0] = '\0';
        std::string dir = DirOf(store), text;
        uint32_t rc = CVSK_NO_STORE;
        if (dir.empty())
            text = "no store directory: set CORVANE_SOFTKEY_DIR";
        else
            rc = Store(dir).Diagnose(serial != nullptr ? serial : "", &text);
        CopyOutText(text, why, capacity);
        return rc;
    });
}

uint32_t CvskProviderRegister(char* why, uint32_t capacity) {
    return Guard([&]() -> uint32_t {
        if (why == nullptr && capacity != 0) return CVSK_BAD_ARGUMENT;
        std::string text;
        const uint32_t rc = os::RegisterProvider(&text);
        CopyOutText(rc == CVSK_OK ? std::string() : text, why, capacity);
        return rc;
    });
}

uint32_t CvskProviderUnregister(char* why, uint32_t capacity) {
    return Guard([&]() -> uint32_t {
        if (why == nullptr && capacity != 0) return CVSK_BAD_ARGUMENT;
        std::string text;
        const uint32_t rc = os::UnregisterProvider(&text);
        CopyOutText(rc == CVSK_OK ? std::string() : text, why, capacity);
        return rc;
    });
}

uint32_t CvskHidTree(const char* store, const char* sysfsRoot) {
    return Guard([&]() -> uint32_t {
        std::string dir = DirOf(store), why;
        if (dir.empty()) return CVSK_NO_STORE;
        if (sysfsRoot != nullptr && *sysfsRoot == '\0') return CVSK_BAD_ARGUMENT;
        return Store(dir).SetHidRoot(sysfsRoot != nullptr ? sysfsRoot : "", &why);
    });
}

uint32_t CvskContainerRemove(const char* store, const char* serial, const char* name) {
    return Guard([&]() -> uint32_t {
        std::string dir = DirOf(store), why;
        if (serial == nullptr || !ValidSerial(serial)) return CVSK_BAD_SERIAL;
        if (name == nullptr || *name == '\0') return CVSK_BAD_ARGUMENT;
        if (dir.empty()) return CVSK_NO_STORE;
        return Store(dir).RemoveContainer(serial, name, &why);
    });
}

uint32_t CvskFailNext(const char* store, uint32_t op, uint32_t count, uint32_t status) {
    return Guard([&]() -> uint32_t {
        static const uint32_t kOps[] = {CVSK_OP_SLOT_INITIALIZE,
                                        CVSK_OP_SLOT_ENUMERATE,
                                        CVSK_OP_SLOT_BEGIN_EXCHANGE,
                                        CVSK_OP_SLOT_END_EXCHANGE,
                                        CVSK_OP_SLOT_GET_INFO,
                                        CVSK_OP_CONTAINER_CREATE,
                                        CVSK_OP_CONTAINER_CONTROL,
                                        CVSK_OP_CONTAINER_ENUMERATE,
                                        CVSK_OP_KEY_PAIR_GENERATE,
                                        CVSK_OP_CERTIFICATE_WRITE,
                                        CVSK_OP_CERTIFICATE_READ,
                                        CVSK_OP_DEVICE_AUTHENTICATE,
                                        CVSK_OP_SLOT_CONTROL,
                                        CVSK_OP_GET_CHALLENGE,
                                        CVSK_OP_GET_DEVICE_INFO,
                                        CVSK_OP_SLOT_GET_SERIAL_NUMBER,
                                        CVSK_OP_SIGN_REQUEST,
                                        CVSK_OP_KEY_PAIR_GET_STATE,
                                        CVSK_OP_TRANSMIT,
                                        CVSK_OP_SELECT_FILE,
                                        CVSK_OP_PUBLIC_KEY_EXPORT};
        // A fault must fail: status 0 would report success for work never done.
        if (std::find(std::begin(kOps), std::end(kOps), op) == std::end(kOps) || status == 0)
            return CVSK_BAD_ARGUMENT;
        std::string dir = DirOf(store);
        if (dir.empty()) return CVSK_NO_STORE;
        return Store(dir).SetFault(op, count, status);
    });
}

uint32_t CvskFailClear(const char* store) {
    return Guard([&]() -> uint32_t {
        std::string dir = DirOf(store);
        if (dir.empty()) return CVSK_NO_STORE;
        return Store(dir).ClearFaults();
    });
}

uint32_t CvskKeyFileWrite(const char* store, const char* serial, uint32_t fileId,
                          const uint8_t* data, uint32_t length) {
    return Guard([&]() -> uint32_t {
        if (data == nullptr && length != 0) return CVSK_BAD_ARGUMENT;
        if (length > kMaxFileSize) return CVSK_BAD_ARGUMENT;
        ByteSpan content(data, length);
        return Mutate(store, serial, [&](KeyState* key) -> uint32_t {
            switch (fileId) {
                case CVSK_FILE_DEVICE_CERT:
                    key->deviceCertificate.assign(content.begin(), content.end());
                    break;
                case CVSK_FILE_DEVICE_PUBLIC:
                    if (length > kKeyFileSize) return CVSK_BAD_ARGUMENT;
                    key->devicePublic.assign(kKeyFileSize, 0);
                    std::copy(content.begin(), content.end(), key->devicePublic.begin());
                    break;
                case CVSK_FILE_DEVICE_PRIVATE: {
                    std::string pem(content.begin(), content.end());
                    if (!PrivateKeyFromPem(pem)) return CVSK_BAD_DATA;
                    key->devicePrivate = pem;
                    OPENSSL_cleanse(pem.data(), pem.size());
                    break;
                }
                default:
                    return CVSK_SW_FILE_NOT_FOUND;
            }
            return CVSK_OK;
        });
    });
}

uint32_t CvskKeyFileRead(const char* store, const char* serial, uint32_t fileId, uint8_t* buffer,
                         uint32_t* length) {
    return Guard([&]() -> uint32_t {
        KeyState key;
        if (uint32_t rc = LoadNamed(DirOf(store), serial, &key); rc != CVSK_OK) return rc;
        switch (fileId) {
            case CVSK_FILE_DEVICE_CERT:
                return CopyOutBytes(key.deviceCertificate, buffer, length);
            case CVSK_FILE_DEVICE_PUBLIC:
                return CopyOutBytes(key.devicePublic, buffer, length);
            case CVSK_FILE_DEVICE_PRIVATE: {
                uint32_t rc = CopyOutBytes(AsBytes(key.devicePrivate), buffer, length);
                OPENSSL_cleanse(key.devicePrivate.data(), key.devicePrivate.size());
                return rc;
            }
            case CVSK_FILE_CERT_WRITE:
                return CopyOutBytes({}, buffer, length);
            default:
                return CVSK_SW_FILE_NOT_FOUND;
        }
    });
}

uint32_t CvskKeyInfoRead(const char* store, const char* serial, CvskKeyInfo* info) {
    return Guard([&]() -> uint32_t {
        if (info == nullptr) return CVSK_BAD_ARGUMENT;
        KeyState key;
        if (uint32_t rc = LoadNamed(DirOf(store), serial, &key); rc != CVSK_OK) return rc;
        std::memset(info, 0, sizeof *info);
        std::memcpy(info->serial, key.serial.data(), key.serial.size());
        info->plugged = key.plugged ? 1 : 0;
        info->deviceNumber = key.deviceNumber;
        info->deviceKey = key.deviceKey;
        info->containerCount = uint32_t(key.containers.size());
        std::memcpy(info->authKey, key.authKey.data(), 16);
        return CVSK_OK;
    });
}

uint32_t CvskContainersRead(const char* store, const char* serial, CvskContainerInfo* containers,
                            uint32_t* count) {
    return Guard([&]() -> uint32_t {
        if (count == nullptr) return CVSK_BAD_ARGUMENT;
        KeyState key;
        if (uint32_t rc = LoadNamed(DirOf(store), serial, &key); rc != CVSK_OK) return rc;
        uint32_t have = *count;
        *count = uint32_t(key.containers.size());
        if (containers == nullptr) return CVSK_OK;
        if (have < key.containers.size()) return CVSK_BUFFER_TOO_SMALL;
        for (size_t i = 0; i < key.containers.size(); ++i) {
            const Container& c = key.containers[i];
            CvskContainerInfo& out = containers[i];
            std::memset(&out, 0, sizeof out);
            std::memcpy(out.name, c.name.data(), std::min(c.name.size(), sizeof out.name - 1));
            out.controlSet = c.controlSet ? 1 : 0;
            out.controlValue = c.controlValue;
            for (uint32_t spec = 1; spec <= 2; ++spec) {
                out.keyType[spec] = uint32_t(c.pairs[spec].family);
                out.keyBits[spec] = c.pairs[spec].bits;
                out.keyFlags[spec] = c.pairs[spec].flags;
                out.certificateLength[spec] = uint32_t(c.pairs[spec].certificate.size());
            }
        }
        return CVSK_OK;
    });
}

uint32_t CvskContainerCertificate(const char* store, const char* serial, uint32_t index,
                                  uint32_t keySpec, uint8_t* buffer, uint32_t* length) {
    return Guard([&]() -> uint32_t {
        KeyState key;
        if (uint32_t rc = LoadNamed(DirOf(store), serial, &key); rc != CVSK_OK) return rc;
        const KeyPair* p = nullptr;
        if (uint32_t rc = PairAt(key, index, keySpec, &p); rc != CVSK_OK) return rc;
        if (p->certificate.empty()) return CVSK_NO_CERTIFICATE;
        return CopyOutBytes(p->certificate, buffer, length);
    });
}

uint32_t CvskContainerPrivateKey(const char* store, const char* serial, uint32_t index,
                                 uint32_t keySpec, uint8_t* buffer, uint32_t* length) {
    return Guard([&]() -> uint32_t {
        KeyState key;
        if (uint32_t rc = LoadNamed(DirOf(store), serial, &key); rc != CVSK_OK) return rc;
        const KeyPair* p = nullptr;
        if (uint32_t rc = PairAt(key, index, keySpec, &p); rc != CVSK_OK) return rc;
        return CopyOutBytes(AsBytes(p->pem), buffer, length);
    });
}

uint32_t CvskCaCertificate(const char* store, uint8_t* buffer, uint32_t* length) {
    return Guard([&]() -> uint32_t {
        std::string dir = DirOf(store);
        if (dir.empty()) return CVSK_NO_STORE;
        Cert cert;
        Pkey key;
        if (uint32_t rc = Store(dir).LoadCa(&cert, &key); rc != CVSK_OK) return rc;
        int n = i2d_X509(cert.get(), nullptr);
        if (n <= 0) return CVSK_CRYPTO_FAILED;
        Bytes der(static_cast<size_t>(n));
        uint8_t* p = der.data();
        if (i2d_X509(cert.get(), &p) != n) return CVSK_CRYPTO_FAILED;
        return CopyOutBytes(der, buffer, length);
    });
}

}  // extern "C"
