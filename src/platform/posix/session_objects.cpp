// The shared record's objects on Linux: a named semaphore and a shared-memory
// object under the Windows names, created anew by each process (whatever held
// the names was left by a dead process with the same ID) and removed at its
// close. The namespace is only the name prefix of the library's mutexes.
#include "platform/session_objects.h"

namespace corvane::platform {

Status SharedRecordObjects::Open(const std::string& mutexName, const std::string& mapName,
                                 size_t size) {
    const std::string guardName = PosixObjectName(mutexName);
    const std::string recordName = PosixObjectName(mapName);
    RemoveNamedObjects(guardName);
    RemoveNamedObjects(recordName);
    CORVANE_TRY(guard_.Create(guardName));
    Status made = map_.Create(recordName, size);
    if (!Ok(made)) guard_.Close(true);
    return made;
}

Status SharedRecordObjects::Lock(uint32_t timeoutMs) { return guard_.Wait(timeoutMs); }

void SharedRecordObjects::Unlock() { guard_.Post(); }

void* SharedRecordObjects::data() const { return map_.data(); }

void SharedRecordObjects::Close() {
    if (map_.IsOpen()) map_.Close(true);
    if (guard_.IsOpen()) guard_.Close(true);
}

Status OpenPrivateNamespace(const char*, const char*, PrivateNamespace* out) {
    *out = {1, 1};
    return Status::Ok;
}

void ClosePrivateNamespace(const PrivateNamespace&) {}

std::string NamespaceObjectName(const std::string& namespaceName, const std::string& object) {
    return PosixObjectName(namespaceName + "\\" + object);
}

}  // namespace corvane::platform
