// The cross-process lock on a lock file: an open file whose whole-file
// exclusive lock another process's attempt sees.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <string>

namespace corvane::softkey::os {

using LockHandle = intptr_t;
inline constexpr LockHandle kNoLockHandle = -1;

// Opens (creating, this user's alone) the lock file itself: never what a
// link in its place points at, and only a regular file, since anything else
// could block or be another's file. CVSK_OK or CVSK_LOCK_FAILED.
uint32_t OpenLockFile(const std::string& path, LockHandle* handle);

enum class LockTry { Taken, Busy, Failed };
// One attempt, never waiting.
LockTry TryLock(LockHandle handle);
void Unlock(LockHandle handle);
// Closes without unlocking first: a forked child closing what it inherited
// leaves its parent's lock alone.
void CloseLockFile(LockHandle handle);

enum class LockProbe { Free, Absent, Busy, Unusable };
// The lock file as an exchange would open it, without creating it, taking it
// for longer than the probe or waiting for it. Unusable says why in
// `problem` ("is a FIFO, not a regular file").
LockProbe ProbeLock(const std::string& path, std::string* problem);

// Waiting for a lock. Not the standard library's timed waits: the Windows
// build's thread library reads a timespec with a 32-bit time_t where the
// build's has 64 bits, so a pause under a second is none and a timed wait
// spins.
void Pause(std::chrono::milliseconds duration);
// Waits on `changed` with `guard` held until `ready()` or `deadline`; returns
// ready(). On Windows the wait is polled, the guard released between looks.
bool WaitUntil(std::condition_variable& changed, std::unique_lock<std::mutex>& guard,
               std::chrono::steady_clock::time_point deadline, const std::function<bool()>& ready);

}  // namespace corvane::softkey::os
