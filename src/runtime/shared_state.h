// The per-process shared record and its private object namespace, in the
// platform's objects (platform/session_objects.h) under the per-process
// names below. On Linux the record is 1024 bytes of memory of the process
// alone with its guard beside it, labelled with the record's Windows name:
// nothing another user can plant or see, nothing left behind by a process
// that exits or is killed. On Windows it is the session's named mutex and
// named mapping. The objects are made at the first start and kept until the
// library is unloaded; the record in them exists from a first start to the
// matching last stop. On Linux the namespace is the name prefix of the
// library's named mutexes.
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

// The Windows names of the guard and the record,
// "Local\ZidazurV2_Mutex_<guid>_<pid>" and "Local\ZidazurV2_MapFile_<guid>_<pid>".
// The record's labels its memory; the guard lives inside that memory.
std::string SharedMutexName(uint32_t pid);
std::string SharedMapName(uint32_t pid);

// Makes the objects (memory and guard) if this process has none, then sets
// the record and the namespace up or counts one more user. Windows error
// codes on failure, with no record open.
Status SharedStateOpen();
// Counts one user less; at 0 closes the namespace and wipes the record. 2
// when no record is open.
Status SharedStateClose();
// Unmaps and closes the objects when no record is open (at unload); a later
// open makes them again.
void SharedStateRelease();
// A copy of the record while it is open; false when closed.
bool SharedStateSnapshot(SharedRecord* out);

// A named mutex of the library, "<namespace>\Mutex<name>": opened or created
// (on Linux mode 0600), shared by every process that opens the name, gone
// when the last of them closes it. A holder that died is taken over by the next waiter.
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
