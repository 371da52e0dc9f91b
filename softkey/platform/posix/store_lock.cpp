// flock(2) on a descriptor of the process's own.
#include "platform/store_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <thread>

#include "corvane/softkey_status.h"
#include "platform/file_read.h"
#include "platform/store_files.h"

namespace corvane::softkey::os {

uint32_t OpenLockFile(const std::string& path, LockHandle* handle) {
    int f = open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK, 0600);
    if (f < 0) return CVSK_LOCK_FAILED;
    struct stat st {};
    if (fstat(f, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(f);
        return CVSK_LOCK_FAILED;
    }
    *handle = f;
    return CVSK_OK;
}

LockTry TryLock(LockHandle handle) {
    for (;;) {
        if (flock(int(handle), LOCK_EX | LOCK_NB) == 0) return LockTry::Taken;
        if (errno == EINTR) continue;
        return errno == EWOULDBLOCK ? LockTry::Busy : LockTry::Failed;
    }
}

void Unlock(LockHandle handle) { flock(int(handle), LOCK_UN); }

void CloseLockFile(LockHandle handle) { close(int(handle)); }

LockProbe ProbeLock(const std::string& path, std::string* problem) {
    int fd = -1;
    const platform::FileCheck check =
        platform::OpenRegularFile(path.c_str(), SIZE_MAX, platform::Links::Refuse, &fd);
    if (IsAbsent(check)) return LockProbe::Absent;
    if (check.problem != platform::FileProblem::None) {
        if (problem != nullptr) *problem = platform::DescribeFileProblem(check, SIZE_MAX);
        return LockProbe::Unusable;
    }
    const bool busy = flock(fd, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    if (!busy) flock(fd, LOCK_UN);
    close(fd);
    return busy ? LockProbe::Busy : LockProbe::Free;
}

void Pause(std::chrono::milliseconds duration) { std::this_thread::sleep_for(duration); }

bool WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& guard,
               std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready) {
    return changed.wait_until(guard, deadline, ready);
}

}  // namespace corvane::softkey::os
