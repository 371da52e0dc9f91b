// A 64-bit time_t also on i386, so dates after 2038 convert there too. No
// time_t crosses this file's interface.
#if !defined(__LP64__) && !defined(_TIME_BITS)
#define _TIME_BITS 64
#ifndef _FILE_OFFSET_BITS
#define _FILE_OFFSET_BITS 64
#endif
#endif

#include "platform/time.h"

#include <cstdlib>
#include <ctime>
#include <mutex>
#include <string>

namespace corvane::platform {
namespace {

constexpr uint16_t kMaxYear = 30827;

bool LeapYear(unsigned y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned DaysInMonth(unsigned y, unsigned m) {
    static constexpr unsigned char kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    return m == 2 && LeapYear(y) ? 29 : kDays[m - 1];
}

// tzset when TZ has changed since the last conversion, so a changed TZ
// counts (localtime_r alone reads it only once). Called for every
// conversion, tzset would stat /etc/localtime each time TZ is unset.
void RefreshZone() {
    static std::mutex lock;
    static bool done = false;
    static bool wasSet = false;
    static std::string seen;
    const char* tz = std::getenv("TZ");
    std::lock_guard<std::mutex> guard(lock);
    if (done && (tz ? wasSet && seen == tz : !wasSet)) return;
    tzset();
    done = true;
    wasSet = tz != nullptr;
    seen = tz ? tz : "";
}

}  // namespace

bool SystemTimeToFileTime(const SystemTime& t, int64_t* fileTime) {
    static_assert(sizeof(time_t) == 8, "file times need a 64-bit time_t");
    if (!fileTime) return false;
    if (t.year < 1601 || t.year > kMaxYear || t.month < 1 || t.month > 12 || t.day < 1 ||
        t.day > DaysInMonth(t.year, t.month) || t.hour > 23 || t.minute > 59 || t.second > 59 ||
        t.milliseconds > 999)
        return false;
    tm parts{};
    parts.tm_year = t.year - 1900;
    parts.tm_mon = t.month - 1;
    parts.tm_mday = t.day;
    parts.tm_hour = t.hour;
    parts.tm_min = t.minute;
    parts.tm_sec = t.second;
    time_t seconds = timegm(&parts);
    *fileTime =
        FileTimeFromUnixSeconds(static_cast<int64_t>(seconds)) + int64_t{t.milliseconds} * 10000;
    return true;
}

bool FileTimeToSystemTime(int64_t fileTime, SystemTime* t) {
    if (!t || fileTime < 0) return false;
    int64_t seconds = UnixSecondsFromFileTime(fileTime);
    int64_t rest = fileTime - FileTimeFromUnixSeconds(seconds);
    auto s = static_cast<time_t>(seconds);
    tm parts{};
    if (!gmtime_r(&s, &parts)) return false;
    int64_t year = int64_t{parts.tm_year} + 1900;
    if (year < 1601 || year > kMaxYear) return false;
    t->year = static_cast<uint16_t>(year);
    t->month = static_cast<uint16_t>(parts.tm_mon + 1);
    t->dayOfWeek = static_cast<uint16_t>(parts.tm_wday);
    t->day = static_cast<uint16_t>(parts.tm_mday);
    t->hour = static_cast<uint16_t>(parts.tm_hour);
    t->minute = static_cast<uint16_t>(parts.tm_min);
    t->second = static_cast<uint16_t>(parts.tm_sec);
    t->milliseconds = static_cast<uint16_t>(rest / 10000);
    return true;
}

bool FileTimeToLocalFileTime(int64_t utc, int64_t* local) {
    if (!local) return false;
    RefreshZone();
    auto s = static_cast<time_t>(UnixSecondsFromFileTime(utc));
    tm parts{};
    if (!localtime_r(&s, &parts)) return false;
    int64_t offset = static_cast<int64_t>(parts.tm_gmtoff) * kFileTimeTicksPerSecond;
    if ((offset > 0 && utc > INT64_MAX - offset) || (offset < 0 && utc < INT64_MIN - offset))
        return false;
    *local = utc + offset;
    return true;
}

int64_t GetSystemTimeAsFileTime() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return FileTimeFromUnixSeconds(static_cast<int64_t>(now.tv_sec)) + now.tv_nsec / 100;
}

}  // namespace corvane::platform
