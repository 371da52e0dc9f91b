// The POSIX calls the tests make, in their Windows form; included ahead of
// every test source of the Windows build. Environment settings go through
// _putenv_s, which sets the process environment that the library reads with
// GetEnvironmentVariableW (an empty value removes a variable there).
#pragma once

#include <direct.h>
#include <errno.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>

#ifdef __cplusplus
inline int setenv(const char* name, const char* value, int overwrite) {
    if (!overwrite && getenv(name)) return 0;
    return _putenv_s(name, value) == 0 ? 0 : -1;
}

inline int unsetenv(const char* name) { return _putenv_s(name, "") == 0 ? 0 : -1; }

// Windows has no FIFOs: mkfifo fails with ENOSYS, so a test that makes one
// fails rather than passes. Such tests are left out of the Windows run (see
// their CMake files).
inline int mkfifo(const char*, int) {
    errno = ENOSYS;
    return -1;
}

// A new directory named after the template, its trailing XXXXXX replaced.
inline char* mkdtemp(char* templ) {
    if (_mktemp_s(templ, strlen(templ) + 1) != 0 || _mkdir(templ) != 0) return nullptr;
    return templ;
}

// The C library's calendar conversions (a 64-bit time_t throughout).
inline time_t timegm(struct tm* t) { return _mkgmtime(t); }
inline struct tm* gmtime_r(const time_t* t, struct tm* out) {
    return gmtime_s(out, t) == 0 ? out : nullptr;
}
inline struct tm* localtime_r(const time_t* t, struct tm* out) {
    return localtime_s(out, t) == 0 ? out : nullptr;
}
#endif
