#include "runtime/shared_state.h"

#include <cstring>
#include <mutex>

#include "platform/entropy.h"

namespace corvane::runtime {
namespace {

struct SharedState {
    std::mutex lock;  // the process's own users of the handles below
    platform::SharedRecordObjects objects;
    std::string namespaceName;
};

SharedState& State() {
    static SharedState* s = new SharedState();  // outlives static destructors
    return *s;
}

SharedRecord* Record(SharedState& s) { return static_cast<SharedRecord*>(s.objects.data()); }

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
    const bool first = !s.objects.IsOpen();
    if (first) {
        const uint32_t pid = platform::ProcessId();
        CORVANE_TRY(s.objects.Open(SharedMutexName(pid), SharedMapName(pid), kSharedRecordSize));
    }
    Status waited = s.objects.Lock(kSharedStateWaitMs);
    if (!Ok(waited)) {
        if (first) s.objects.Close();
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
        platform::PrivateNamespace ns;
        Status made = platform::OpenPrivateNamespace(kBoundaryName, kNamespaceName, &ns);
        if (!Ok(made)) {
            s.objects.Unlock();
            if (first) s.objects.Close();
            return made;
        }
        r->module = reinterpret_cast<uintptr_t>(&platform::TickCount);
        r->boundaryDescriptor = ns.boundary;
        r->privateNamespace = ns.handle;
        r->useCount = 1;
        s.namespaceName = kNamespaceName;
    }
    s.objects.Unlock();
    return Status::Ok;
}

Status SharedStateClose() {
    SharedState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.objects.IsOpen()) return FromCode(2);
    // The objects belong to this process alone and s.lock already orders its
    // users: a guard that cannot be taken does not keep them alive.
    const bool guarded = Ok(s.objects.Lock(kSharedStateWaitMs));
    SharedRecord* r = Record(s);
    if (r->useCount > 0) --r->useCount;
    const bool last = r->useCount == 0;
    if (last) {
        // The record's handles: whichever user in this process made them.
        platform::ClosePrivateNamespace({r->boundaryDescriptor, r->privateNamespace});
        r->privateNamespace = 0;
        r->boundaryDescriptor = 0;
        s.namespaceName.clear();
    }
    if (guarded) s.objects.Unlock();
    if (last) s.objects.Close();
    return Status::Ok;
}

bool SharedStateSnapshot(SharedRecord* out) {
    SharedState& s = State();
    std::lock_guard<std::mutex> hold(s.lock);
    if (!s.objects.IsOpen()) return false;
    std::memcpy(out, s.objects.data(), sizeof *out);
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
    return out->object_.Open(platform::NamespaceObjectName(prefix, std::string("Mutex") + name));
}

}  // namespace corvane::runtime
