#include "runtime/shared_state.h"

#include <pthread.h>

#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/entropy.h"

namespace corvane::runtime {
namespace {

// Nothing here has a destructor: at exit other threads may still be in a
// call, and at unload the runtime's own exit handler releases the memory.
// The memory is made at the first start and kept until that release:
// mapping and unmapping it at every start and stop would cost a certificate
// query whose caller holds no start about as much again as the query
// itself. Each first start sets the record up anew in it and each last stop
// wipes it, so the record comes and goes with the starts as a mapping would.
struct SharedState {
    std::mutex lock;  // the process's own users of the record
    platform::PrivateMapping map;
    bool open = false;                    // the record is set up
    const char* namespaceName = nullptr;  // set while the namespace exists
    bool forkHandler = false;
    // In a child made by fork, whose copy of the memory is labelled with its
    // parent's process ID: made again, under its own, for its next record.
    bool inherited = false;
};
static_assert(std::is_trivially_destructible_v<SharedState>);

constinit SharedState g_state;

void MarkInherited() { g_state.inherited = true; }

SharedRecord* Record(SharedState& s) { return static_cast<SharedRecord*>(s.map.data()); }

}  // namespace

std::string SharedMutexName(uint32_t pid) {
    return std::string("Local\\ZidazurV2_Mutex_") + kRuntimeGuid + "_" + std::to_string(pid);
}
std::string SharedMapName(uint32_t pid) {
    return std::string("Local\\ZidazurV2_MapFile_") + kRuntimeGuid + "_" + std::to_string(pid);
}

Status SharedStateOpen() {
    SharedState& s = g_state;
    std::lock_guard<std::mutex> hold(s.lock);
    if (s.inherited && !s.open) {
        s.map.Close();
        s.inherited = false;
    }
    if (!s.map.IsOpen()) {
        CORVANE_TRY(s.map.Create(SharedMapName(platform::ProcessId()), kSharedRecordSize));
        if (!s.forkHandler) s.forkHandler = pthread_atfork(nullptr, nullptr, MarkInherited) == 0;
    }
    CORVANE_TRY(s.map.Lock(kSharedStateWaitMs));
    // A record not open reads as zeros, as new memory does.
    SharedRecord* r = Record(s);
    if (r->privateNamespace) {
        ++r->useCount;
    } else {
        std::memcpy(r->boundaryName, kBoundaryName, sizeof kBoundaryName);
        std::memcpy(r->namespaceName, kNamespaceName, sizeof kNamespaceName);
        r->module = reinterpret_cast<uintptr_t>(&platform::TickCount);
        r->boundaryDescriptor = 1;
        r->privateNamespace = 1;
        r->useCount = 1;
        s.namespaceName = kNamespaceName;
    }
    s.open = true;
    s.map.Unlock();
    return Status::Ok;
}

Status SharedStateClose() {
    SharedState& s = g_state;
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.open) return FromCode(2);
    // The record belongs to this process alone and s.lock already orders its
    // users: a guard that cannot be taken does not keep it alive.
    const bool guarded = Ok(s.map.Lock(kSharedStateWaitMs));
    SharedRecord* r = Record(s);
    if (r->useCount > 0) --r->useCount;
    if (r->useCount == 0) {
        std::memset(s.map.data(), 0, kSharedRecordSize);
        s.namespaceName = nullptr;
        s.open = false;
    }
    if (guarded) s.map.Unlock();
    return Status::Ok;
}

void SharedStateRelease() {
    SharedState& s = g_state;
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.open) s.map.Close();
}

bool SharedStateSnapshot(SharedRecord* out) {
    SharedState& s = g_state;
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.open) return false;
    std::memcpy(out, s.map.data(), sizeof *out);
    return true;
}

Status CreateNamedMutex(const char* name, NamedMutex* out) {
    if (!name || !out) return Status::InvalidArgument;
    std::string prefix;
    {
        SharedState& s = g_state;
        std::lock_guard<std::mutex> hold(s.lock);
        if (s.namespaceName) prefix = s.namespaceName;
    }
    if (prefix.empty()) return FromCode(6);
    return out->object_.Open(platform::PosixObjectName(prefix + "\\Mutex" + name));
}

}  // namespace corvane::runtime
