#include "runtime/shared_state.h"

#include <cstring>
#include <mutex>

#include "platform/entropy.h"

namespace corvane::runtime {
namespace {

struct SharedState {
    std::mutex lock;  // the process's own users of the handles below
    platform::NamedSemaphore guard;
    platform::SharedMemory map;
    std::string namespaceName;
};

SharedState& State() {
    static SharedState* s = new SharedState();  // outlives static destructors
    return *s;
}

SharedRecord* Record(SharedState& s) { return static_cast<SharedRecord*>(s.map.data()); }

}  // namespace

std::string SharedMutexName(uint32_t pid) {
    return std::string("Local\\ZidazurV2_Mutex_") + kRuntimeGuid + "_" + std::to_string(pid);
}
std::string SharedMapName(uint32_t pid) {
    return std::string("Local\\ZidazurV2_MapFile_") + kRuntimeGuid + "_" + std::to_string(pid);
}

Status SharedStateOpen() {
    SharedState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    const bool first = !s.map.IsOpen();
    if (first) {
        const uint32_t pid = platform::ProcessId();
        const std::string guardName = platform::PosixObjectName(SharedMutexName(pid));
        const std::string mapName = platform::PosixObjectName(SharedMapName(pid));
        // The names carry this process's ID: whatever holds them now was left
        // by a dead process with the same ID, and is no state of ours.
        platform::RemoveNamedObjects(guardName);
        platform::RemoveNamedObjects(mapName);
        CORVANE_TRY(s.guard.Create(guardName));
        Status made = s.map.Create(mapName, kSharedRecordSize);
        if (!Ok(made)) {
            s.guard.Close(true);
            return made;
        }
    }
    Status waited = s.guard.Wait(kSharedStateWaitMs);
    if (!Ok(waited)) {
        if (first) {
            s.map.Close(true);
            s.guard.Close(true);
        }
        return waited;
    }
    SharedRecord* r = Record(s);
    if (r->privateNamespace) {
        ++r->useCount;
    } else {
        std::memset(r->boundaryName, 0, sizeof r->boundaryName);
        std::memset(r->namespaceName, 0, sizeof r->namespaceName);
        std::memcpy(r->boundaryName, kBoundaryName, sizeof kBoundaryName);
        std::memcpy(r->namespaceName, kNamespaceName, sizeof kNamespaceName);
        r->module = reinterpret_cast<uintptr_t>(&platform::TickCount);
        r->boundaryDescriptor = 1;
        r->privateNamespace = 1;
        r->useCount = 1;
        s.namespaceName = kNamespaceName;
    }
    s.guard.Post();
    return Status::Ok;
}

Status SharedStateClose() {
    SharedState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.map.IsOpen()) return FromCode(2);
    // The objects belong to this process alone and s.lock already orders its
    // users: a guard that cannot be taken does not keep them alive.
    const bool guarded = Ok(s.guard.Wait(kSharedStateWaitMs));
    SharedRecord* r = Record(s);
    if (r->useCount > 0) --r->useCount;
    const bool last = r->useCount == 0;
    if (last) {
        r->privateNamespace = 0;
        r->boundaryDescriptor = 0;
        s.namespaceName.clear();
    }
    if (guarded) s.guard.Post();
    if (last) {
        s.map.Close(true);
        s.guard.Close(true);
    }
    return Status::Ok;
}

bool SharedStateSnapshot(SharedRecord* out) {
    SharedState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.map.IsOpen()) return false;
    std::memcpy(out, s.map.data(), sizeof *out);
    return true;
}

Status CreateNamedMutex(const char* name, NamedMutex* out) {
    if (!name || !out) return Status::InvalidArgument;
    std::string prefix;
    {
        SharedState& s = State();
        std::lock_guard<std::mutex> hold(s.lock);
        prefix = s.namespaceName;
    }
    if (prefix.empty()) return FromCode(6);
    return out->object_.Open(platform::PosixObjectName(prefix + "\\Mutex" + name));
}

}  // namespace corvane::runtime
