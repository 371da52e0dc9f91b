// The binding to the key maker's middleware module: loaded on first use,
// kept for the life of the process once bound.
#pragma once

#include <cstdint>

#include "base/status.h"
#include "corvane/middleware.h"

namespace corvane::keyaccess {

// Binds the middleware if it is not bound yet (load, SlotGetFunctionList,
// check of the list, SlotInitialize). A failure unloads it, and the next
// call tries again. Returns the binding's status.
Status EnsureBound();

// The function list of the bound middleware. Only after EnsureBound().
const SlotFunctionList& Middleware();

// Holds SlotBeginExchange for a slot; SlotEndExchange runs on every path
// out of the scope once begin succeeded.
class ExchangeGuard {
public:
    explicit ExchangeGuard(uint32_t slot);
    ~ExchangeGuard();
    ExchangeGuard(const ExchangeGuard&) = delete;
    ExchangeGuard& operator=(const ExchangeGuard&) = delete;
    // Result of SlotBeginExchange.
    Status status() const { return status_; }

private:
    uint32_t slot_;
    Status status_;
};

}  // namespace corvane::keyaccess
