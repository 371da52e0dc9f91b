// The counted common runtime: curve groups and the per-process shared record.
#pragma once

#include <cstdint>

#include "base/status.h"

namespace corvane::runtime {

// First start creates the runtime, later ones count. Failure leaves the
// count unchanged.
Status RuntimeStart();
// Counts down; the last stop releases everything. Status::Failed when not started.
Status RuntimeStop();
// The current start count.
int32_t RuntimeStartCount();

// A runtime reference for the length of one call; released only when taken.
class RuntimeReference {
public:
    RuntimeReference() : status_(RuntimeStart()) {}
    ~RuntimeReference() {
        if (Ok(status_)) (void)RuntimeStop();
    }
    RuntimeReference(const RuntimeReference&) = delete;
    RuntimeReference& operator=(const RuntimeReference&) = delete;
    Status status() const { return status_; }

private:
    Status status_;
};

}  // namespace corvane::runtime
