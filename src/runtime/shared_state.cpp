#include "runtime/shared_state.h"

#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/entropy.h"

namespace corvane::runtime {
namespace {

// Nothing here has a destructor: at exit other threads may still be in a
// call, and at unload the runtime's own exit handler closes what is open.
struct SharedState {
    std::mutex lock;  // the process's own users of the record
    platform::PrivateMapping map;
    const char* namespaceName = nullptr;  // set while the namespace exists
};
static_assert(std::is_trivially_destructible_v<SharedState>);

constinit SharedState g_state;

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
    const bool first = !s.map.IsOpen();
    if (first) CORVANE_TRY(s.map.Create(SharedMapName(platform::ProcessId()), kSharedRecordSize));
    Status waited = s.map.Lock(kSharedStateWaitMs);
    if (!Ok(waited)) {
        if (first) s.map.Close();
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
    s.map.Unlock();
    return Status::Ok;
}

Status SharedStateClose() {
    SharedState& s = g_state;
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.map.IsOpen()) return FromCode(2);
    if (s.map.Inherited()) {
        // A child made by fork: the record is still its parent's, and only
        // the child's view of it goes.
        s.namespaceName = nullptr;
        s.map.Close();
        return Status::Ok;
    }
    // The objects belong to this process alone and s.lock already orders its
    // users: a guard that cannot be taken does not keep them alive.
    const bool guarded = Ok(s.map.Lock(kSharedStateWaitMs));
    SharedRecord* r = Record(s);
    if (r->useCount > 0) --r->useCount;
    const bool last = r->useCount == 0;
    if (last) {
        r->privateNamespace = 0;
        r->boundaryDescriptor = 0;
        s.namespaceName = nullptr;
    }
    if (guarded) s.map.Unlock();
    if (last) s.map.Close();
    return Status::Ok;
}

bool SharedStateSnapshot(SharedRecord* out) {
    SharedState& s = g_state;
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.map.IsOpen()) return false;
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
