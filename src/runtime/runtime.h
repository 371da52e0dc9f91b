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

// A start and stop around one call: counted as above and also as a call
// running, whose curve groups and record are kept at unload.
Status RuntimeCallStart();
Status RuntimeCallStop();

// A runtime reference for the length of one call; released only when taken.
class RuntimeReference {
public:
    RuntimeReference() : status_(RuntimeCallStart()) {}
    ~RuntimeReference() {
        if (Ok(status_)) (void)RuntimeCallStop();
    }
    RuntimeReference(const RuntimeReference&) = delete;
    RuntimeReference& operator=(const RuntimeReference&) = delete;
    Status status() const { return status_; }

private:
    Status status_;
};

}  // namespace corvane::runtime
