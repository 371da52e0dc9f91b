// Reads the installed generator method, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "runtime/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/ptrace.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <set>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include "crypto/curve_groups.h"
#include "crypto/curves.h"
#include "crypto/ec.h"
#include "platform/shared_object.h"
#include "runtime/shared_state.h"

namespace corvane::runtime {
namespace {

const char* kShm = "/dev/shm/";

uint32_t Self() { return uint32_t(getpid()); }
// The POSIX names made of the objects' Windows names, and where glibc keeps
// objects of those names.
std::string GuardName(uint32_t pid = Self()) {
    return platform::PosixObjectName(SharedMutexName(pid));
}
std::string MapName(uint32_t pid = Self()) { return platform::PosixObjectName(SharedMapName(pid)); }
std::string GuardPath(uint32_t pid = Self()) {
    return std::string(kShm) + "sem." + GuardName(pid).substr(1);
}
std::string MapPath(uint32_t pid = Self()) { return std::string(kShm) + MapName(pid).substr(1); }

bool Exists(const std::string& path, mode_t* mode = nullptr) {
    struct stat st;
    if (stat(path.c_str(), &st) != 0) return false;
    if (mode) *mode = st.st_mode & 0777;
    return true;
}

int OpenDescriptors() {
    int n = 0;
    DIR* d = opendir("/proc/self/fd");
    if (!d) return -1;
    while (readdir(d)) ++n;
    closedir(d);
    return n;
}

TEST(Runtime, Names) {
    EXPECT_EQ(SharedMutexName(77),
              "Local\\ZidazurV2_Mutex_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280_77");
    EXPECT_EQ(SharedMapName(8), "Local\\ZidazurV2_MapFile_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280_8");
    EXPECT_EQ(platform::PosixObjectName("Local\\A/B\\C"), "/Local_A_B_C");
}

TEST(SharedObject, CreateIsExclusiveAndRemovedAtClose) {
    const std::string name = "/corvane_test_object_" + std::to_string(getpid());
    platform::RemoveNamedObjects(name);
    {
        platform::SharedMemory a, b;
        ASSERT_EQ(a.Create(name, 64), Status::Ok);
        EXPECT_EQ(b.Create(name, 64), FromCode(183));  // already exists
        static_cast<uint8_t*>(a.data())[0] = 7;
        a.Close(true);
        EXPECT_FALSE(Exists(std::string(kShm) + name.substr(1)));
        platform::NamedSemaphore s, t;
        ASSERT_EQ(s.Create(name), Status::Ok);
        EXPECT_EQ(t.Create(name), FromCode(183));
        ASSERT_EQ(t.OpenOrCreate(name), Status::Ok);
        ASSERT_EQ(s.Wait(100), Status::Ok);
        EXPECT_EQ(t.Wait(20), FromCode(258));
        s.Post();
        EXPECT_EQ(t.Wait(100), Status::Ok);
        t.Close();
        s.Close(true);
    }
    EXPECT_FALSE(Exists(std::string(kShm) + "sem." + name.substr(1)));
    EXPECT_EQ(platform::WindowsError(ENOENT), FromCode(2));
    EXPECT_EQ(platform::WindowsError(EACCES), FromCode(5));
}

TEST(Runtime, CountsStartsAndStops) {
    ASSERT_EQ(RuntimeStartCount(), 0);
    EXPECT_EQ(crypto::CurveGroupTable(0x103), nullptr);
    EXPECT_EQ(RuntimeStop(), Status::Failed);
    EXPECT_EQ(RuntimeStartCount(), 0);
    for (int i = 1; i <= 3; ++i) {
        ASSERT_EQ(RuntimeStart(), Status::Ok);
        EXPECT_EQ(RuntimeStartCount(), i);
    }
    const EC_GROUP* p256 = crypto::CurveGroupTable(0x103);
    ASSERT_NE(p256, nullptr);
    EXPECT_EQ(EC_GROUP_get_curve_name(p256), NID_X9_62_prime256v1);
    for (const crypto::CurveInfo& c : crypto::kCurves) {
        const EC_GROUP* g = crypto::CurveGroupTable(c.keyType);
        ASSERT_NE(g, nullptr) << c.keyType;
        EXPECT_EQ(EC_GROUP_get_curve_name(g), c.nid);
    }
    EXPECT_EQ(crypto::CurveGroupTable(0x106), nullptr);
    EXPECT_EQ(crypto::CurveGroupTable(1), nullptr);
    SharedRecord rec;
    ASSERT_TRUE(SharedStateSnapshot(&rec));
    EXPECT_EQ(rec.useCount, 1);
    EXPECT_STREQ(rec.namespaceName, "NAMESPACE_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280");
    EXPECT_STREQ(rec.boundaryName, "BOUNDARY_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280");
    for (int i = 2; i >= 0; --i) {
        ASSERT_EQ(RuntimeStop(), Status::Ok);
        EXPECT_EQ(RuntimeStartCount(), i);
        EXPECT_EQ(crypto::CurveGroupTable(0x103) != nullptr, i > 0);
    }
    EXPECT_FALSE(SharedStateSnapshot(&rec));
    EXPECT_EQ(RuntimeStop(), Status::Failed);
}

// Lines of /proc/self/maps, or links of /proc/self/fd, that name the record.
size_t RecordMappings() {
    std::ifstream maps("/proc/self/maps");
    const std::string label = "/memfd:" + SharedMapName(uint32_t(getpid())) + " (deleted)";
    size_t n = 0;
    for (std::string line; std::getline(maps, line);)
        if (line.size() >= label.size() &&
            line.compare(line.size() - label.size(), label.size(), label) == 0)
            ++n;
    return n;
}
size_t RecordDescriptors() {
    size_t n = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code ec;
        if (std::filesystem::read_symlink(e.path(), ec).string().find("ZidazurV2") !=
            std::string::npos)
            ++n;
    }
    return n;
}
// Entries of /dev/shm named for this process. A killed process of an
// older build may have left some under the same ID: only a change counts.
std::set<std::string> SharedMemoryEntries() {
    const std::string pid = "_" + std::to_string(getpid());
    std::set<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(kShm)) {
        std::string name = e.path().filename().string();
        size_t at = name.rfind(pid);
        if (at != std::string::npos && at + pid.size() == name.size()) names.insert(name);
    }
    return names;
}

// The record is memory of the process alone: one mapping while started,
// nothing in /dev/shm for another user to see or a killed process to leave,
// no descriptor kept open. The memory outlives the record, for the next
// start, until it is released as at unload.
TEST(Runtime, RecordIsThePrivateMemoryOfTheProcess) {
    const std::set<std::string> before = SharedMemoryEntries();
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    EXPECT_EQ(RecordMappings(), 1u);
    EXPECT_EQ(RecordDescriptors(), 0u);
    EXPECT_EQ(SharedMemoryEntries(), before);
    SharedStateRelease();  // a record is open: nothing happens
    SharedRecord rec;
    EXPECT_TRUE(SharedStateSnapshot(&rec));
    EXPECT_EQ(RecordMappings(), 1u);
    ASSERT_EQ(RuntimeStop(), Status::Ok);
    EXPECT_FALSE(SharedStateSnapshot(&rec));
    EXPECT_EQ(RecordMappings(), 1u);
    for (int i = 0; i < 3; ++i) {
        ASSERT_EQ(RuntimeStart(), Status::Ok);
        ASSERT_EQ(RuntimeStop(), Status::Ok);
    }
    EXPECT_EQ(RecordMappings(), 1u);  // the same memory, not one more each start
    SharedStateRelease();
    EXPECT_EQ(RecordMappings(), 0u);
    EXPECT_FALSE(SharedStateSnapshot(&rec));
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    ASSERT_TRUE(SharedStateSnapshot(&rec));
    EXPECT_EQ(rec.useCount, 1);
    EXPECT_EQ(RecordMappings(), 1u);
    ASSERT_EQ(RuntimeStop(), Status::Ok);
}

// Objects under the names that carry a process's ID: left by a killed
// process with the same ID, or made by another user to block that one.
struct PlantedObjects {
    // Made by the caller's user, with the guard taken and a record set up.
    static bool Plant(uint32_t pid) {
        sem_t* sem = sem_open(GuardName(pid).c_str(), O_CREAT | O_EXCL, 0644, 0u);
        if (sem == SEM_FAILED) return false;
        sem_close(sem);
        int fd = shm_open(MapName(pid).c_str(), O_RDWR | O_CREAT | O_EXCL, 0644);
        if (fd < 0) return false;
        const bool ok = ftruncate(fd, kSharedRecordSize) == 0 &&
                        pwrite(fd, &kJunk, sizeof kJunk, 0) == ssize_t(sizeof kJunk);
        close(fd);
        return ok;
    }
    // Both still there, owned by uid, the record as planted.
    static bool Intact(uint32_t pid, uid_t uid) {
        struct stat gs, ms;
        if (stat(GuardPath(pid).c_str(), &gs) != 0 || stat(MapPath(pid).c_str(), &ms) != 0)
            return false;
        if (gs.st_uid != uid || ms.st_uid != uid) return false;
        SharedRecord rec;
        int fd = open(MapPath(pid).c_str(), O_RDONLY);
        if (fd < 0) return false;
        const bool read = pread(fd, &rec, sizeof rec, 0) == ssize_t(sizeof rec);
        close(fd);
        return read && std::memcmp(&rec, &kJunk, sizeof rec) == 0;
    }
    static void Remove(uint32_t pid) {
        platform::RemoveNamedObjects(GuardName(pid));
        platform::RemoveNamedObjects(MapName(pid));
    }
    static constexpr SharedRecord kJunk = [] {
        SharedRecord r{};
        r.module = r.boundaryDescriptor = 0x4141414141414141;
        r.privateNamespace = 99;
        for (char& c : r.boundaryName) c = 'A';
        for (char& c : r.namespaceName) c = 'A';
        r.useCount = 7;
        return r;
    }();
};

// Started, the record freshly set up; stopped, nothing left of it.
::testing::AssertionResult StartsAndStopsCleanly() {
    auto begin = std::chrono::steady_clock::now();
    Status s = RuntimeStart();
    if (!Ok(s)) return ::testing::AssertionFailure() << "start: " << Code(s);
    if (std::chrono::steady_clock::now() - begin > std::chrono::seconds(5))
        return ::testing::AssertionFailure() << "start waited";
    SharedRecord rec;
    if (!SharedStateSnapshot(&rec) || rec.useCount != 1 ||
        std::strcmp(rec.namespaceName, kNamespaceName) != 0)
        return ::testing::AssertionFailure() << "record not set up";
    NamedMutex m;
    s = CreateNamedMutex(("Planted" + std::to_string(getpid())).c_str(), &m);
    if (!Ok(s)) return ::testing::AssertionFailure() << "named mutex: " << Code(s);
    m.Close();
    s = RuntimeStop();
    if (!Ok(s)) return ::testing::AssertionFailure() << "stop: " << Code(s);
    if (SharedStateSnapshot(&rec)) return ::testing::AssertionFailure() << "record left open";
    if (RecordMappings() > 1) return ::testing::AssertionFailure() << "more than one record";
    return ::testing::AssertionSuccess();
}

// A killed process with this PID left its guard taken and its record set up.
TEST(Runtime, StaleObjectsDoNotConfuseANewStart) {
    const uint32_t pid = uint32_t(getpid());
    PlantedObjects::Remove(pid);
    ASSERT_TRUE(PlantedObjects::Plant(pid));
    EXPECT_TRUE(StartsAndStopsCleanly());
    EXPECT_TRUE(PlantedObjects::Intact(pid, getuid()));  // not ours: not touched
    PlantedObjects::Remove(pid);
}

// Another user made the objects under the names of this process before it
// started: nothing fails, and their objects stay as they made them.
TEST(Runtime, ObjectsPlantedByAnotherUserChangeNothing) {
    if (geteuid() != 0) GTEST_SKIP() << "needs root to act as two other users";
    const uid_t victimUid = 65533, plantUid = 65534;
    int go[2], result[2];
    ASSERT_EQ(pipe(go), 0);
    ASSERT_EQ(pipe(result), 0);
    pid_t victim = fork();
    ASSERT_GE(victim, 0);
    if (victim == 0) {
        close(go[1]);
        close(result[0]);
        if (setgid(victimUid) != 0 || setuid(victimUid) != 0) _exit(2);
        (void)prctl(PR_SET_DUMPABLE, 1);  // its own /proc entries stay readable
        char c;
        if (read(go[0], &c, 1) != 1) _exit(3);
        const ::testing::AssertionResult r = StartsAndStopsCleanly();
        const std::string said = r ? "ok" : r.message();
        if (write(result[1], said.data(), said.size()) != ssize_t(said.size())) _exit(4);
        _exit(0);
    }
    close(go[0]);
    close(result[1]);
    pid_t planter = fork();
    ASSERT_GE(planter, 0);
    if (planter == 0) {
        if (setgid(plantUid) != 0 || setuid(plantUid) != 0) _exit(2);
        _exit(PlantedObjects::Plant(uint32_t(victim)) ? 0 : 1);
    }
    int status = 0;
    ASSERT_EQ(waitpid(planter, &status, 0), planter);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "planting failed";
    ASSERT_EQ(write(go[1], "g", 1), 1);
    char said[256];
    const ssize_t n = read(result[0], said, sizeof said);
    EXPECT_EQ(std::string(said, size_t(n > 0 ? n : 0)), "ok");
    ASSERT_EQ(waitpid(victim, &status, 0), victim);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_TRUE(PlantedObjects::Intact(uint32_t(victim), plantUid));
    PlantedObjects::Remove(uint32_t(victim));
    close(go[1]);
    close(result[0]);
}

// No descriptor to be had: the record's memory cannot be made, and the
// start leaves nothing (the curve table opened before it is closed again).
TEST(Runtime, FailedStartLeavesNothing) {
    ASSERT_EQ(RuntimeStart(), Status::Ok);  // OpenSSL set up, its files read
    ASSERT_EQ(RuntimeStop(), Status::Ok);
    SharedStateRelease();  // as at unload: the next start makes the memory again
    struct rlimit saved;
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &saved), 0);
    const int lowestFree = dup(0);
    ASSERT_GE(lowestFree, 0);
    close(lowestFree);
    struct rlimit tight = saved;
    tight.rlim_cur = rlim_t(lowestFree);
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &tight), 0);
    const Status s = RuntimeStart();
    ASSERT_EQ(setrlimit(RLIMIT_NOFILE, &saved), 0);
    EXPECT_EQ(s, FromCode(4));  // too many open files
    EXPECT_EQ(RuntimeStartCount(), 0);
    EXPECT_EQ(crypto::CurveGroupTable(0x002), nullptr);
    SharedRecord rec;
    EXPECT_FALSE(SharedStateSnapshot(&rec));
    EXPECT_EQ(RecordMappings(), 0u);
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    EXPECT_EQ(RuntimeStartCount(), 1);
    ASSERT_EQ(RuntimeStop(), Status::Ok);
}

// Run at the exit of a child that sets what it expects: made before any
// start, it is destroyed after the runtime's exit handler has run.
struct ExitCheck {
    int expectHeld = -1;
    ~ExitCheck() {
        if (expectHeld < 0) return;
        SharedRecord rec;
        const bool held = crypto::CurveGroupTable(0x103) != nullptr && SharedStateSnapshot(&rec);
        _exit(held == (expectHeld != 0) ? 0 : 1);
    }
} g_exitCheck;

// What is left started when the process exits (as when the library is
// unloaded) is released by the runtime's exit handler, unless a call is
// still running on another thread and may be using it.
TEST(Runtime, ExitReleasesWhatNoRunningCallHolds) {
    struct Case {
        const char* name;
        bool callRunning;
    };
    for (const Case c : {Case{"nothing running", false}, Case{"a call running", true}}) {
        SCOPED_TRACE(c.name);
        pid_t child = fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            g_exitCheck.expectHeld = c.callRunning;
            if (!Ok(RuntimeStart())) _exit(2);              // never stopped
            if (!crypto::CurveGroupTable(0x103)) _exit(5);  // a group made, to be released
            if (c.callRunning) {
                static int block[2];
                if (pipe(block) != 0) _exit(3);
                static std::atomic<bool> inCall{false};
                std::thread([] {
                    RuntimeReference call;
                    inCall = Ok(call.status());
                    char x;
                    (void)!read(block[0], &x, 1);  // until the process ends
                }).detach();
                while (!inCall) std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            std::exit(4);  // the check decides
        }
        int status = 0;
        ASSERT_EQ(waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        EXPECT_EQ(WEXITSTATUS(status), 0);
    }
}

// A child made by fork gets a copy of its parent's record: the child's last
// stop, its new start and its exit leave the parent's record as it was.
TEST(Runtime, ForkedChildLeavesTheParentsRecordAlone) {
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        SharedRecord mine;
        if (!Ok(RuntimeStop()) || SharedStateSnapshot(&mine)) _exit(1);
        if (!Ok(RuntimeStart()) || !SharedStateSnapshot(&mine) || mine.useCount != 1 ||
            RecordMappings() != 1)
            _exit(2);  // a record of its own
        std::exit(0);  // still started: the exit handler releases it
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 0);
    SharedRecord rec;
    ASSERT_TRUE(SharedStateSnapshot(&rec));
    EXPECT_EQ(rec.useCount, 1);
    EXPECT_EQ(rec.privateNamespace, 1u);
    EXPECT_STREQ(rec.namespaceName, kNamespaceName);
    ASSERT_EQ(RuntimeStop(), Status::Ok);
    EXPECT_FALSE(SharedStateSnapshot(&rec));
}

// System calls a child's thread makes in body (after prepare), counted by
// this process tracing it; -1 when the child cannot be traced.
long SystemCallsOf(void (*prepare)(), void (*body)()) {
    pid_t child = fork();
    if (child < 0) return -1;
    if (child == 0) {
        if (ptrace(PTRACE_TRACEME, 0, nullptr, nullptr) != 0) _exit(3);
        raise(SIGSTOP);
        prepare();
        (void)syscall(SYS_getppid);  // the marks around body
        body();
        (void)syscall(SYS_getppid);
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFSTOPPED(status)) return -1;
    if (ptrace(PTRACE_SETOPTIONS, child, nullptr, PTRACE_O_TRACESYSGOOD | PTRACE_O_EXITKILL) != 0) {
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        return -1;
    }
    long calls = 0;
    int marks = 0, pass = 0;
    while (ptrace(PTRACE_SYSCALL, child, nullptr, pass) == 0 &&
           waitpid(child, &status, 0) == child && WIFSTOPPED(status)) {
        pass = 0;
        if (WSTOPSIG(status) != (SIGTRAP | 0x80)) {
            pass = WSTOPSIG(status);  // a signal of the child's own: delivered
            continue;
        }
        __ptrace_syscall_info info{};
        if (ptrace(PTRACE_GET_SYSCALL_INFO, child, sizeof info, &info) <= 0) break;
        if (info.op != PTRACE_SYSCALL_INFO_ENTRY) continue;
        if (info.entry.nr == SYS_getppid) {
            ++marks;
        } else if (marks == 1) {
            ++calls;
        }
    }
    waitpid(child, &status, 0);
    return marks == 2 ? calls : -1;
}

// Once the record's memory is made, a start and stop (all that a call
// without a TzInitialize reference adds) asks nothing of the kernel.
TEST(Runtime, StartsAndStopsAfterTheFirstMakeNoSystemCall) {
    auto first = [] {
        if (!Ok(RuntimeStart()) || !Ok(RuntimeStop())) _exit(4);
    };
    const long calls = SystemCallsOf(first, [] {
        for (int i = 0; i < 100; ++i) {
            RuntimeReference call;
            if (!Ok(call.status())) _exit(4);
        }
    });
    if (calls < 0) GTEST_SKIP() << "this process cannot trace a child";
    EXPECT_EQ(calls, 0);
}

// A start and stop per call, as a caller without its own start does it.
TEST(Runtime, ManyStartStopPairsLeakNothing) {
    ASSERT_EQ(RuntimeStart(), Status::Ok);  // first objects and caches made
    ASSERT_EQ(RuntimeStop(), Status::Ok);
    const int fds = OpenDescriptors();
    const std::set<std::string> entries = SharedMemoryEntries();
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(RuntimeStart(), Status::Ok);
        ASSERT_EQ(RuntimeStop(), Status::Ok);
    }
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_EQ(SharedMemoryEntries(), entries);
}

TEST(Runtime, ConcurrentStartsAndStopsBalance) {
    const std::set<std::string> entries = SharedMemoryEntries();
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([] {
            for (int i = 0; i < 20; ++i) {
                if (!Ok(RuntimeStart())) std::abort();
                if (!crypto::CurveGroupTable(0x104)) std::abort();
                if (!Ok(RuntimeStop())) std::abort();
            }
        });
    for (auto& t : threads) t.join();
    EXPECT_EQ(RuntimeStartCount(), 0);
    EXPECT_EQ(SharedMemoryEntries(), entries);
}

TEST(Runtime, LeavesOpenSslDefaultGeneratorAlone) {
    const RAND_METHOD* method = RAND_get_rand_method();
    EVP_RAND_CTX* primary = RAND_get0_primary(nullptr);
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    EXPECT_EQ(RAND_get_rand_method(), method);
    EXPECT_EQ(RAND_get0_primary(nullptr), primary);
    uint8_t buf[16];
    EXPECT_EQ(RAND_bytes(buf, sizeof buf), 1);
    ASSERT_EQ(RuntimeStop(), Status::Ok);
    EXPECT_EQ(RAND_get0_primary(nullptr), primary);
}

// Mutex names carry the test's PID so that parallel runs stay apart.
std::string Unique(const char* name) { return name + std::to_string(getpid()); }

TEST(Runtime, NamedMutexInTheNamespace) {
    NamedMutex m;
    const std::string name = Unique("Test");
    EXPECT_EQ(CreateNamedMutex(name.c_str(), &m), FromCode(6));
    EXPECT_EQ(CreateNamedMutex(nullptr, &m), Status::InvalidArgument);
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    ASSERT_EQ(CreateNamedMutex(name.c_str(), &m), Status::Ok);
    const std::string path =
        std::string(kShm) + "sem.NAMESPACE_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280_Mutex" + name;
    mode_t mode = 0;
    EXPECT_TRUE(Exists(path, &mode)) << path;
    EXPECT_EQ(mode, 0600u);
    ASSERT_EQ(m.Lock(1000), Status::Ok);
    EXPECT_EQ(m.Lock(50), FromCode(258));  // held: a second wait times out
    m.Unlock();
    m.Close();
    EXPECT_FALSE(Exists(path));
    ASSERT_EQ(RuntimeStop(), Status::Ok);
}

TEST(Runtime, NamedMutexRemovedAtItsLastClose) {
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    const std::string name = Unique("Twice");
    const std::string path =
        std::string(kShm) + "sem.NAMESPACE_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280_Mutex" + name;
    NamedMutex a, b;
    ASSERT_EQ(CreateNamedMutex(name.c_str(), &a), Status::Ok);
    ASSERT_EQ(CreateNamedMutex(name.c_str(), &b), Status::Ok);
    ASSERT_EQ(a.Lock(100), Status::Ok);
    EXPECT_EQ(b.Lock(30), FromCode(258));  // one mutex under both handles
    a.Unlock();
    ASSERT_EQ(b.Lock(100), Status::Ok);
    b.Unlock();
    a.Close();
    EXPECT_TRUE(Exists(path));
    b.Close();
    EXPECT_FALSE(Exists(path));
    ASSERT_EQ(RuntimeStop(), Status::Ok);
}

// A process killed while holding the mutex does not block the others.
TEST(Runtime, NamedMutexOfADeadHolderIsTakenOver) {
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    const std::string name = Unique("Abandoned");
    pid_t child = fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        NamedMutex m;
        if (!Ok(CreateNamedMutex(name.c_str(), &m)) || !Ok(m.Lock(1000))) _exit(1);
        _exit(0);  // dies holding it
    }
    int status = 0;
    ASSERT_EQ(waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    NamedMutex m;
    ASSERT_EQ(CreateNamedMutex(name.c_str(), &m), Status::Ok);
    EXPECT_EQ(m.Lock(3000), Status::Ok);
    m.Unlock();
    ASSERT_EQ(m.Lock(100), Status::Ok);  // and it works as a mutex afterwards
    m.Unlock();
    m.Close();
    // The dead process's open count stays: remove the names by hand.
    platform::RemoveNamedObjects("/NAMESPACE_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280_Mutex" + name);
    ASSERT_EQ(RuntimeStop(), Status::Ok);
}

}  // namespace
}  // namespace corvane::runtime
