// The size step of the copy-out rule, shared by every result the library
// hands out into a caller's buffer.
#pragma once

#include "base/status.h"

namespace corvane {

// Before a result of n bytes goes into out, which holds *length bytes: no
// length -> InvalidArgument; no out -> *length = n, Ok (a size query, nothing
// to write); *length < n -> *length = n, BufferTooSmall. Otherwise Ok and
// *length untouched: the caller writes the n bytes, then sets *length = n.
template <typename N>
Status CheckOutRoom(const void* out, N n, N* length) {
    if (!length) return Status::InvalidArgument;
    if (out && *length >= n) return Status::Ok;
    *length = n;
    return out ? Status::BufferTooSmall : Status::Ok;
}

}  // namespace corvane
