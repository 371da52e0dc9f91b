// The table of the nine named-curve groups. The first runtime start opens it
// and the last stop closes it; while it is open each group is made at its
// first use, once, and read-only from then on. Closing frees what was made.
#pragma once

#include <cstdint>
#include <span>

#include <openssl/ec.h>

#include "base/status.h"

namespace corvane::crypto {

// Opens the table; no group is made yet.
Status CurveGroupsCreate();
// Closes the table and frees the groups made since it was opened.
void CurveGroupsFree();
// The group of a key-type code, made now if this is its first use since the
// table opened (threads racing for it get the same group). NotFound for no
// such code or a closed table; NoMemory when it cannot be made (nothing is
// kept, and the next use tries again).
Status CurveGroupFind(uint32_t keyType, const EC_GROUP** out);
// CurveGroupFind's group, or null on any failure.
const EC_GROUP* CurveGroupTable(uint32_t keyType);

// CurveGroupsCreate with the given NIDs in place of the table's (for tests
// of the failure path): the table makes them by position, and a code whose
// position has none is not found.
Status CurveGroupsCreateFrom(std::span<const int> nids);

}  // namespace corvane::crypto
