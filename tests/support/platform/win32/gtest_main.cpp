// GoogleTest's main for the Windows test programs. On Windows a thread-local
// of GoogleTest (SCOPED_TRACE uses one) starts a watcher thread that waits
// for the thread using it to end; under Wine a process exit racing such a
// thread dies about once in a few hundred runs. So once the results are out,
// the threads GoogleTest left are stopped (the tests' own have been joined)
// and the process then ends as any process does.
#include <windows.h>
#include <tlhelp32.h>

#include <cstdio>

#include <gtest/gtest.h>

namespace {

void StopOtherThreads() {
    HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry)) {
        if (entry.th32OwnerProcessID != GetCurrentProcessId() ||
            entry.th32ThreadID == GetCurrentThreadId())
            continue;
        if (HANDLE thread = OpenThread(THREAD_TERMINATE | SYNCHRONIZE, FALSE, entry.th32ThreadID)) {
            if (TerminateThread(thread, 0)) WaitForSingleObject(thread, 1000);
            CloseHandle(thread);
        }
    }
    CloseHandle(snapshot);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    const int result = RUN_ALL_TESTS();
    std::fflush(nullptr);
    StopOtherThreads();
    return result;
}
