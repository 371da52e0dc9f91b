// The per-process shared record and its private object namespace, in the
// platform's objects (platform/session_objects.h) under the per-process
// names below.
#pragma once

#include <cstdint>
#include <string>

#include "base/status.h"
#include "platform/session_objects.h"

namespace corvane::runtime {

inline constexpr char kRuntimeGuid[] = "D1F14A9F-D7A0-4a22-9EE9-19DC2078C280";
inline constexpr char kBoundaryName[] = "BOUNDARY_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280";
inline constexpr char kNamespaceName[] = "NAMESPACE_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280";
inline constexpr size_t kSharedRecordSize = 1024;
inline constexpr uint32_t kSharedStateWaitMs = 30000;

struct SharedRecord {
    uint64_t module;              // the time source resolved at start
    uint64_t boundaryDescriptor;  // non-zero while the namespace exists
    uint64_t privateNamespace;
    char boundaryName[260];
    char namespaceName[260];
    int32_t useCount;
};
static_assert(sizeof(SharedRecord) <= kSharedRecordSize);

// "Local\ZidazurV2_Mutex_<guid>_<pid>" and "Local\ZidazurV2_MapFile_<guid>_<pid>".
std::string SharedMutexName(uint32_t pid);
std::string SharedMapName(uint32_t pid);

// Opens the guard and the record once per process, then sets the namespace
// up or counts one more user. Windows error codes on failure, with nothing
// left open.
Status SharedStateOpen();
// Counts one user less; at 0 closes the namespace, unmaps and closes both
// objects and removes their names. 2 when nothing is open.
Status SharedStateClose();
// A copy of the record while it is open; false when closed.
bool SharedStateSnapshot(SharedRecord* out);

// A named mutex of the library, "<namespace>\Mutex<name>": opened or created,
// shared by every process that opens the name, gone when the last of them
// closes it. A holder that died is taken over by the next waiter.
class NamedMutex {
public:
    Status Lock(uint32_t timeoutMs) { return object_.Lock(timeoutMs); }
    void Unlock() { object_.Unlock(); }
    void Close() { object_.Close(); }
    bool IsOpen() const { return object_.IsOpen(); }

private:
    friend Status CreateNamedMutex(const char* name, NamedMutex* out);
    platform::NamedMutexObject object_;
};
// Needs the namespace (a started runtime): 6 (invalid handle) without it,
// InvalidArgument for a null name or out.
Status CreateNamedMutex(const char* name, NamedMutex* out);

}  // namespace corvane::runtime
