// The binding to the key maker's middleware module: loaded on first use,
// kept for the life of the process once bound, and reached only through the
// Middleware that EnsureBound hands out.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "corvane/middleware.h"

namespace corvane::keyaccess {

class ExchangeGuard;

// The bound middleware's slot operations the library uses, each returning
// the operation's code as a Status (middleware codes pass through
// unchanged). Arguments are handed on as they are.
class Middleware {
public:
    constexpr explicit Middleware(const SlotFunctionList& list) : list_(list) {}
    Middleware(const Middleware&) = delete;
    Middleware& operator=(const Middleware&) = delete;

    Status SlotInitialize() const { return Call(list_.SlotInitialize); }
    Status SlotEnumerate(uint32_t flags, uint32_t* slots, uint32_t* count) const {
        return Call(list_.SlotEnumerate, flags, slots, count);
    }
    Status SlotGetInfo(uint32_t slot, SlotInfoRecord* info) const {
        return Call(list_.SlotGetInfo, slot, info);
    }
    Status SlotGetSerialNumber(uint32_t slot, char* buffer, uint32_t* length) const {
        return Call(list_.SlotGetSerialNumber, slot, buffer, length);
    }
    Status SlotControl(uint32_t slot, uint32_t code, const uint32_t* words) const {
        return Call(list_.SlotControl, slot, code, words);
    }
    Status ContainerCreate(uint32_t slot, const char* name, uint32_t* container) const {
        return Call(list_.ContainerCreate, slot, name, container);
    }
    Status ContainerControl(uint32_t container, uint32_t value) const {
        return Call(list_.ContainerControl, container, value);
    }
    Status ContainerEnumerate(uint32_t slot, uint32_t* containers, uint32_t* count) const {
        return Call(list_.ContainerEnumerate, slot, containers, count);
    }
    Status KeyPairGenerate(uint32_t container, uint32_t keySpec, uint32_t keyType, uint32_t bits,
                           uint32_t flags) const {
        return Call(list_.KeyPairGenerate, container, keySpec, keyType, bits, flags);
    }
    Status KeyPairGetState(uint32_t container, uint32_t keySpec, uint32_t* state) const {
        return Call(list_.KeyPairGetState, container, keySpec, state);
    }
    Status PublicKeyExport(uint32_t container, uint32_t keySpec, PublicKeyRecord* key) const {
        return Call(list_.PublicKeyExport, container, keySpec, key);
    }
    Status CertificateWrite(uint32_t container, uint32_t keySpec, const uint8_t* der,
                            uint32_t length) const {
        return Call(list_.CertificateWrite, container, keySpec, der, length);
    }
    Status CertificateRead(uint32_t container, uint32_t keySpec, uint8_t* buffer,
                           uint32_t* length) const {
        return Call(list_.CertificateRead, container, keySpec, buffer, length);
    }
    Status GetDeviceInfo(uint32_t slot, DeviceInfoRecord* info) const {
        return Call(list_.GetDeviceInfo, slot, info);
    }
    Status GetChallenge(uint32_t slot, uint8_t* buffer, uint32_t* length) const {
        return Call(list_.GetChallenge, slot, buffer, length);
    }
    Status DeviceAuthenticate(uint32_t slot, uint32_t mode, const uint8_t* cryptogram,
                              uint32_t length) const {
        return Call(list_.DeviceAuthenticate, slot, mode, cryptogram, length);
    }
    Status SignRequest(uint32_t container, uint32_t keySpec, SigningParameters* params) const {
        return Call(list_.SignRequest, container, keySpec, params);
    }
    Status SelectFile(uint32_t slot, uint16_t fileId) const {
        return Call(list_.SelectFile, slot, fileId);
    }
    Status Transmit(uint32_t slot, const uint8_t* apdu, uint32_t apduLength, uint8_t* response,
                    uint32_t* responseLength, uint32_t flags) const {
        return Call(list_.Transmit, slot, apdu, apduLength, response, responseLength, flags);
    }

    // SlotBeginExchange for slot, ended when the guard goes.
    [[nodiscard]] ExchangeGuard Exchange(uint32_t slot) const;

private:
    friend class ExchangeGuard;

    template <typename Fn, typename... Args>
    static Status Call(Fn fn, Args... args) {
        return FromCode(fn(args...));
    }

    const SlotFunctionList& list_;
};

// Binds the middleware if it is not bound yet (load, SlotGetFunctionList,
// check of the list, SlotInitialize) and sets *middleware to it. A failure
// unloads it, leaves *middleware alone, and the next call tries again.
// Returns the binding's status.
Status EnsureBound(const Middleware** middleware);

// Holds SlotBeginExchange for a slot; SlotEndExchange runs on every path
// out of the scope once begin succeeded (its result is not used).
class ExchangeGuard {
public:
    ~ExchangeGuard();
    ExchangeGuard(const ExchangeGuard&) = delete;
    ExchangeGuard& operator=(const ExchangeGuard&) = delete;
    // Result of SlotBeginExchange.
    Status status() const { return status_; }

private:
    friend class Middleware;
    ExchangeGuard(const Middleware& middleware, uint32_t slot);

    const Middleware& middleware_;
    uint32_t slot_;
    Status status_;
};

inline ExchangeGuard Middleware::Exchange(uint32_t slot) const {
    return ExchangeGuard(*this, slot);
}

}  // namespace corvane::keyaccess
