// The work of the other processes of the process tests: one enrolment
// (RSA-1024, SHA-1) on the key of that serial, through the library as the
// parent set it up (its settings, store and middleware in the environment).
#pragma once

#include <cstdint>
#include <fstream>
#include <string>
#include <vector>

#include "corvane/keyinf.h"

namespace corvane::reliability {

// What a client does first: list the keys, which binds the library to the
// key's module; what follows is the enrolment alone.
inline void ListKeys() {
    char serials[256];
    uint32_t length = sizeof serials;
    (void)TzGetSN(serials, &length);
}

// 0 when the enrolment succeeded and its request text is in requestFile
// (nothing is written for an empty name), else 1.
inline int EnrolOnce(const std::string& serial, const std::string& requestFile) {
    constexpr uint32_t kRoom = 16384;
    std::vector<char> request(kRoom), envelope(kRoom);
    uint32_t requestLength = kRoom, envelopeLength = kRoom;
    const uint32_t s = TzGenP10WithDevSign(serial.c_str(), 1, 2, request.data(), &requestLength,
                                           envelope.data(), &envelopeLength);
    if (s != 0) return 1;
    if (requestFile.empty()) return 0;
    std::ofstream out(requestFile);
    out << request.data();
    return out.flush() ? 0 : 1;
}

}  // namespace corvane::reliability
