// The table of the nine named-curve groups, created by the first runtime
// start and freed by the last stop; read-only in between.
#pragma once

#include <cstdint>
#include <span>

#include <openssl/ec.h>

#include "base/status.h"

namespace corvane::crypto {

// Creates the groups of kCurves in table order. NoMemory at the first group
// that cannot be made, with everything made so far freed again.
Status CurveGroupsCreate();
// Frees all groups and empties the table.
void CurveGroupsFree();
// The group of a key-type code, or null (no such code, or not created).
const EC_GROUP* CurveGroupTable(uint32_t keyType);

// CurveGroupsCreate over the given NIDs instead of the table's (for tests
// of the failure path); the table holds them by position.
Status CurveGroupsCreateFrom(std::span<const int> nids);

}  // namespace corvane::crypto
