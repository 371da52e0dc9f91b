// Certificate times: the broken-down date-time record, its range check, its
// UTC-to-local conversion, and UTCTime/GeneralizedTime to 14-digit text.
#pragma once

#include <cstdint>

#include "asn1/der.h"
#include "base/status.h"

namespace corvane::asn1 {

struct DateTime {
    uint16_t year;
    uint16_t month;      // 1..12
    uint16_t day;        // 1..31
    uint16_t dayOfWeek;  // 0..6, 0 = Sunday
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t millisecond;
    uint16_t microsecond;
};

// YYYYMMDDhhmmss and its terminating zero.
inline constexpr uint32_t kTimeTextSize = 15;

// record when its fields are in range (year >= 1900, a real day of that
// month, second <= 60 ...), else null.
const DateTime* DateTimeValidate(const DateTime* record);
// Converts record from UTC to local time in place (microsecond kept).
// Absent or invalid record: InvalidArgument; a conversion the system
// refuses (second 60, a result past 9999 ...): BadData, record unchanged.
Status DateTimeToLocal(DateTime* record);
// Text of a UTCTime (YYMMDDhhmm[ss]Z, 49 -> 2049, 50 -> 1950) or
// GeneralizedTime (YYYYMMDDhhmmssZ) node by the text copy-out rule (15
// bytes). toLocal != 0 converts to local time; when that conversion fails
// the UTC digits are kept. Wrong tag, length, "Z" or digits: BadData.
Status DecodeAsnTime(const DerNode* node, uint32_t toLocal, char* out, uint32_t* length);

}  // namespace corvane::asn1
