// The cross-process lock on a lock file: an open file whose whole-file
// exclusive lock another process's attempt sees.
#pragma once

#include <cstdint>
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

}  // namespace corvane::softkey::os
