// The shared record's objects on Linux: a PrivateMapping, memory of the
// process alone with its guard inside. The namespace is only the name prefix
// of the library's mutexes.
#include "platform/session_objects.h"

#include <pthread.h>

#include <atomic>

namespace corvane::platform {
namespace {

// Forks this process was made by since the library was loaded, counted in
// each child.
std::atomic<uint32_t> g_forks{0};
bool g_forkHandler = false;  // ordered by the callers of Open

void CountFork() { g_forks.fetch_add(1, std::memory_order_relaxed); }

}  // namespace

Status SharedRecordObjects::Open(const std::string&, const std::string& mapName, size_t size) {
    CORVANE_TRY(map_.Create(mapName, size));
    forks_ = g_forks.load(std::memory_order_relaxed);
    if (!g_forkHandler) g_forkHandler = pthread_atfork(nullptr, nullptr, CountFork) == 0;
    return Status::Ok;
}

Status SharedRecordObjects::Lock(uint32_t timeoutMs) { return map_.Lock(timeoutMs); }

void SharedRecordObjects::Unlock() { map_.Unlock(); }

void* SharedRecordObjects::data() const { return map_.data(); }

void SharedRecordObjects::Close() { map_.Close(); }

bool SharedRecordObjects::Inherited() const {
    return map_.IsOpen() && forks_ != g_forks.load(std::memory_order_relaxed);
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
