// Reads the installed generator method, which OpenSSL 3 marks deprecated.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "runtime/runtime.h"

#include <dirent.h>
#include <fcntl.h>
#include <semaphore.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <openssl/obj_mac.h>
#include <openssl/rand.h>

#include "crypto/curve_groups.h"
#include "crypto/curves.h"
#include "platform/shared_object.h"
#include "runtime/shared_state.h"

namespace corvane::runtime {
namespace {

const char* kShm = "/dev/shm/";

std::string GuardName() { return platform::PosixObjectName(SharedMutexName(uint32_t(getpid()))); }
std::string MapName() { return platform::PosixObjectName(SharedMapName(uint32_t(getpid()))); }
// Where glibc keeps them.
std::string GuardPath() { return std::string(kShm) + "sem." + GuardName().substr(1); }
std::string MapPath() { return std::string(kShm) + MapName().substr(1); }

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
    EXPECT_EQ(SharedMutexName(77), "Local\\ZidazurV2_Mutex_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280_77");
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

TEST(Runtime, ObjectsExistOnlyWhileStarted) {
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    mode_t mode = 0;
    EXPECT_TRUE(Exists(GuardPath(), &mode)) << GuardPath();
    EXPECT_EQ(mode, 0600u);
    EXPECT_TRUE(Exists(MapPath(), &mode)) << MapPath();
    EXPECT_EQ(mode, 0600u);
    ASSERT_EQ(RuntimeStop(), Status::Ok);
    EXPECT_FALSE(Exists(GuardPath()));
    EXPECT_FALSE(Exists(MapPath()));
}

// A killed process with this PID left its guard taken and its record set up.
TEST(Runtime, StaleObjectsDoNotConfuseANewStart) {
    sem_t* stale = sem_open(GuardName().c_str(), O_CREAT | O_EXCL, 0600, 0u);
    ASSERT_NE(stale, SEM_FAILED);
    sem_close(stale);
    int fd = shm_open(MapName().c_str(), O_RDWR | O_CREAT | O_EXCL, 0600);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(ftruncate(fd, kSharedRecordSize), 0);
    SharedRecord junk;
    std::memset(&junk, 0x41, sizeof junk);
    junk.privateNamespace = 99;
    junk.useCount = 7;
    ASSERT_EQ(pwrite(fd, &junk, sizeof junk, 0), ssize_t(sizeof junk));
    close(fd);

    auto begin = std::chrono::steady_clock::now();
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    EXPECT_LT(std::chrono::steady_clock::now() - begin, std::chrono::seconds(5));
    SharedRecord rec;
    ASSERT_TRUE(SharedStateSnapshot(&rec));
    EXPECT_EQ(rec.useCount, 1);
    EXPECT_STREQ(rec.namespaceName, "NAMESPACE_D1F14A9F-D7A0-4a22-9EE9-19DC2078C280");
    ASSERT_EQ(RuntimeStop(), Status::Ok);
    EXPECT_FALSE(Exists(GuardPath()));
    EXPECT_FALSE(Exists(MapPath()));
}

// A directory in the way of the record makes the shared state fail to open.
TEST(Runtime, FailedStartLeavesNothing) {
    ASSERT_EQ(mkdir(MapPath().c_str(), 0700), 0) << MapPath();
    Status s = RuntimeStart();
    EXPECT_NE(s, Status::Ok);
    EXPECT_EQ(RuntimeStartCount(), 0);
    EXPECT_EQ(crypto::CurveGroupTable(0x002), nullptr);
    EXPECT_FALSE(Exists(GuardPath()));
    ASSERT_EQ(rmdir(MapPath().c_str()), 0);
    ASSERT_EQ(RuntimeStart(), Status::Ok);
    EXPECT_EQ(RuntimeStartCount(), 1);
    ASSERT_EQ(RuntimeStop(), Status::Ok);
}

TEST(Runtime, CurveGroupFailureFreesWhatWasMade) {
    const int nids[] = {NID_sm2, NID_X9_62_prime256v1, NID_undef};
    EXPECT_EQ(crypto::CurveGroupsCreateFrom(nids), Status::NoMemory);
    EXPECT_EQ(crypto::CurveGroupTable(0x002), nullptr);
    EXPECT_EQ(crypto::CurveGroupTable(0x101), nullptr);
    ASSERT_EQ(crypto::CurveGroupsCreate(), Status::Ok);
    EXPECT_NE(crypto::CurveGroupTable(0x113), nullptr);
    crypto::CurveGroupsFree();
    EXPECT_EQ(crypto::CurveGroupTable(0x113), nullptr);
}

// A start and stop per call, as a caller without its own start does it.
TEST(Runtime, ManyStartStopPairsLeakNothing) {
    ASSERT_EQ(RuntimeStart(), Status::Ok);  // first objects and caches made
    ASSERT_EQ(RuntimeStop(), Status::Ok);
    const int fds = OpenDescriptors();
    for (int i = 0; i < 3000; ++i) {
        ASSERT_EQ(RuntimeStart(), Status::Ok);
        ASSERT_EQ(RuntimeStop(), Status::Ok);
    }
    EXPECT_EQ(OpenDescriptors(), fds);
    EXPECT_FALSE(Exists(GuardPath()));
    EXPECT_FALSE(Exists(MapPath()));
}

TEST(Runtime, ConcurrentStartsAndStopsBalance) {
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
    EXPECT_FALSE(Exists(MapPath()));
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
