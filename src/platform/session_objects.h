// The kernel objects of the runtime's per-process shared record: the named
// mutex that guards it, the named mapping that holds it, the private object
// namespace the library's named mutexes live in, and those mutexes.
// Windows: the system's own objects in the caller's session, the mapping and
// the namespace with the low integrity label. Linux: the stand-ins of
// shared_object.h, private to the process and its user.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/status.h"

#if !defined(_WIN32)
#include "platform/shared_object.h"
#endif

namespace corvane::platform {

// The guard and the mapping of the shared record, opened once per process.
class SharedRecordObjects {
public:
    SharedRecordObjects() = default;
    SharedRecordObjects(const SharedRecordObjects&) = delete;
    SharedRecordObjects& operator=(const SharedRecordObjects&) = delete;
    ~SharedRecordObjects() { Close(); }

    // Opens the mutex and the mapping of `size` bytes of the given names,
    // creating what does not exist yet (a new mapping is zero-filled), and
    // maps it. Windows error values on failure, with nothing left open.
    Status Open(const std::string& mutexName, const std::string& mapName, size_t size);
    // Takes the guard: Ok, also when its last holder died holding it; 258 on
    // timeout.
    Status Lock(uint32_t timeoutMs);
    void Unlock();
    void* data() const;
    // Unmaps and closes both; the objects go with their last handle.
    void Close();
    bool IsOpen() const { return data() != nullptr; }

private:
#if defined(_WIN32)
    void* mutex_ = nullptr;
    void* mapping_ = nullptr;
    void* view_ = nullptr;
#else
    NamedSemaphore guard_;
    SharedMemory map_;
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
