// The shared record's objects and the private namespace, as the system's own:
// CreateMutexW, CreateFileMappingW and MapViewOfFile in the session's Local
// namespace, CreateBoundaryDescriptorW and Open/CreatePrivateNamespaceW.
#include "platform/win32/private_namespace.h"

#include <sddl.h>

#include <memory>
#include <string>

#include "platform/win32/system.h"

namespace corvane::platform {
namespace {

using win32::LastError;
using win32::Wide;

struct LocalFreer {
    void operator()(void* p) const { LocalFree(p); }
};
using SecurityPtr = std::unique_ptr<void, LocalFreer>;

// The system's answer to a wait on a mutex.
Status WaitResult(DWORD r) {
    if (r == WAIT_OBJECT_0 || r == WAIT_ABANDONED) return Status::Ok;
    if (r == WAIT_TIMEOUT) return FromCode(WAIT_TIMEOUT);
    return LastError();
}

// A well-known SID, in a buffer of its own; empty when the system lacks it.
std::unique_ptr<BYTE[]> WellKnownSid(WELL_KNOWN_SID_TYPE type) {
    DWORD size = SECURITY_MAX_SID_SIZE;
    auto sid = std::make_unique<BYTE[]>(size);
    if (!CreateWellKnownSid(type, nullptr, sid.get(), &size)) return nullptr;
    return sid;
}

// WinBuiltinAnyPackageSid: Windows 8 and later.
constexpr auto kAnyPackageSid = static_cast<WELL_KNOWN_SID_TYPE>(84);

PSECURITY_DESCRIPTOR FromSddl(const wchar_t* sddl) {
    PSECURITY_DESCRIPTOR sd = nullptr;
    if (!ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl, SDDL_REVISION_1, &sd, nullptr))
        return nullptr;
    return sd;
}

}  // namespace

namespace win32 {

const NamespaceCalls& SystemNamespaceCalls() {
    static const NamespaceCalls calls = {
        SystemFunction<decltype(NamespaceCalls::createBoundaryDescriptor)>(
            L"kernel32.dll", "CreateBoundaryDescriptorW"),
        SystemFunction<decltype(NamespaceCalls::addSidToBoundaryDescriptor)>(
            L"kernel32.dll", "AddSIDToBoundaryDescriptor"),
        SystemFunction<decltype(NamespaceCalls::openPrivateNamespace)>(L"kernel32.dll",
                                                                       "OpenPrivateNamespaceW"),
        SystemFunction<decltype(NamespaceCalls::createPrivateNamespace)>(L"kernel32.dll",
                                                                         "CreatePrivateNamespaceW"),
        SystemFunction<decltype(NamespaceCalls::closePrivateNamespace)>(L"kernel32.dll",
                                                                        "ClosePrivateNamespace"),
        SystemFunction<decltype(NamespaceCalls::deleteBoundaryDescriptor)>(
            L"kernel32.dll", "DeleteBoundaryDescriptor"),
    };
    return calls;
}

PSECURITY_DESCRIPTOR NamespaceSecurity() {
    std::wstring sddl = L"D:(A;;GA;;;WD)";
    if (WellKnownSid(kAnyPackageSid)) sddl += L"(A;;GA;;;S-1-15-2-1)";
    sddl += L"S:(ML;;NW;;;LW)";
    return FromSddl(sddl.c_str());
}

PSECURITY_DESCRIPTOR LowLabelSecurity() { return FromSddl(L"S:(ML;;NW;;;LW)"); }

bool NamespaceFallback() { return RunningUnderWine(); }

Status OpenPrivateNamespaceWith(const NamespaceCalls& calls, const char* boundaryName,
                                const char* namespaceName, PrivateNamespace* out) {
    if (!calls.createBoundaryDescriptor || !calls.addSidToBoundaryDescriptor ||
        !calls.openPrivateNamespace || !calls.createPrivateNamespace ||
        !calls.closePrivateNamespace || !calls.deleteBoundaryDescriptor)
        return FromCode(ERROR_PROC_NOT_FOUND);
    const std::wstring boundaryText = Wide(boundaryName);
    const std::wstring alias = Wide(namespaceName);
    SetLastError(0);
    HANDLE boundary = calls.createBoundaryDescriptor(boundaryText.c_str(), 0);
    if (!boundary) return LastError();
    // Deleted again on every failure below.
    struct BoundaryHolder {
        const NamespaceCalls& calls;
        HANDLE* boundary;
        ~BoundaryHolder() {
            if (*boundary) calls.deleteBoundaryDescriptor(*boundary);
        }
    } holder{calls, &boundary};

    const auto everyone = WellKnownSid(WinWorldSid);
    if (!everyone) return LastError();
    SetLastError(0);
    if (!calls.addSidToBoundaryDescriptor(&boundary, everyone.get())) return LastError();
    if (const auto packages = WellKnownSid(kAnyPackageSid)) {
        SetLastError(0);
        if (!calls.addSidToBoundaryDescriptor(&boundary, packages.get())) return LastError();
    }

    SetLastError(0);
    HANDLE ns = calls.openPrivateNamespace(boundary, alias.c_str());
    if (!ns) {
        SecurityPtr sd(NamespaceSecurity());
        if (!sd) return LastError();
        SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
        SetLastError(0);
        ns = calls.createPrivateNamespace(&sa, boundary, alias.c_str());
        if (!ns) return LastError();
    }
    out->boundary = reinterpret_cast<uintptr_t>(boundary);
    out->handle = reinterpret_cast<uintptr_t>(ns);
    boundary = nullptr;
    return Status::Ok;
}

void ClosePrivateNamespaceWith(const NamespaceCalls& calls, const PrivateNamespace& ns) {
    if (ns.handle && calls.closePrivateNamespace)
        calls.closePrivateNamespace(reinterpret_cast<HANDLE>(static_cast<uintptr_t>(ns.handle)), 0);
    if (ns.boundary && calls.deleteBoundaryDescriptor)
        calls.deleteBoundaryDescriptor(
            reinterpret_cast<HANDLE>(static_cast<uintptr_t>(ns.boundary)));
}

}  // namespace win32

static_assert(sizeof(SRWLOCK) == sizeof(void*));

void RecordLock::lock() { AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&srw_)); }

void RecordLock::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(&srw_)); }

Status SharedRecordObjects::Open(const std::string& mutexName, const std::string& mapName,
                                 size_t size) {
    Close();
    SetLastError(0);
    mutex_ = CreateMutexW(nullptr, FALSE, Wide(mutexName).c_str());
    if (!mutex_) return LastError();
    // Only the low label: the DACL is the creator's default.
    SecurityPtr sd(win32::LowLabelSecurity());
    if (!sd) {
        const Status failed = LastError();
        Close();
        return failed;
    }
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    SetLastError(0);
    mapping_ = CreateFileMappingW(INVALID_HANDLE_VALUE, &sa, PAGE_READWRITE, 0,
                                  static_cast<DWORD>(size), Wide(mapName).c_str());
    if (mapping_) {
        SetLastError(0);
        view_ = MapViewOfFile(mapping_, FILE_MAP_ALL_ACCESS, 0, 0, size);
    }
    if (!view_) {
        const Status failed = LastError();
        Close();
        return failed;
    }
    return Status::Ok;
}

Status SharedRecordObjects::Lock(uint32_t timeoutMs) {
    return WaitResult(WaitForSingleObject(mutex_, timeoutMs));
}

void SharedRecordObjects::Unlock() { ReleaseMutex(mutex_); }

void* SharedRecordObjects::data() const { return view_; }

void SharedRecordObjects::Close() {
    if (view_) UnmapViewOfFile(view_);
    if (mapping_) CloseHandle(mapping_);
    if (mutex_) CloseHandle(mutex_);
    view_ = mapping_ = mutex_ = nullptr;
}

bool SharedRecordObjects::Inherited() const { return false; }

Status OpenPrivateNamespace(const char* boundaryName, const char* namespaceName,
                            PrivateNamespace* out) {
    if (win32::NamespaceFallback()) {
        // No namespace; 1 marks the record as set up, as on Linux.
        *out = {0, 1};
        return Status::Ok;
    }
    return win32::OpenPrivateNamespaceWith(win32::SystemNamespaceCalls(), boundaryName,
                                           namespaceName, out);
}

void ClosePrivateNamespace(const PrivateNamespace& ns) {
    if (win32::NamespaceFallback()) return;
    win32::ClosePrivateNamespaceWith(win32::SystemNamespaceCalls(), ns);
}

std::string NamespaceObjectName(const std::string& namespaceName, const std::string& object) {
    if (win32::NamespaceFallback()) return "Local\\" + namespaceName + "_" + object;
    return namespaceName + "\\" + object;
}

Status NamedMutexObject::Open(const std::string& name) {
    Close();
    SecurityPtr sd(win32::NamespaceSecurity());
    if (!sd) return LastError();
    SECURITY_ATTRIBUTES sa{sizeof sa, sd.get(), FALSE};
    SetLastError(0);
    handle_ = CreateMutexW(&sa, FALSE, Wide(name).c_str());
    return handle_ ? Status::Ok : LastError();
}

Status NamedMutexObject::Lock(uint32_t timeoutMs) {
    return WaitResult(WaitForSingleObject(handle_, timeoutMs));
}

void NamedMutexObject::Unlock() { ReleaseMutex(handle_); }

void NamedMutexObject::Close() {
    if (handle_) CloseHandle(handle_);
    handle_ = nullptr;
}

}  // namespace corvane::platform
