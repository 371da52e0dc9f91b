// Wiping small secrets inline: a memset the compiler must keep, because the
// empty asm may read the memory. Cheaper than a call for a few hundred bytes.
#pragma once

#include <cstddef>
#include <cstring>

namespace corvane::crypto {

inline void Wipe(void* p, size_t n) {
    std::memset(p, 0, n);
    __asm__ __volatile__("" : : "r"(p) : "memory");
}

}  // namespace corvane::crypto
