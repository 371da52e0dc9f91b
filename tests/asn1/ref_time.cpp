// The tests' own reference conversion from UTC to local time, straight on
// the C library. A 64-bit time_t also on i386 (nothing else in this file
// depends on it), so dates past 2038 convert there too.
#if !defined(__LP64__) && !defined(_TIME_BITS)
#define _TIME_BITS 64
#define _FILE_OFFSET_BITS 64
#endif

#include <cstdio>
#include <ctime>

namespace corvane::asn1::test {

bool RefTimeText(const tm& utc, bool local, char out[32]) {
    tm parts = utc;
    if (local) {
        time_t s = timegm(&parts);
        if (!localtime_r(&s, &parts)) return false;
    }
    std::snprintf(out, 32, "%04d%02d%02d%02d%02d%02d", parts.tm_year + 1900, parts.tm_mon + 1,
                  parts.tm_mday, parts.tm_hour, parts.tm_min, parts.tm_sec);
    return true;
}

}  // namespace corvane::asn1::test
