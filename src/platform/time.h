// The Windows time conversions the library relies on: file times are 100-ns
// counts since 1601-01-01 00:00 UTC. Windows: the system's functions, whose
// local time applies the bias in force now to every time. Linux: the C
// library, local time being that of the process's TZ at that moment.
#pragma once

#include <cstdint>

namespace corvane::platform {

// A calendar time with the fields of the Windows SYSTEMTIME, in its order.
struct SystemTime {
    uint16_t year;
    uint16_t month;      // 1..12
    uint16_t dayOfWeek;  // 0..6, 0 = Sunday
    uint16_t day;        // 1..31
    uint16_t hour;
    uint16_t minute;
    uint16_t second;
    uint16_t milliseconds;
};

inline constexpr int64_t kFileTimeTicksPerSecond = 10000000;
// File time of 1970-01-01 00:00 UTC.
inline constexpr int64_t kFileTimeUnixEpoch = 116444736000000000;

// File time of a UTC calendar time. False, as on Windows, for a year outside
// 1601..30827, a month, day (for that month), hour, minute, second (60
// included) or millisecond out of range. The day of week is not read.
bool SystemTimeToFileTime(const SystemTime& time, int64_t* fileTime);
// Calendar fields of a file time (day of week filled in). False for a
// negative file time or one past the year 30827.
bool FileTimeToSystemTime(int64_t fileTime, SystemTime* time);
// UTC file time to local file time by the offset TZ gives at that moment.
// False when the C library cannot convert it.
bool FileTimeToLocalFileTime(int64_t utc, int64_t* local);
// The current time as a UTC file time.
int64_t GetSystemTimeAsFileTime();

// Conversions between file times and seconds since 1970 (floor division).
constexpr int64_t FileTimeFromUnixSeconds(int64_t seconds) {
    return seconds * kFileTimeTicksPerSecond + kFileTimeUnixEpoch;
}
constexpr int64_t UnixSecondsFromFileTime(int64_t fileTime) {
    int64_t d = fileTime - kFileTimeUnixEpoch;
    return d >= 0 ? d / kFileTimeTicksPerSecond
                  : -((-d + kFileTimeTicksPerSecond - 1) / kFileTimeTicksPerSecond);
}

}  // namespace corvane::platform
