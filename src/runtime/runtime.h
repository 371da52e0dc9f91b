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

}  // namespace corvane::runtime
