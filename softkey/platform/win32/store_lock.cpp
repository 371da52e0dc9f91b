// LockFileEx on a handle of the process's own: a lock another handle, in
// this process or another, is refused while it is held.
#include "platform/store_lock.h"

#include <windows.h>

#include <algorithm>

#include "corvane/softkey_status.h"
#include "platform/file_read.h"
#include "platform/store_files.h"
#include "platform/win32/wide.h"

namespace corvane::softkey::os {
namespace {

HANDLE HandleOf(LockHandle h) { return reinterpret_cast<HANDLE>(h); }

// The whole file, however long it grows.
bool LockAll(HANDLE h, DWORD flags) {
    OVERLAPPED at{};
    return LockFileEx(h, flags, 0, MAXDWORD, MAXDWORD, &at);
}

void UnlockAll(HANDLE h) {
    OVERLAPPED at{};
    UnlockFileEx(h, 0, MAXDWORD, MAXDWORD, &at);
}

bool Busy(DWORD e) { return e == ERROR_LOCK_VIOLATION || e == ERROR_IO_PENDING; }

}  // namespace

uint32_t OpenLockFile(const std::string& path, LockHandle* handle) {
    // The reparse point itself, not where it leads, is opened: it is then
    // refused by its attributes below.
    HANDLE h =
        CreateFileW(Wide(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                    FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) return CVSK_LOCK_FAILED;
    BY_HANDLE_FILE_INFORMATION info{};
    if (GetFileType(h) != FILE_TYPE_DISK || !GetFileInformationByHandle(h, &info) ||
        (info.dwFileAttributes &
         (FILE_ATTRIBUTE_DIRECTORY | FILE_ATTRIBUTE_REPARSE_POINT | FILE_ATTRIBUTE_DEVICE)) != 0) {
        CloseHandle(h);
        return CVSK_LOCK_FAILED;
    }
    *handle = reinterpret_cast<LockHandle>(h);
    return CVSK_OK;
}

LockTry TryLock(LockHandle handle) {
    if (LockAll(HandleOf(handle), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY))
        return LockTry::Taken;
    return Busy(GetLastError()) ? LockTry::Busy : LockTry::Failed;
}

void Unlock(LockHandle handle) { UnlockAll(HandleOf(handle)); }

void CloseLockFile(LockHandle handle) { CloseHandle(HandleOf(handle)); }

LockProbe ProbeLock(const std::string& path, std::string* problem) {
    platform::FileHandle file = nullptr;
    const platform::FileCheck check =
        platform::OpenRegularFile(path.c_str(), SIZE_MAX, platform::Links::Refuse, &file);
    if (IsAbsent(check)) return LockProbe::Absent;
    if (check.problem != platform::FileProblem::None) {
        if (problem != nullptr) *problem = platform::DescribeFileProblem(check, SIZE_MAX);
        return LockProbe::Unusable;
    }
    HANDLE h = static_cast<HANDLE>(file);
    bool busy = false;
    if (LockAll(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY))
        UnlockAll(h);
    else
        busy = Busy(GetLastError());
    CloseHandle(h);
    return busy ? LockProbe::Busy : LockProbe::Free;
}

void Pause(std::chrono::milliseconds duration) {
    Sleep(duration.count() <= 0 ? 0 : static_cast<DWORD>(duration.count()));
}

// Polled: a notification while the guard is released is seen at the next
// look, at most 16 ms later.
bool WaitUntil(std::condition_variable&, std::unique_lock<std::mutex>& guard,
               std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready) {
    std::chrono::milliseconds pause{1};
    while (!ready()) {
        const auto now = std::chrono::steady_clock::now();
        if (now >= deadline) return false;
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - now);
        guard.unlock();
        Pause(std::min(pause, left));
        guard.lock();
        pause = std::min(pause * 2, std::chrono::milliseconds(16));
    }
    return true;
}

}  // namespace corvane::softkey::os
