// The runtime's shared record in the system's objects: the named mutex and
// mapping of the session, the private namespace (through the table of the
// system's calls) and the library's named mutexes.
#include <gtest/gtest.h>

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <string>
#include <thread>
#include <vector>

#include "platform/win32/private_namespace.h"
#include "platform/win32/system.h"
#include "runtime/runtime.h"
#include "runtime/shared_state.h"

namespace corvane::runtime {
namespace {

using platform::win32::NamespaceCalls;

// Opening by name succeeds only while somebody holds the object open. The probe closes its own
// handle at once, because a leaked one would keep the name alive and spoil the later checks that
// it is gone.
bool MappingExists(const std::string& name) {
    HANDLE h = OpenFileMappingW(FILE_MAP_READ, FALSE, platform::win32::Wide(name).c_str());
    if (h) CloseHandle(h);
    return h != nullptr;
}

// SYNCHRONIZE is enough to open the mutex. The probe never waits on it, so ownership doesn't
// change.
bool MutexExists(const std::string& name) {
    HANDLE h = OpenMutexW(SYNCHRONIZE, FALSE, platform::win32::Wide(name).c_str());
    if (h) CloseHandle(h);
    return h != nullptr;
}

// Made at the first start and kept until unload; the record in them lives
// from the first start to the last stop.
TEST(SharedRecord, SystemObjectsLiveFromTheFirstStartUntilUnload) {
    const uint32_t pid = GetCurrentProcessId();
    // The objects outlive RuntimeStop, so this holds only if nothing earlier in this process
    // started the runtime without a SharedStateRelease after its last stop.
    EXPECT_FALSE(MappingExists(SharedMapName(pid)));
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    // The second start only nests. The runtime's count goes to 2, so two stops succeed below and
    // the third fails.
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    EXPECT_TRUE(MappingExists(SharedMapName(pid)));
    EXPECT_TRUE(MutexExists(SharedMutexName(pid)));

    // The record as another handle on the mapping sees it.
    HANDLE h =
        OpenFileMappingW(FILE_MAP_READ, FALSE, platform::win32::Wide(SharedMapName(pid)).c_str());
    ASSERT_NE(h, nullptr);
    const auto* record = static_cast<const SharedRecord*>(MapViewOfFile(h, FILE_MAP_READ, 0, 0, 0));
    ASSERT_NE(record, nullptr);
    EXPECT_EQ(record->useCount, 1);  // the runtime's count, not the record's
    EXPECT_STREQ(record->boundaryName, "BOUNDARY_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280");
    EXPECT_STREQ(record->namespaceName, "NAMESPACE_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280");
    EXPECT_NE(record->privateNamespace, 0u);
    // The fallback has no boundary descriptor to record, yet privateNamespace must be nonzero in
    // both modes.
    if (platform::win32::NamespaceFallback()) {
        EXPECT_EQ(record->boundaryDescriptor, 0u);
    }
    MEMORY_BASIC_INFORMATION info;
    ASSERT_NE(VirtualQuery(record, &info, sizeof info), 0u);
    // RegionSize is counted in whole pages, so it can exceed the record's size and an exact
    // comparison would be wrong.
    EXPECT_GE(info.RegionSize, kSharedRecordSize);

    ASSERT_EQ(RuntimeStop(), Status::Ok);
    ASSERT_EQ(RuntimeStop(), Status::Ok);
    EXPECT_EQ(RuntimeStop(), Status::Failed);
    // The objects stay for the next start; the record in them is wiped.
    EXPECT_TRUE(MappingExists(SharedMapName(pid)));
    EXPECT_TRUE(MutexExists(SharedMutexName(pid)));
    // The view mapped before the stops is still open, so it shows what the last stop left in the
    // shared memory.
    const auto* bytes = reinterpret_cast<const uint8_t*>(record);
    // Counts the zero bytes. The total equals the record's size only if no byte, padding included,
    // survived the wipe.
    EXPECT_EQ(std::count(bytes, bytes + kSharedRecordSize, 0),
              static_cast<long>(kSharedRecordSize));
    SharedRecord copy;
    EXPECT_FALSE(SharedStateSnapshot(&copy));
    // Both the view and the handle go before the release is tested, since a handle still open here
    // would keep the mapping's name alive and fail the check after SharedStateRelease.
    UnmapViewOfFile(record);
    CloseHandle(h);

    // Released at unload, but never under a record still open.
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    // With one start outstanding this call must change nothing: the snapshot still succeeds and
    // the mapping is still there. The same call after the stop removes both objects.
    SharedStateRelease();
    EXPECT_TRUE(SharedStateSnapshot(&copy));
    EXPECT_TRUE(MappingExists(SharedMapName(pid)));
    ASSERT_EQ(RuntimeStop(), Status::Ok);
    SharedStateRelease();
    EXPECT_FALSE(MappingExists(SharedMapName(pid)));
    EXPECT_FALSE(MutexExists(SharedMutexName(pid)));
    // A start after the release makes them again.
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    EXPECT_TRUE(MappingExists(SharedMapName(pid)));
    ASSERT_TRUE(SharedStateSnapshot(&copy));
    // The new record begins at 1 again and carries nothing over from before the release.
    EXPECT_EQ(copy.useCount, 1);
    ASSERT_EQ(RuntimeStop(), Status::Ok);
    // Leaves the process without the objects, as the first expectation of this test needs when the
    // tests are repeated in one process.
    SharedStateRelease();
}

// Wine has no private namespaces; real Windows never takes the fallback.
TEST(SharedRecord, NamespaceFallbackOnlyUnderWine) {
    // Comparing the two answers checks both directions: the fallback is taken under Wine and is
    // not taken anywhere else.
    EXPECT_EQ(platform::win32::NamespaceFallback(), platform::win32::RunningUnderWine());
    const std::string name = platform::NamespaceObjectName("NAMESPACE_X", "MutexM");
    EXPECT_EQ(name, platform::win32::NamespaceFallback() ? "Local\\NAMESPACE_X_MutexM"
                                                         : "NAMESPACE_X\\MutexM");
}

TEST(NamedMutex, OneMutexUnderItsNameAndTakenOverFromADeadHolder) {
    NamedMutex m;
    const std::string name = "Test" + std::to_string(GetCurrentProcessId());
    // Must come before RuntimeStart, because the start is what opens the namespace the mutex is
    // named in.
    EXPECT_EQ(CreateNamedMutex(name.c_str(), &m), FromCode(6));  // no namespace yet
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    ASSERT_EQ(CreateNamedMutex(name.c_str(), &m), Status::Ok);
    // CreateNamedMutex puts "Mutex" before the caller's name, so "Test1234" becomes
    // "MutexTest1234" inside the namespace. The process id in the name keeps test processes
    // running side by side apart.
    const std::string system = platform::NamespaceObjectName(
        "NAMESPACE_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280", "Mutex" + name);
    EXPECT_TRUE(MutexExists(system));
    NamedMutex other;
    // Creating the same name again must open the existing mutex and not fail. The two objects then
    // exclude each other, which the lock checks below rely on.
    ASSERT_EQ(CreateNamedMutex(name.c_str(), &other), Status::Ok);

    // A thread that ends holding it leaves it abandoned: the next waiter has it.
    std::thread([&other] { ASSERT_EQ(other.Lock(1000), Status::Ok); }).join();
    // The wait ends as abandoned rather than as a normal acquisition, and Lock must report that as
    // Ok too. The handle in the other object kept the mutex alive after its holder ended.
    ASSERT_EQ(m.Lock(1000), Status::Ok);
    Status fromAnotherThread = Status::Ok;
    // The attempt needs a second thread because a Windows mutex can be taken again by the thread
    // that owns it. From this thread the lock would succeed at once instead of timing out.
    std::thread([&other, &fromAnotherThread] { fromAnotherThread = other.Lock(50); }).join();
    EXPECT_EQ(fromAnotherThread, FromCode(WAIT_TIMEOUT));
    // Only the owning thread can release a mutex, so this runs on the test's thread, which took
    // it.
    m.Unlock();
    m.Close();
    other.Close();
    // The name disappears with the last handle, so both objects must be closed before this check.
    EXPECT_FALSE(MutexExists(system));
    ASSERT_EQ(RuntimeStop(), Status::Ok);
}

// The descriptors the objects are made with: GENERIC_ALL for Everyone (and
// all application packages) and the low label; the mapping's the label alone.
TEST(Security, NamespaceAndMappingDescriptors) {
    // Renders the chosen parts of a descriptor as SDDL text. A failed conversion gives an empty
    // string, which matches none of the expected texts, so the test fails instead of crashing.
    auto describe = [](PSECURITY_DESCRIPTOR sd, SECURITY_INFORMATION what) {
        LPWSTR text = nullptr;
        std::string out;
        if (ConvertSecurityDescriptorToStringSecurityDescriptorW(sd, SDDL_REVISION_1, what, &text,
                                                                 nullptr)) {
            out = platform::win32::Narrow(text);
            LocalFree(text);
        }
        return out;
    };
    // Reads the mandatory label, which is stored in the SACL, from its first entry and returns its
    // SID and mask. It gives an empty string when there is no SACL, no entry or an entry of
    // another type.
    auto label = [](PSECURITY_DESCRIPTOR sd) {
        BOOL present = FALSE, defaulted = FALSE;
        PACL sacl = nullptr;
        void* ace = nullptr;
        if (!GetSecurityDescriptorSacl(sd, &present, &sacl, &defaulted) || !present || !sacl ||
            !GetAce(sacl, 0, &ace))
            return std::string();
        const auto* m = static_cast<const SYSTEM_MANDATORY_LABEL_ACE*>(ace);
        LPWSTR sid = nullptr;
        std::string out;
        // SidStart is the first DWORD of a SID stored inside the entry, so its address serves as
        // the SID pointer. The type is tested first because other entries may be laid out
        // differently.
        if (m->Header.AceType == SYSTEM_MANDATORY_LABEL_ACE_TYPE &&
            ConvertSidToStringSidW(const_cast<DWORD*>(&m->SidStart), &sid)) {
            out = platform::win32::Narrow(sid) + " mask " + std::to_string(m->Mask);
            LocalFree(sid);
        }
        return out;
    };
    PSECURITY_DESCRIPTOR ns = platform::win32::NamespaceSecurity();
    ASSERT_NE(ns, nullptr);
    EXPECT_EQ(describe(ns, DACL_SECURITY_INFORMATION), "D:(A;;GA;;;WD)(A;;GA;;;AC)");
    EXPECT_EQ(label(ns), "S-1-16-4096 mask 1");  // low, no write up
    PSECURITY_DESCRIPTOR low = platform::win32::LowLabelSecurity();
    ASSERT_NE(low, nullptr);
    // Starts as TRUE so that the expectation below can pass only if the call really wrote FALSE.
    BOOL present = TRUE, defaulted = FALSE;
    PACL dacl = nullptr;
    ASSERT_TRUE(GetSecurityDescriptorDacl(low, &present, &dacl, &defaulted));
    EXPECT_FALSE(present);  // the creator's default DACL applies
    EXPECT_EQ(label(low), "S-1-16-4096 mask 1");
    // The caller owns both descriptors and frees them with LocalFree.
    LocalFree(ns);
    LocalFree(low);
}

// A stand-in for the system's namespace calls that records them.
struct Recorder {
    std::vector<std::string> calls;
    // The defaults play a first start: the boundary is made, opening finds nothing, creation
    // succeeds. Each handle has its own value, so a result shows which call it came from.
    HANDLE boundaryResult = reinterpret_cast<HANDLE>(0x100);
    DWORD boundaryError = 0;
    BOOL addResult = TRUE;
    HANDLE openResult = nullptr;
    HANDLE createResult = reinterpret_cast<HANDLE>(0x300);
    DWORD createError = 0;
    std::string createdWithDacl;
};
Recorder* g_rec = nullptr;

HANDLE WINAPI RecCreateBoundary(LPCWSTR name, ULONG flags) {
    g_rec->calls.push_back("CreateBoundaryDescriptor " + platform::win32::Narrow(name) + " " +
                           std::to_string(flags));
    // Set after the recording, since building the strings could disturb the last error that the
    // caller reads.
    SetLastError(g_rec->boundaryError);
    return g_rec->boundaryResult;
}

BOOL WINAPI RecAddSid(HANDLE* b, PSID sid) {
    LPWSTR text = nullptr;
    ConvertSidToStringSidW(sid, &text);
    // The suffix appears only when the SID goes to a boundary other than the one handed out, which
    // makes the comparison with the expected calls fail.
    g_rec->calls.push_back("AddSID " + platform::win32::Narrow(text) +
                           (*b == g_rec->boundaryResult ? "" : " to another"));
    LocalFree(text);
    return g_rec->addResult;
}

HANDLE WINAPI RecOpen(LPVOID b, LPCWSTR alias) {
    g_rec->calls.push_back("OpenPrivateNamespace " + platform::win32::Narrow(alias) +
                           (b == g_rec->boundaryResult ? "" : " elsewhere"));
    SetLastError(ERROR_PATH_NOT_FOUND);
    return g_rec->openResult;
}

HANDLE WINAPI RecCreate(LPSECURITY_ATTRIBUTES sa, LPVOID b, LPCWSTR alias) {
    g_rec->calls.push_back("CreatePrivateNamespace " + platform::win32::Narrow(alias) +
                           (b == g_rec->boundaryResult ? "" : " elsewhere"));
    LPWSTR text = nullptr;
    // The DACL is turned into text during the call, because the caller may free the descriptor as
    // soon as the call returns.
    if (sa &&
        ConvertSecurityDescriptorToStringSecurityDescriptorW(
            sa->lpSecurityDescriptor, SDDL_REVISION_1, DACL_SECURITY_INFORMATION, &text, nullptr)) {
        g_rec->createdWithDacl = platform::win32::Narrow(text);
        LocalFree(text);
    }
    // Replaces the ERROR_PATH_NOT_FOUND left by RecOpen. With createError 0 a refusal therefore
    // has no reason, and the stale code from the failed open must not be reported.
    SetLastError(g_rec->createError);
    return g_rec->createResult;
}

BOOLEAN WINAPI RecClose(HANDLE ns, ULONG flags) {
    g_rec->calls.push_back("ClosePrivateNamespace " +
                           std::to_string(reinterpret_cast<uintptr_t>(ns)) + " " +
                           std::to_string(flags));
    return TRUE;
}

VOID WINAPI RecDelete(HANDLE b) {
    g_rec->calls.push_back("DeleteBoundaryDescriptor " +
                           std::to_string(reinterpret_cast<uintptr_t>(b)));
}

NamespaceCalls RecordingCalls() {
    // Positional initialisation: the order has to follow the members of NamespaceCalls.
    return NamespaceCalls{RecCreateBoundary, RecAddSid, RecOpen, RecCreate, RecClose, RecDelete};
}

class NamespaceCallOrder : public ::testing::Test {
protected:
    void SetUp() override { g_rec = &rec_; }
    void TearDown() override { g_rec = nullptr; }
    Status Open(platform::PrivateNamespace* ns) {
        return platform::win32::OpenPrivateNamespaceWith(RecordingCalls(), kBoundaryName,
                                                         kNamespaceName, ns);
    }
    Recorder rec_;
};

const std::string kMade =
    "CreateBoundaryDescriptor BOUNDARY_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280 0";
const std::string kAlias = "NAMESPACE_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280";

TEST_F(NamespaceCallOrder, CreatedWhenItCannotBeOpenedAndClosedAgain) {
    platform::PrivateNamespace ns;
    ASSERT_EQ(Open(&ns), Status::Ok);
    EXPECT_EQ(ns.boundary, 0x100u);
    EXPECT_EQ(ns.handle, 0x300u);
    // Both SIDs come before the open, because they are part of what identifies the boundary.
    // Creation follows only because openResult is null.
    const std::vector<std::string> expected = {kMade, "AddSID S-1-1-0", "AddSID S-1-15-2-1",
                                               "OpenPrivateNamespace " + kAlias,
                                               "CreatePrivateNamespace " + kAlias};
    EXPECT_EQ(rec_.calls, expected);
    EXPECT_EQ(rec_.createdWithDacl, "D:(A;;GA;;;WD)(A;;GA;;;AC)");

    rec_.calls.clear();
    platform::win32::ClosePrivateNamespaceWith(RecordingCalls(), ns);
    // Handles are recorded in decimal: 0x300 is 768 and 0x100 is 256. The namespace is closed
    // before its boundary is deleted, and flags 0 doesn't ask for the namespace to be destroyed.
    EXPECT_EQ(rec_.calls, (std::vector<std::string>{"ClosePrivateNamespace 768 0",
                                                    "DeleteBoundaryDescriptor 256"}));
}

TEST_F(NamespaceCallOrder, AnOpenNamespaceIsUsedAsItIs) {
    rec_.openResult = reinterpret_cast<HANDLE>(0x200);
    platform::PrivateNamespace ns;
    ASSERT_EQ(Open(&ns), Status::Ok);
    EXPECT_EQ(ns.handle, 0x200u);
    // The open being the last call shows that nothing was created and that the boundary was kept
    // for the later close.
    EXPECT_EQ(rec_.calls.back(), "OpenPrivateNamespace " + kAlias);
}

// Every failure is one, with the system's reason or a code of its own when
// the system gives none; what was made is released.
TEST_F(NamespaceCallOrder, FailuresFailAndReleaseWhatWasMade) {
    struct Row {
        const char* name;
        HANDLE boundary;
        DWORD boundaryError;
        BOOL add;
        HANDLE create;
        DWORD createError;
        uint32_t status;
        // Only the end of the recorded calls. In the refused SID row, the deletion right after the
        // first AddSID shows that the second SID is not tried.
        std::vector<std::string> tail;
    };
    const HANDLE b = reinterpret_cast<HANDLE>(0x100);
    const std::vector<Row> rows = {
        {"boundary refused without a reason (Wine)",
         nullptr,
         0,
         TRUE,
         nullptr,
         0,
         ERROR_GEN_FAILURE,
         {kMade}},
        {"boundary refused",
         nullptr,
         ERROR_NOT_ENOUGH_MEMORY,
         TRUE,
         nullptr,
         0,
         ERROR_NOT_ENOUGH_MEMORY,
         {kMade}},
        {"SID refused",
         b,
         0,
         FALSE,
         nullptr,
         0,
         ERROR_GEN_FAILURE,
         {"AddSID S-1-1-0", "DeleteBoundaryDescriptor 256"}},
        {"namespace refused",
         b,
         0,
         TRUE,
         nullptr,
         ERROR_ACCESS_DENIED,
         ERROR_ACCESS_DENIED,
         {"CreatePrivateNamespace " + kAlias, "DeleteBoundaryDescriptor 256"}},
        {"namespace refused without a reason",
         b,
         0,
         TRUE,
         nullptr,
         0,
         ERROR_GEN_FAILURE,
         {"CreatePrivateNamespace " + kAlias, "DeleteBoundaryDescriptor 256"}},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        // Assigning in place keeps g_rec valid while clearing the calls and results of the
        // previous row.
        rec_ = Recorder{};
        rec_.boundaryResult = r.boundary;
        rec_.boundaryError = r.boundaryError;
        rec_.addResult = r.add;
        rec_.createResult = r.create;
        rec_.createError = r.createError;
        platform::PrivateNamespace ns;
        EXPECT_EQ(Code(Open(&ns)), r.status);
        EXPECT_EQ(ns.handle, 0u);
        // Guards the subtraction below, which would step before the first element if fewer calls
        // were recorded than expected.
        ASSERT_GE(rec_.calls.size(), r.tail.size());
        EXPECT_EQ(std::vector<std::string>(rec_.calls.end() - r.tail.size(), rec_.calls.end()),
                  r.tail);
    }
}

TEST_F(NamespaceCallOrder, MissingSystemCallsFailBeforeAnyCall) {
    NamespaceCalls calls = RecordingCalls();
    // Creation is the last call an opening can need, so an empty record shows that the table is
    // checked before the first call.
    calls.createPrivateNamespace = nullptr;
    platform::PrivateNamespace ns;
    EXPECT_EQ(platform::win32::OpenPrivateNamespaceWith(calls, kBoundaryName, kNamespaceName, &ns),
              FromCode(ERROR_PROC_NOT_FOUND));
    EXPECT_TRUE(rec_.calls.empty());
}

}  // namespace
}  // namespace corvane::runtime
