// The kernel objects of the runtime's per-process shared record: the guard
// and the memory that hold it, the private object namespace the library's
// named mutexes live in, and those mutexes.
// Windows: the system's own objects in the caller's session (the named mutex
// and the named mapping, the mapping and the namespace with the low
// integrity label). Linux: memory of the process alone with its guard inside
// (a PrivateMapping of shared_object.h labelled with the mapping's name);
// the namespace is only the name prefix of the mutexes, which are the
// stand-ins of shared_object.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"

#if !defined(_WIN32)
#include <mutex>

#include "platform/shared_object.h"
#endif

namespace corvane::platform {

// The lock of the record's users within the process, for static storage: it
// is constant-initialised and needs no destructor, so it can neither be used
// before it is made nor destroyed at exit while other threads still hold it.
// A std::mutex on Linux, where it is already that; an SRW lock on Windows.
class RecordLock {
public:
    constexpr RecordLock() = default;
    RecordLock(const RecordLock&) = delete;
    RecordLock& operator=(const RecordLock&) = delete;
#if defined(_WIN32)
    void lock();
    void unlock();

private:
    void* srw_ = nullptr;  // an SRWLOCK, SRWLOCK_INIT
#else
    void lock() { mutex_.lock(); }
    void unlock() { mutex_.unlock(); }

private:
    std::mutex mutex_;
#endif
};

// The guard and the memory of the shared record. Plain data on purpose: it
// is held in static storage and released by Close alone, never by a
// destructor run at exit while other threads may still be using it. Its
// caller orders Open and Close.
class SharedRecordObjects {
public:
    // Makes the guard and `size` zero-filled bytes of memory under the given
    // names (Linux: the memory labelled with mapName; the guard is inside
    // it) and maps them. Windows error values on failure, with nothing left
    // open.
    Status Open(const std::string& mutexName, const std::string& mapName, size_t size);
    // Takes the guard: Ok, also when its last holder died holding it; 258 on
    // timeout.
    Status Lock(uint32_t timeoutMs);
    void Unlock();
    void* data() const;
    // Unmaps and closes both; the objects go with their last handle.
    void Close();
    bool IsOpen() const { return data() != nullptr; }
    // True in a child made by fork since they were made: its copy still
    // carries its parent's names. Never on Windows.
    bool Inherited() const;

private:
#if defined(_WIN32)
    void* mutex_ = nullptr;
    void* mapping_ = nullptr;
    void* view_ = nullptr;
#else
    PrivateMapping map_;
    uint32_t forks_ = 0;  // the process's forks when they were made
#endif
};

// A private namespace: the handles of its boundary descriptor and of the
// namespace itself as the shared record keeps them; 0 is none.
struct PrivateNamespace {
    uint64_t boundary = 0;
    uint64_t handle = 0;
};

// Opens the namespace of the name whose boundary descriptor has the given
// name and the Everyone SID (and the all-application-packages SID where the
// system has it), or creates it. Windows error values on failure, also when
// the system gives no reason.
Status OpenPrivateNamespace(const char* boundaryName, const char* namespaceName,
                            PrivateNamespace* out);
// Closes the namespace and deletes its boundary descriptor.
void ClosePrivateNamespace(const PrivateNamespace& ns);

// The system name of an object of the namespace.
std::string NamespaceObjectName(const std::string& namespaceName, const std::string& object);

#if defined(_WIN32)
// A named mutex of the library; the system's named mutex, made with the
// namespace's security descriptor and the low integrity label.
class NamedMutexObject {
public:
    NamedMutexObject() = default;
    NamedMutexObject(const NamedMutexObject&) = delete;
    NamedMutexObject& operator=(const NamedMutexObject&) = delete;
    ~NamedMutexObject() { Close(); }

    // Opens the mutex of the system name, or creates it.
    Status Open(const std::string& name);
    // Ok when taken (also when its holder died holding it); 258 on timeout.
    Status Lock(uint32_t timeoutMs);
    void Unlock();
    void Close();
    bool IsOpen() const { return handle_ != nullptr; }

private:
    void* handle_ = nullptr;
};
#endif

}  // namespace corvane::platform
