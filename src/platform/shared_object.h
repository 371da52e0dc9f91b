// Kernel objects as the library uses them. A named mutex is a POSIX named
// semaphore, a named file mapping a shm_open object, both created mode 0600
// under the Windows name written as one leading "/" with "_" for "\" (and
// for any "/"); each is opened and mapped once by its owner and removed at
// its last close. An object of the process alone is a PrivateMapping.
#pragma once

#include <semaphore.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"

namespace corvane::platform {

// "Local\Name_1" -> "/Local_Name_1".
std::string PosixObjectName(std::string_view windowsName);

// Windows error code for an errno value (2 not found, 4 too many open files,
// 5 access denied, 8 no memory, 183 already exists, 258 timeout, else 31).
Status WindowsError(int err);

// Removes a semaphore and a shared-memory object of the name, if any.
void RemoveNamedObjects(const std::string& posixName);

// Waits up to timeoutMs on a semaphore (258 on timeout).
Status WaitSemaphore(sem_t* sem, uint32_t timeoutMs);

class NamedSemaphore {
public:
    NamedSemaphore() = default;
    NamedSemaphore(const NamedSemaphore&) = delete;
    NamedSemaphore& operator=(const NamedSemaphore&) = delete;
    ~NamedSemaphore() { Close(); }

    // Creates a new semaphore of value 1 (exclusive: create fails when one of
    // the name exists).
    Status Create(const std::string& posixName);
    // Opens an existing one, or creates it.
    Status OpenOrCreate(const std::string& posixName);
    // Waits up to timeoutMs (258 on timeout).
    Status Wait(uint32_t timeoutMs);
    void Post();
    // Closes the handle; with unlink also removes the name.
    void Close(bool unlink = false);
    bool IsOpen() const { return sem_ != nullptr; }
    const std::string& name() const { return name_; }

private:
    sem_t* sem_ = nullptr;
    std::string name_;
};

class SharedMemory {
public:
    SharedMemory() = default;
    SharedMemory(const SharedMemory&) = delete;
    SharedMemory& operator=(const SharedMemory&) = delete;
    ~SharedMemory() { Close(); }

    // Creates a new object of size bytes (exclusive), zero-filled, mapped.
    Status Create(const std::string& posixName, size_t size);
    void Close(bool unlink = false);
    void* data() const { return data_; }
    size_t size() const { return size_; }
    bool IsOpen() const { return data_ != nullptr; }

private:
    int fd_ = -1;
    void* data_ = nullptr;
    size_t size_ = 0;
    std::string name_;
};

// Memory of this process alone, shared by its threads as a file mapping is,
// with a guard beside it: a semaphore of value 1 placed past the caller's
// bytes. It is an unnamed memory file, labelled only in the process's own
// maps and closed once mapped, so nothing is made in /dev/shm: no other user
// can plant, open or see it, and it goes with the process however the
// process ends. The view is private: a child made by fork gets a copy of its
// own, and what either does to theirs the other does not see. Plain data on
// purpose: it is held in static storage and released by Close alone, never
// by a destructor run at exit while other threads may still be using it.
class PrivateMapping {
public:
    // size zero-filled bytes at data(), the guard free. Nothing is left
    // open on failure.
    Status Create(const std::string& label, size_t size);
    // Takes the guard, waiting up to timeoutMs (258 on timeout).
    Status Lock(uint32_t timeoutMs);
    void Unlock();
    // Unmaps the memory.
    void Close();
    void* data() const { return data_; }
    bool IsOpen() const { return data_ != nullptr; }

private:
    void* data_ = nullptr;
    size_t length_ = 0;  // of the whole mapping, guard included
    sem_t* guard_ = nullptr;
};

// A named mutex shared between processes: the semaphore of the name plus a
// small shared-memory record of the same name holding the owner's process ID
// and the number of processes that have it open. A holder that died is
// noticed by a waiter, which takes the mutex over (as Windows reports an
// abandoned mutex); the names are removed when the last process closes it.
class NamedMutexObject {
public:
    NamedMutexObject() = default;
    NamedMutexObject(const NamedMutexObject&) = delete;
    NamedMutexObject& operator=(const NamedMutexObject&) = delete;
    ~NamedMutexObject() { Close(); }

    Status Open(const std::string& posixName);
    // Ok when taken (also when taken over from a dead holder); 258 on timeout.
    Status Lock(uint32_t timeoutMs);
    void Unlock();
    void Close();
    bool IsOpen() const { return sem_.IsOpen(); }

private:
    NamedSemaphore sem_;
    int fd_ = -1;
    void* record_ = nullptr;
    std::string name_;
};

}  // namespace corvane::platform
