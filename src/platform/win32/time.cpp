// The system's own conversions. FileTimeToLocalFileTime applies the bias in
// force now to every time, also to one in another season.
#include "platform/time.h"

#include <windows.h>

#include <cstddef>
#include <cstring>

namespace corvane::platform {
namespace {

static_assert(sizeof(SystemTime) == sizeof(SYSTEMTIME));
static_assert(offsetof(SystemTime, dayOfWeek) == offsetof(SYSTEMTIME, wDayOfWeek));
static_assert(offsetof(SystemTime, milliseconds) == offsetof(SYSTEMTIME, wMilliseconds));

FILETIME ToFileTime(int64_t value) {
    const auto v = static_cast<uint64_t>(value);
    return FILETIME{static_cast<DWORD>(v), static_cast<DWORD>(v >> 32)};
}

int64_t FromFileTime(const FILETIME& f) {
    return static_cast<int64_t>(uint64_t{f.dwHighDateTime} << 32 | f.dwLowDateTime);
}

}  // namespace

bool SystemTimeToFileTime(const SystemTime& time, int64_t* fileTime) {
    if (!fileTime) return false;
    SYSTEMTIME st;
    std::memcpy(&st, &time, sizeof st);
    FILETIME f;
    if (!::SystemTimeToFileTime(&st, &f)) return false;
    *fileTime = FromFileTime(f);
    return *fileTime >= 0;
}

bool FileTimeToSystemTime(int64_t fileTime, SystemTime* time) {
    if (!time || fileTime < 0) return false;
    const FILETIME f = ToFileTime(fileTime);
    SYSTEMTIME st;
    // The last months the system converts lie past what a SYSTEMTIME can be
    // turned back from.
    if (!::FileTimeToSystemTime(&f, &st) || st.wYear > 30827) return false;
    std::memcpy(time, &st, sizeof st);
    return true;
}

bool FileTimeToLocalFileTime(int64_t utc, int64_t* local) {
    if (!local || utc < 0) return false;
    const FILETIME f = ToFileTime(utc);
    FILETIME l;
    if (!::FileTimeToLocalFileTime(&f, &l)) return false;
    *local = FromFileTime(l);
    return *local >= 0;
}

int64_t GetSystemTimeAsFileTime() {
    FILETIME f;
    ::GetSystemTimeAsFileTime(&f);
    return FromFileTime(f);
}

}  // namespace corvane::platform
