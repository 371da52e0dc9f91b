// Windows has no fork: fork() fails with ENOSYS, so a test that forks fails
// rather than passes. The tests that fork are left out of the Windows run
// (see their CMake files).
#pragma once

#include <errno.h>
#include <sys/types.h>

#define WIFEXITED(status) (((status)&0x7f) == 0)
#define WEXITSTATUS(status) (((status) >> 8) & 0xff)

inline pid_t fork() {
    errno = ENOSYS;
    return -1;
}

inline pid_t waitpid(pid_t, int*, int) {
    errno = ECHILD;
    return -1;
}
