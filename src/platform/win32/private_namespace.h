// The private namespace of the shared record through a table of the system's
// namespace functions, so that tests can follow the calls and their order.
#pragma once

#include <windows.h>

#include "platform/session_objects.h"

namespace corvane::platform::win32 {

struct NamespaceCalls {
    HANDLE(WINAPI* createBoundaryDescriptor)(LPCWSTR name, ULONG flags);
    BOOL(WINAPI* addSidToBoundaryDescriptor)(HANDLE* boundary, PSID sid);
    HANDLE(WINAPI* openPrivateNamespace)(LPVOID boundary, LPCWSTR alias);
    HANDLE(WINAPI* createPrivateNamespace)
    (LPSECURITY_ATTRIBUTES attributes, LPVOID boundary, LPCWSTR alias);
    BOOLEAN(WINAPI* closePrivateNamespace)(HANDLE ns, ULONG flags);
    VOID(WINAPI* deleteBoundaryDescriptor)(HANDLE boundary);
};

// kernel32's, looked up at run time; a member is null where it lacks one.
const NamespaceCalls& SystemNamespaceCalls();

// OpenPrivateNamespace and ClosePrivateNamespace through the given calls: the
// boundary descriptor with its SIDs, then the namespace opened, or created
// with the namespace security descriptor. A call that fails without a reason
// fails with ERROR_GEN_FAILURE; what was made is released on failure.
Status OpenPrivateNamespaceWith(const NamespaceCalls& calls, const char* boundaryName,
                                const char* namespaceName, PrivateNamespace* out);
void ClosePrivateNamespaceWith(const NamespaceCalls& calls, const PrivateNamespace& ns);

// The security descriptor of the namespace and of the library's named
// mutexes (GENERIC_ALL for Everyone and, where the system has that SID, all
// application packages; low integrity, no write up), and that of the shared
// record's mapping (the low label alone, the creator's default DACL). Null
// when it cannot be made; free with LocalFree.
PSECURITY_DESCRIPTOR NamespaceSecurity();
PSECURITY_DESCRIPTOR LowLabelSecurity();

// Wine has no private namespaces (its CreateBoundaryDescriptorW fails without
// a reason, CreatePrivateNamespaceW aborts the process). There, and nowhere
// else, the shared record opens no namespace and the library's named mutexes
// are session objects named "Local\<namespace name>_<object>".
bool NamespaceFallback();

}  // namespace corvane::platform::win32
