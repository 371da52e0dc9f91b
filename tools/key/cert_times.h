// The zone of the local times GetCertAttribute gives, found by comparing
// them with the certificate's own UTC times.
#pragma once

#include <optional>
#include <string>

#include "der_files.h"

namespace corvane::tool {

struct ZonedTime {
    std::string utc;     // ISO 8601, "2025-01-01T00:00:00Z"
    std::string offset;  // of the local time from UTC, "+08:00"
    std::string zone;    // the zone's abbreviation there ("CST"), empty when unknown
};

// `local` is the library's "YYYYMMDD hhmmss" of the certificate's notBefore
// (notAfter false) or notAfter; nothing when the certificate or the text
// cannot be read.
std::optional<ZonedTime> ZoneOf(const Bytes& certificate, bool notAfter, const std::string& local);

}  // namespace corvane::tool
