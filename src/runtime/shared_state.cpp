#include "runtime/shared_state.h"

#include <cstring>
#include <mutex>
#include <type_traits>

#include "platform/entropy.h"

namespace corvane::runtime {
namespace {

// Nothing here has a destructor: at exit other threads may still be in a
// call, and at unload the runtime's own unload handler releases the objects.
// They are made at the first start and kept until that release: making and
// closing them at every start and stop would cost a certificate query whose
// caller holds no start about as much again as the query itself. Each first
// start sets the record up anew in them and each last stop wipes it, so the
// record comes and goes with the starts as a mapping would.
struct SharedState {
    platform::RecordLock lock;  // the process's own users of the record
    platform::SharedRecordObjects objects;
    bool open = false;                    // the record is set up
    const char* namespaceName = nullptr;  // set while the namespace exists
};
static_assert(std::is_trivially_destructible_v<SharedState>);

constinit SharedState g_state;

SharedRecord* Record(SharedState& s) { return static_cast<SharedRecord*>(s.objects.data()); }

}  // namespace

std::string SharedMutexName(uint32_t pid) {
    return std::string("Local\\ZidazurV2_Mutex_") + kRuntimeGuid + "_" + std::to_string(pid);
}
std::string SharedMapName(uint32_t pid) {
    return std::string("Local\\ZidazurV2_MapFile_") + kRuntimeGuid + "_" + std::to_string(pid);
}

Status SharedStateOpen() {
    SharedState& s = g_state;
    std::lock_guard<platform::RecordLock> hold(s.lock);
    // In a child made by fork, whose copy is labelled with its parent's
    // process ID: made again, under its own, for its next record.
    if (s.objects.Inherited() && !s.open) s.objects.Close();
    if (!s.objects.IsOpen()) {
        const uint32_t pid = platform::ProcessId();
        CORVANE_TRY(s.objects.Open(SharedMutexName(pid), SharedMapName(pid), kSharedRecordSize));
    }
    CORVANE_TRY(s.objects.Lock(kSharedStateWaitMs));
    // A record not open reads as zeros, as new memory does.
    SharedRecord* r = Record(s);
    if (r->privateNamespace) {
        ++r->useCount;
    } else {
        platform::PrivateNamespace ns;
        const Status made = platform::OpenPrivateNamespace(kBoundaryName, kNamespaceName, &ns);
        if (!Ok(made)) {
            s.objects.Unlock();
            return made;
        }
        std::memcpy(r->boundaryName, kBoundaryName, sizeof kBoundaryName);
        std::memcpy(r->namespaceName, kNamespaceName, sizeof kNamespaceName);
        r->module = reinterpret_cast<uintptr_t>(&platform::TickCount);
        r->boundaryDescriptor = ns.boundary;
        r->privateNamespace = ns.handle;
        r->useCount = 1;
        s.namespaceName = kNamespaceName;
    }
    s.open = true;
    s.objects.Unlock();
    return Status::Ok;
}

Status SharedStateClose() {
    SharedState& s = g_state;
    std::lock_guard<platform::RecordLock> hold(s.lock);
    if (!s.open) return FromCode(2);
    // The record belongs to this process alone and s.lock already orders its
    // users: a guard that cannot be taken does not keep it alive.
    const bool guarded = Ok(s.objects.Lock(kSharedStateWaitMs));
    SharedRecord* r = Record(s);
    if (r->useCount > 0) --r->useCount;
    if (r->useCount == 0) {
        // The record's handles: whichever user in this process made them.
        platform::ClosePrivateNamespace({r->boundaryDescriptor, r->privateNamespace});
        std::memset(s.objects.data(), 0, kSharedRecordSize);
        s.namespaceName = nullptr;
        s.open = false;
    }
    if (guarded) s.objects.Unlock();
    return Status::Ok;
}

void SharedStateRelease() {
    SharedState& s = g_state;
    std::lock_guard<platform::RecordLock> hold(s.lock);
    if (!s.open) s.objects.Close();
}

bool SharedStateSnapshot(SharedRecord* out) {
    SharedState& s = g_state;
    std::lock_guard<platform::RecordLock> hold(s.lock);
    if (!s.open) return false;
    std::memcpy(out, s.objects.data(), sizeof *out);
    return true;
}

Status CreateNamedMutex(const char* name, NamedMutex* out) {
    if (!name || !out) return Status::InvalidArgument;
    std::string prefix;
    {
        SharedState& s = g_state;
        std::lock_guard<platform::RecordLock> hold(s.lock);
        if (s.namespaceName) prefix = s.namespaceName;
    }
    if (prefix.empty()) return FromCode(6);
    return out->object_.Open(platform::NamespaceObjectName(prefix, std::string("Mutex") + name));
}

}  // namespace corvane::runtime
