#include "platform/uuid.h"

#include <uuid/uuid.h>

namespace corvane::platform {

Status NewGuidText(std::span<char> out) {
    if (out.size() < kGuidTextLength + 1) return Status::BufferTooSmall;
    uuid_t id;
    uuid_generate_random(id);
    // uuid_unparse_lower writes exactly 36 characters and the zero.
    uuid_unparse_lower(id, out.data());
    return Status::Ok;
}

}  // namespace corvane::platform
