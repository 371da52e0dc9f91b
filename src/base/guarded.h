// Keeps exceptions inside: an internal interface reports them as statuses.
#pragma once

#include <new>

#include "base/status.h"

namespace corvane {

// body's status; an allocation failure is NoMemory, anything else thrown
// is BadData.
template <typename Body>
Status Guarded(Body&& body) noexcept {
    try {
        return body();
    } catch (const std::bad_alloc&) {
        return Status::NoMemory;
    } catch (...) {
        return Status::BadData;
    }
}

}  // namespace corvane
