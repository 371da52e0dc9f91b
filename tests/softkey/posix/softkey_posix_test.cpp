// The software key on POSIX systems: store modes and owners, FIFOs and
// links planted in the store, the HID device list of files, and processes
// made by fork sharing one key.
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/select.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <random>
#include <set>

#include "hang_guard.h"
#include "pause.h"
#include "softkey_fixture.h"

namespace {

using namespace softkey_test;

// The status fn returns in a forked child: a process of its own, which has
// no lock file of the parent's open.
uint32_t InChild(const std::function<uint32_t()>& fn) {
    // The status comes back through a pipe because an exit code keeps only its low 8 bits, too few
    // for values such as CVSK_NOT_AUTHENTICATED. A result of ~0u means that no whole status
    // arrived.
    int fds[2];
    if (pipe(fds) != 0) return ~0u;
    pid_t pid = fork();
    if (pid == 0) {
        close(fds[0]);
        // A child stuck on a lock or a FIFO is ended by SIGALRM after 60 seconds. Its end of the
        // pipe then closes, so the parent's read returns instead of hanging with it.
        alarm(60);
        uint32_t rc = fn();
        // _exit leaves without running the exit handlers and static destructors copied from the
        // parent, and without going on into the rest of the test.
        _exit(write(fds[1], &rc, sizeof rc) == sizeof rc ? 0 : 1);
    }
    // The parent has to drop its own write end before reading: while it stays open, a child that
    // dies without writing would give no end of file and the read would block.
    close(fds[1]);
    uint32_t rc = ~0u;
    if (read(fds[0], &rc, sizeof rc) != sizeof rc) rc = ~0u;
    close(fds[0]);
    waitpid(pid, nullptr, 0);
    return rc;
}

// The store directory is taken from CORVANE_SOFTKEY_DIR as it stands, else from XDG_DATA_HOME with
// /corvane-softkey added, else from HOME with /.local/share/corvane-softkey added. Each case sets
// the variables of lower rank as well, so it shows which one wins.
TEST_F(SoftKey, StoreLocationFollowsTheEnvironment) {
    struct Case {
        const char *dir, *xdg, *home, *expect;
    } cases[] = {
        {"/explicit", "/xdg", "/home", "/explicit"},
        {nullptr, "/xdg", "/home", "/xdg/corvane-softkey"},
        {nullptr, nullptr, "/home", "/home/.local/share/corvane-softkey"},
    };
    for (const Case& c : cases) {
        auto set = [&](const char* name, const char* v) {
            if (v)
                setenv(name, (root_ + v).c_str(), 1);
            else
                unsetenv(name);
        };
        set("CORVANE_SOFTKEY_DIR", c.dir);
        set("XDG_DATA_HOME", c.xdg);
        set("HOME", c.home);
        // Each store gets a key with a serial of its own, made from the expected path with the
        // slashes replaced and cut to 28 characters. The HOME case gives 37 characters, which end
        // up as LOC_home_.local_share_corvan.
        std::string serial = std::string("LOC") + c.expect;
        std::replace(serial.begin(), serial.end(), '/', '_');
        serial.resize(std::min<size_t>(serial.size(), 28));
        ASSERT_EQ(c_.provision(nullptr, serial.c_str(), CVSK_DEVICE_RSA1024, 1, 1), 0u) << c.expect;
        struct stat st {};
        ASSERT_EQ(stat((root_ + c.expect).c_str(), &st), 0) << c.expect;
        // Provisioning makes the missing directory, open to its owner alone.
        EXPECT_EQ(st.st_mode & 0777, 0700u);
        EXPECT_EQ(Slots().size(), 1u) << c.expect;  // the slots see the same store
    }
}

// A FIFO, a link or a device where a store file should be is a damaged
// file, never waited on or followed: the other keys and the store's other
// files stay usable.
TEST_F(SoftKey, SpecialFilesInTheStoreAreDamagedNeverWaitedOn) {
    // Opening a FIFO for reading blocks until a writer comes, so a mistake in the code under test
    // would show here as a hang and not as a failed check.
    corvane::testsupport::HangGuard guard;
    Provision("GOOD");
    Provision("OTHER");
    // The file name is the serial in hexadecimal: O, T, H, E, R are 4f, 54, 48, 45, 52. The copy
    // outside the store serves as a link target and later to restore the key.
    const std::string other = store_ + "/4f54484552.key", copy = root_ + "/other.key";
    std::filesystem::copy_file(other, copy);
    // The serials are listed in slot order and not sorted, so the comparisons below also depend on
    // GOOD coming before OTHER.
    auto soundKeys = [&] {
        std::vector<std::string> serials;
        for (uint32_t slot : Slots()) {
            SlotInfoRecord info;
            EXPECT_EQ(f_.SlotGetInfo(slot, &info), 0u);
            serials.emplace_back(info.serial, info.serialLength);
        }
        return serials;
    };
    struct Plant {
        const char* name;
        std::function<void()> make;
    } plants[] = {
        {"FIFO", [&] { ASSERT_EQ(mkfifo(other.c_str(), 0600), 0); }},
        // The link's target is the key's own sound file: still not followed.
        {"link to a sound key file", [&] { std::filesystem::create_symlink(copy, other); }},
        {"link to a device", [&] { std::filesystem::create_symlink("/dev/zero", other); }},
    };
    for (const Plant& p : plants) {
        SCOPED_TRACE(p.name);
        // Removing a link removes the link itself, so neither the copy nor the device is touched
        // between cases. The first round removes the real key file.
        std::filesystem::remove(other);
        p.make();
        EXPECT_EQ(soundKeys(), std::vector<std::string>{"GOOD"});
        CvskKeyInfo info;
        // The damaged key has no slot, but asking for it by serial still tells that it is damaged,
        // not that it is unknown.
        EXPECT_EQ(c_.info(nullptr, "OTHER", &info), CVSK_KEY_DAMAGED);
    }
    std::filesystem::remove(other);
    std::filesystem::copy_file(copy, other);
    EXPECT_EQ(soundKeys(), (std::vector<std::string>{"GOOD", "OTHER"}));

    // The pending faults, read at every operation.
    ASSERT_EQ(mkfifo((store_ + "/faults").c_str(), 0600), 0);
    // Listing the slots carries on without the faults it cannot read, while queueing a new fault,
    // which has to change that file, reports the error.
    EXPECT_EQ(soundKeys(), (std::vector<std::string>{"GOOD", "OTHER"}));
    EXPECT_EQ(c_.failNext(nullptr, CVSK_OP_SLOT_GET_INFO, 1, 7), CVSK_STORE_IO);
    std::filesystem::remove(store_ + "/faults");
    // The manufacturer CA, read to provision.
    std::filesystem::rename(store_ + "/ca", root_ + "/ca");
    ASSERT_EQ(mkfifo((store_ + "/ca").c_str(), 0600), 0);
    // With an unreadable CA, provisioning has to fail and leave no key behind. The listing after
    // it would otherwise show NEW as a third serial.
    EXPECT_EQ(c_.provision(nullptr, "NEW", CVSK_DEVICE_RSA1024, 1, 1), CVSK_STORE_IO);
    EXPECT_EQ(soundKeys(), (std::vector<std::string>{"GOOD", "OTHER"}));
    std::filesystem::remove(store_ + "/ca");
    std::filesystem::rename(root_ + "/ca", store_ + "/ca");
    // The same serial can be provisioned once the CA is back, so the failed attempt left nothing
    // in its way.
    Provision("NEW");
}

// A store another user could write or owns is refused, as ssh refuses a key
// file others can write: such a user could swap in a key file of their own,
// plant a FIFO or hold the locks. So is a relative store path.
TEST_F(SoftKey, StoreOthersCouldChangeIsRefused) {
    Provision("MINE");
    // What counts is write permission for group or others. 0750 lets the group read and is
    // accepted, while 0703 is refused for the write bit in its last digit. The sticky bit does not
    // help, since it limits deleting and renaming but still lets others add files.
    struct Row {
        const char* name;
        std::function<void()> make;
        uint32_t status;
    } rows[] = {
        {"mode 0700", [&] { chmod(store_.c_str(), 0700); }, CVSK_OK},
        {"mode 0750", [&] { chmod(store_.c_str(), 0750); }, CVSK_OK},
        {"group-writable", [&] { chmod(store_.c_str(), 0770); }, CVSK_STORE_UNSAFE},
        {"world-writable", [&] { chmod(store_.c_str(), 0703); }, CVSK_STORE_UNSAFE},
        {"world-writable and sticky", [&] { chmod(store_.c_str(), 01777); }, CVSK_STORE_UNSAFE},
        {"relative path", [&] { setenv("CORVANE_SOFTKEY_DIR", "store", 1); }, CVSK_NO_STORE},
    };
    const auto cwd = std::filesystem::current_path();
    // The relative path is tried from root_, where "store" means root_/store. The working
    // directory belongs to the whole process, so it is kept to be put back for the tests that
    // follow.
    std::filesystem::current_path(root_);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        r.make();
        uint32_t slots[TZ_MAX_SLOTS], count = TZ_MAX_SLOTS;
        EXPECT_EQ(f_.SlotEnumerate(1, slots, &count), r.status);
        CvskKeyInfo info;
        EXPECT_EQ(c_.info(nullptr, "MINE", &info), r.status);
        EXPECT_EQ(c_.provision(nullptr, "NEW", CVSK_DEVICE_RSA1024, 1, 1),
                  r.status == CVSK_OK ? uint32_t(CVSK_OK) : r.status);
        // The accepted modes really make the key, so it is removed again. Otherwise the next
        // accepted row would meet an existing NEW, and the count of one slot at the end would be
        // wrong.
        if (r.status == CVSK_OK) {
            ASSERT_EQ(c_.remove(nullptr, "NEW"), 0u);
        }
        // Both the mode and the variable are put back after each row, so that a row is refused for
        // its own change and not for the one before it.
        chmod(store_.c_str(), 0700);
        setenv("CORVANE_SOFTKEY_DIR", store_.c_str(), 1);
    }
    // This has to come before the skip below, which returns from the test at once.
    std::filesystem::current_path(cwd);
    // Owned by another user: root can give the store away to test it.
    if (geteuid() != 0) GTEST_SKIP() << "only root can give the store to another user";
    // Root can open the directory whoever owns it, so a refusal here comes from comparing the
    // owner and not from a failed open.
    ASSERT_EQ(chown(store_.c_str(), 65534, 65534), 0);
    uint32_t slots[TZ_MAX_SLOTS], count = TZ_MAX_SLOTS;
    EXPECT_EQ(f_.SlotEnumerate(1, slots, &count), CVSK_STORE_UNSAFE);
    EXPECT_EQ(c_.provision(nullptr, "NEW", CVSK_DEVICE_RSA1024, 1, 1), CVSK_STORE_UNSAFE);
    ASSERT_EQ(chown(store_.c_str(), 0, 0), 0);
    EXPECT_EQ(f_.SlotEnumerate(1, slots, &count), 0u);
    EXPECT_EQ(count, 1u);
}

// A pending fault is the store's: another process's call meets it too.
TEST_F(SoftKey, InjectedFaultsReachOtherProcesses) {
    Provision("FAULT");
    uint32_t slot = OnlySlot();
    // The fault is good for one call. The child uses it up, and the parent's identical call then
    // succeeds, which shows that the count is shared and not copied at the fork. The same name "x"
    // is free because the failed call created nothing.
    ASSERT_EQ(c_.failNext(nullptr, CVSK_OP_CONTAINER_CREATE, 1, 0x0A0000FFu), 0u);
    pid_t pid = fork();
    if (pid == 0) {
        uint32_t h = 0;
        _exit(f_.ContainerCreate(slot, "x", &h) == 0x0A0000FFu ? 0 : 1);
    }
    int st = 0;
    waitpid(pid, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    uint32_t h = 0;
    EXPECT_EQ(f_.ContainerCreate(slot, "x", &h), 0u);
}

// A forked child inherits no session of its parent's thread: one
// authentication, one request.
TEST_F(SoftKey, AForkedChildInheritsNoSession) {
    Provision("SESSIONS", CVSK_DEVICE_RSA1024, 0x01020304);
    uint32_t slot = OnlySlot();
    uint32_t c = NewContainer(slot, "sessions", kRsa, 1024);
    PublicKeyRecord rec;
    ASSERT_EQ(f_.PublicKeyExport(c, 2, &rec), 0u);
    Pkey key = KeyFromRecord(rec);
    Bytes infoDer = RequestInfo(key.get(), "SESSIONS"), alg = AlgorithmId("2a864886f70d010105");
    // The parameters are built anew for each call and point into infoDer and alg, which have to
    // outlive the calls. The child works on its own copy of all of them.
    auto sign = [&]() -> uint32_t {
        SigningParameters p{};
        p.requestHash = 0x80000002;
        p.deviceHash = 0x80000002;
        p.deviceKeyFile = 0x7000;
        p.requestInfo = infoDer.data();
        p.requestInfoLength = uint32_t(infoDer.size());
        p.signatureAlgorithm = alg.data();
        p.signatureAlgorithmLength = uint32_t(alg.size());
        p.requestSignatureLength = p.deviceSignatureLength = 256;
        p.reservedAreaSize = 2048;
        return f_.SignRequest(c, 2, &p);
    };
    ASSERT_EQ(Authenticate(slot), 0u);
    // The child goes first, while the parent's authentication is still unused. After the parent's
    // request a refusal would prove nothing, because that request uses the session up. The
    // parent's success then shows that the child's attempt did not spend it.
    EXPECT_EQ(InChild(sign), CVSK_NOT_AUTHENTICATED);
    EXPECT_EQ(sign(), 0u);
}

// Two processes each write an opening and a closing mark to one log from inside the exchange. If
// the exchange keeps others out, the log consists of whole groups of four characters, "p(p)" or
// "c(c)".
TEST_F(SoftKey, ExchangesOfTwoProcessesNeverInterleave) {
    Provision("LOCK");
    std::string log = root_ + "/log";
    // In append mode each write lands at the current end of the file, so the log holds the marks
    // of both processes in the order they were written.
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    auto slots = Slots();
    ASSERT_EQ(slots.size(), 1u);
    auto bracket = [&](char who) {
        for (int i = 0; i < 25; ++i) {
            if (f_.SlotBeginExchange(slots[0]) != 0) return false;
            char begin[2] = {who, '('}, end[2] = {who, ')'};
            if (write(fd, begin, 2) != 2) return false;
            // The pause holds the bracket open long enough for the other process to get in between
            // the marks if the lock let it.
            corvane::testsupport::Pause(std::chrono::microseconds(300));
            uint32_t c = 0;  // work on the key inside the bracket
            if (f_.ContainerEnumerate(slots[0], nullptr, &c) != 0) return false;
            if (write(fd, end, 2) != 2) return false;
            if (f_.SlotEndExchange(slots[0]) != 0) return false;
        }
        return true;
    };
    // Opened in the parent before the fork: the child must not share the lock.
    ASSERT_EQ(f_.SlotBeginExchange(slots[0]), 0u);
    ASSERT_EQ(f_.SlotEndExchange(slots[0]), 0u);
    pid_t pid = fork();
    // The child was forked from a process that has already used the lock, and from here on both
    // run the same 25 rounds against each other.
    if (pid == 0) _exit(bracket('c') ? 0 : 1);
    bool ok = bracket('p');
    int st = 0;
    waitpid(pid, &st, 0);
    close(fd);
    EXPECT_TRUE(ok);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // 2 processes times 25 rounds times 4 characters make 200. A smaller size would mean lost
    // marks, and the indexing below relies on whole groups.
    ASSERT_EQ(text.size(), 200u);
    for (size_t i = 0; i < text.size(); i += 4) {
        EXPECT_EQ(text[i + 1], '(');
        EXPECT_EQ(text[i + 3], ')');
        // An exchange begun inside another would give a group such as "c(p(", where the first and
        // third characters differ.
        ASSERT_EQ(text[i], text[i + 2]) << "interleaved at " << i << ": " << text.substr(i, 4);
    }
    EXPECT_NE(text.find('c'), std::string::npos);
    EXPECT_NE(text.find('p'), std::string::npos);
}

// A file lock belongs to an open file, so threads sharing one would not keep each other out by it.
// This test therefore sets two threads of one process against each other and against a second
// process.
TEST_F(SoftKey, ExchangesOfThreadsAndProcessesNeverInterleave) {
    Provision("THREADS");
    uint32_t slot = OnlySlot();
    std::string log = root_ + "/log";
    int fd = open(log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0600);
    ASSERT_GE(fd, 0);
    auto bracket = [&](char who, int rounds) {
        bool ok = true;
        for (int i = 0; i < rounds && ok; ++i) {
            // The opening mark is a lower-case letter and the closing mark its capital, 32 lower
            // in ASCII: 'p' is 112 and 'P' is 80.
            char begin[1] = {who}, end[1] = {char(who - 32)};
            ok = f_.SlotBeginExchange(slot) == 0 && write(fd, begin, 1) == 1;
            corvane::testsupport::Pause(std::chrono::microseconds(200));
            ok = ok && write(fd, end, 1) == 1 && f_.SlotEndExchange(slot) == 0;
        }
        return ok;
    };
    // The fork comes before the threads start, so the child is not copied while another thread is
    // in the middle of a call. Its 60 rounds match the 30 and 30 of the two threads.
    pid_t pid = fork();
    if (pid == 0) _exit(bracket('c', 60) ? 0 : 1);
    bool ok1 = false, ok2 = false;
    std::thread t1([&] { ok1 = bracket('p', 30); }), t2([&] { ok2 = bracket('q', 30); });
    t1.join();
    t2.join();
    int st = 0;
    waitpid(pid, &st, 0);
    close(fd);
    EXPECT_TRUE(ok1 && ok2);
    ASSERT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
    std::ifstream in(log);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    // 60 + 30 + 30 brackets of two marks each make 240 characters.
    ASSERT_EQ(text.size(), 240u);
    // Each bracket closes before the next one opens, whichever thread or
    // process it belongs to.
    for (size_t i = 0; i < text.size(); i += 2) {
        ASSERT_TRUE(text[i] == 'p' || text[i] == 'q' || text[i] == 'c') << i << ": " << text;
        ASSERT_EQ(text[i + 1], char(text[i] - 32)) << "interleaved at " << i << ": " << text;
    }
}

// Begin and end are counted: after two begins the key stays locked until the second end. A forked
// child that waits for the key and then writes one byte shows when it is let go.
TEST_F(SoftKey, ExchangeIsReentrantWithinAProcess) {
    Provision("REENTER");
    uint32_t slot = OnlySlot();
    // An end without a begin is an error of its own and leaves the exchange free to be begun.
    EXPECT_EQ(f_.SlotEndExchange(slot), CVSK_NOT_IN_EXCHANGE);
    ASSERT_EQ(f_.SlotBeginExchange(slot), 0u);
    ASSERT_EQ(f_.SlotBeginExchange(slot), 0u);  // would deadlock if not re-entrant
    uint32_t c = 0;
    ASSERT_EQ(f_.ContainerCreate(slot, "inside", &c), 0u);  // mutations inside the bracket
    int pipefd[2];
    ASSERT_EQ(pipe(pipefd), 0);
    // The child is made while the parent is two exchanges deep. It inherits the memory that
    // records them, yet its own begin has to wait as any other process's would.
    pid_t pid = fork();
    if (pid == 0) {
        close(pipefd[0]);
        if (f_.SlotBeginExchange(slot) != 0) _exit(1);
        char x = 'x';
        (void)!write(pipefd[1], &x, 1);
        f_.SlotEndExchange(slot);
        _exit(0);
    }
    // Without the parent's copy of the write end, the pipe also becomes readable when the child
    // exits early. The exit status checked at the end tells that apart from a byte written after a
    // successful begin.
    close(pipefd[1]);
    auto ready = [&](int ms) {
        fd_set set;
        FD_ZERO(&set);
        FD_SET(pipefd[0], &set);
        timeval tv{0, ms * 1000};
        return select(pipefd[0] + 1, &set, nullptr, nullptr, &tv) > 0;
    };
    ASSERT_EQ(f_.SlotEndExchange(slot), 0u);
    EXPECT_FALSE(ready(300));  // still held once
    ASSERT_EQ(f_.SlotEndExchange(slot), 0u);
    EXPECT_TRUE(ready(10000));
    int st = 0;
    waitpid(pid, &st, 0);
    close(pipefd[0]);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

// The check names the first thing that keeps a key from working, and
// changes nothing.
TEST_F(SoftKey, StoreCheckNamesTheProblem) {
    char why[512];
    // Nothing has been provisioned yet, so the store directory is missing, and the check has to
    // report that.
    EXPECT_EQ(c_.check(nullptr, nullptr, why, sizeof why), CVSK_NO_STORE);
    EXPECT_NE(std::string(why).find("store directory " + store_ + " does not exist"),
              std::string::npos)
        << why;
    Provision("SOUND");
    Provision("OTHER");
    const std::string lock = store_ + "/" + HexOf("SOUND") + ".lock";
    const std::string file = store_ + "/" + HexOf("SOUND") + ".key";
    // The bytes of the sound key file are kept to write back after each case, since some cases
    // change the key itself.
    Bytes original;
    {
        std::ifstream in(file, std::ios::binary);
        original.assign(std::istreambuf_iterator<char>(in), {});
    }
    // This descriptor is held outside the cases because the lock has to last from planting through
    // both checks. Closing it after the case releases the lock.
    int held = -1;
    struct Case {
        const char* name;
        std::function<void()> plant;
        uint32_t status;
        std::string says;
    };
    const Case cases[] = {
        {"sound", [] {}, CVSK_OK, ""},
        {"unplugged", [&] { ASSERT_EQ(c_.plug(nullptr, "SOUND", 0), 0u); }, CVSK_NO_SUCH_SLOT,
         "key \"SOUND\" is unplugged"},
        {"a FIFO as the lock file", [&] { ASSERT_EQ(mkfifo(lock.c_str(), 0600), 0); },
         CVSK_LOCK_FAILED,
         "the lock file " + lock + " of key \"SOUND\" is a FIFO, not a regular file"},
        {"the lock held elsewhere",
         [&] {
             held = open(lock.c_str(), O_RDWR | O_CREAT, 0600);
             ASSERT_EQ(flock(held, LOCK_EX), 0);  // the check opens the file anew: held for it too
         },
         CVSK_KEY_BUSY, "another process holds its lock"},
        {"another key in file 6000",
         [&] {
             // The content of file 0x6000 comes from OTHER, a well-formed key, so only comparing
             // it with SOUND's certificate can find the fault.
             Bytes other = ReadFile(this, c_, "OTHER", 0x6000);
             ASSERT_EQ(c_.fileWrite(nullptr, "SOUND", 0x6000, other.data(), uint32_t(other.size())),
                       0u);
         },
         CVSK_BAD_DATA,
         "its device key file (0x6000) does not hold the key of its device certificate"},
        {"a damaged key file",
         [&] { std::ofstream(file, std::ios::binary | std::ios::trunc) << "junk"; },
         CVSK_KEY_DAMAGED, "key \"SOUND\" is damaged: file too short (" + file + ")"},
        {"a pending fault",
         [&] { ASSERT_EQ(c_.failNext(nullptr, CVSK_OP_SIGN_REQUEST, 2, CVSK_AUTH_FAILED), 0u); },
         CVSK_AUTH_FAILED, "the next 2 calls of operation 332 fail with 0x0A00000D"},
        {"a store others can write", [&] { chmod(store_.c_str(), 0770); }, CVSK_STORE_UNSAFE,
         "is writable by its group"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        // Filling the buffer first shows a text that was not written or not terminated: for the
        // sound key it has to come back as an empty string.
        std::memset(why, 'x', sizeof why);
        // The check runs in a fresh process and then in this one, and the text is taken from the
        // second run. For the pending fault that text still says 2 calls, so the first run did not
        // use any up.
        EXPECT_EQ(InChild([&] { return c_.check(nullptr, "SOUND", why, sizeof why); }), c.status);
        EXPECT_EQ(c_.check(nullptr, "SOUND", why, sizeof why), c.status);
        EXPECT_NE(std::string(why).find(c.says), std::string::npos) << why;
        // The sound case has an empty text to look for, which is found in any string, so the
        // buffer is compared here as well.
        if (c.status == CVSK_OK) {
            EXPECT_STREQ(why, "");
        }
        // Mend what was planted for the next case.
        chmod(store_.c_str(), 0700);
        (void)c_.failNext(nullptr, CVSK_OP_SIGN_REQUEST, 0, CVSK_AUTH_FAILED);
        if (held >= 0) close(held);
        held = -1;
        std::filesystem::remove(lock);
        // Writing the kept bytes back undoes the damaged case, which leaves just the four bytes
        // "junk", as well as other changes to the file.
        std::ofstream(file, std::ios::binary | std::ios::trunc)
            .write((const char*)original.data(), original.size());
    }
    EXPECT_EQ(c_.check(nullptr, "UNKNOWN", why, sizeof why), CVSK_KEY_NOT_FOUND);
    EXPECT_NE(std::string(why).find("no key \"UNKNOWN\" in store " + store_), std::string::npos)
        << why;
    // A short buffer gets the start of the text, terminated.
    char shortWhy[8];
    EXPECT_EQ(c_.check(nullptr, "UNKNOWN", shortWhy, sizeof shortWhy), CVSK_KEY_NOT_FOUND);
    // Eight bytes hold seven characters and the terminator, and "no key " is seven long. A null
    // buffer of size 0 is accepted too and gives the status alone.
    EXPECT_STREQ(shortWhy, "no key ");
    EXPECT_EQ(c_.check(nullptr, "UNKNOWN", nullptr, 0), CVSK_KEY_NOT_FOUND);
    char path[512];
    // The length goes in as the size of the buffer and comes out as the size used, which includes
    // the terminator, hence the 1 added below.
    uint32_t length = sizeof path;
    ASSERT_EQ(c_.storePath(path, &length), 0u);
    EXPECT_EQ(std::string(path), store_);
    EXPECT_EQ(length, store_.size() + 1);
}

// With a HID root set, the store keeps one HID entry per plugged key, as the
// kernel lists key devices; entries it did not make are left alone.
TEST_F(SoftKey, HidTreeFollowsThePluggedKeys) {
    const std::string devices = root_ + "/sys/bus/hid/devices";
    // An entry of another device is there from the start. It has to survive every step, and its
    // instance number 0001 is already taken.
    std::filesystem::create_directories(devices + "/0003:046D:C077.0001");
    auto entries = [&] {
        std::set<std::string> names;
        for (const auto& e : std::filesystem::directory_iterator(devices))
            names.insert(e.path().filename());
        return names;
    };
    const std::string vidPid = "0003:" + std::string(CORVANE_KEY_VENDOR_ID).substr(2) + ":" +
                               std::string(CORVANE_KEY_PRODUCT_ID).substr(2) + ".";
    // Entries of the software key are told by their prefix; rfind with position 0 looks at the
    // start of the name alone.
    auto ours = [&] {
        size_t n = 0;
        for (const std::string& name : entries()) n += name.rfind(vidPid, 0) == 0;
        return n;
    };
    Provision("BEFORE");  // plugged before the list is kept
    // The root has to be an absolute path, and the system's own /sys is refused as well.
    EXPECT_EQ(c_.hid(nullptr, "sys"), CVSK_BAD_ARGUMENT);
    EXPECT_EQ(c_.hid(nullptr, ""), CVSK_BAD_ARGUMENT);
    EXPECT_EQ(c_.hid(nullptr, "/sys"), CVSK_BAD_ARGUMENT);
    ASSERT_EQ(c_.hid(nullptr, (root_ + "/sys").c_str()), 0u);
    EXPECT_EQ(ours(), 1u);
    EXPECT_EQ(entries().count(vidPid + "0002"), 1u);  // the instance after the mouse's
    Provision("SECOND");
    // The last argument 0 provisions the key unplugged, so it adds no entry and the count is 2 and
    // not 3.
    Provision("UNPLUGGED", CVSK_DEVICE_RSA1024, 1, 0);
    EXPECT_EQ(ours(), 2u);
    ASSERT_EQ(c_.plug(nullptr, "BEFORE", 0), 0u);
    EXPECT_EQ(ours(), 1u);
    ASSERT_EQ(c_.plug(nullptr, "UNPLUGGED", 1), 0u);
    EXPECT_EQ(ours(), 2u);
    ASSERT_EQ(c_.remove(nullptr, "SECOND"), 0u);
    EXPECT_EQ(ours(), 1u);
    // Each entry is the marked directory of one key.
    for (const std::string& name : entries()) {
        // With BEFORE unplugged and SECOND removed, the one entry left belongs to UNPLUGGED, which
        // is why a single fixed serial can be expected.
        if (name.rfind(vidPid, 0) != 0) continue;
        std::ifstream in(devices + "/" + name + "/corvane-softkey");
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}),
                  "store=" + store_ + "\nserial=UNPLUGGED\n");
    }
    // A null root ends the listing and clears away the entries made for keys. The other device's
    // entry stays, and plugging a key afterwards adds nothing.
    ASSERT_EQ(c_.hid(nullptr, nullptr), 0u);
    EXPECT_EQ(entries(), std::set<std::string>{"0003:046D:C077.0001"});
    ASSERT_EQ(c_.plug(nullptr, "BEFORE", 1), 0u);
    EXPECT_EQ(ours(), 0u);
}

// A call that meets a lock held elsewhere waits for a limited time and then gives CVSK_KEY_BUSY.
// Work on one key waits for that key's lock file, while provisioning waits for the lock of the
// whole store.
TEST_F(SoftKey, ALockHeldByAnotherProcessEndsTheWaitBusy) {
    Provision("BUSY");
    uint32_t slot = OnlySlot();
    LockWait wait("300");
    const std::string keyLock = store_ + "/" + HexOf("BUSY") + ".lock",
                      storeLock = store_ + "/.lock";
    struct Case {
        const char* name;
        std::string lockFile;
        std::function<uint32_t()> op;
    } cases[] = {
        {"begin", keyLock, [&] { return f_.SlotBeginExchange(slot); }},
        {"container create", keyLock,
         [&] {
             uint32_t c = 0;
             return f_.ContainerCreate(slot, "waits", &c);
         }},
        {"key removal", keyLock, [&] { return c_.remove(nullptr, "BUSY"); }},
        {"provisioning", storeLock,
         [&] { return c_.provision(nullptr, "OTHER", CVSK_DEVICE_RSA1024, 1, 1); }},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        // Over ready the child tells that it has the lock, so the call under test cannot run too
        // early. The closing of done tells the child to leave.
        int ready[2], done[2];
        ASSERT_EQ(pipe(ready), 0);
        ASSERT_EQ(pipe(done), 0);
        pid_t pid = fork();
        if (pid == 0) {
            // Holds the lock as another process's software key does, until told.
            alarm(60);
            close(ready[0]);
            // The child has to close its copy of the write end, or its read below would not see
            // end of file when the parent closes done.
            close(done[1]);
            int fd = open(cs.lockFile.c_str(), O_RDWR | O_CREAT, 0600);
            char x = fd >= 0 && flock(fd, LOCK_EX) == 0 ? 'y' : 'n';
            // The parent sends nothing and just closes the pipe, so a read of 0 bytes is the
            // expected signal and only a negative result is an error.
            if (write(ready[1], &x, 1) != 1 || read(done[0], &x, 1) < 0) _exit(1);
            _exit(0);
        }
        close(ready[1]);
        close(done[0]);
        char held = 0;
        ASSERT_EQ(read(ready[0], &held, 1), 1);
        ASSERT_EQ(held, 'y');
        auto start = std::chrono::steady_clock::now();
        EXPECT_EQ(cs.op(), CVSK_KEY_BUSY);
        // A busy answer that came sooner would mean that the call gave up without waiting.
        EXPECT_GE(std::chrono::steady_clock::now() - start, kShortWait);
        close(done[1]);
        close(ready[0]);
        // The child's exit releases its lock. Waiting for it here means that the next case, which
        // may use the same file, starts with the lock free.
        waitpid(pid, nullptr, 0);
    }
    // Nothing changed meanwhile, and the key is usable once the lock is free.
    EXPECT_EQ(Slots().size(), 1u);
    // The count starts at a value that cannot be right, so the 0 below was really written: the
    // container creation that timed out left nothing behind.
    uint32_t count = ~0u;
    ASSERT_EQ(f_.ContainerEnumerate(slot, nullptr, &count), 0u);
    EXPECT_EQ(count, 0u);
    ASSERT_EQ(f_.SlotBeginExchange(slot), 0u);
    EXPECT_EQ(f_.SlotEndExchange(slot), 0u);
}

// Taking the lock has to fail when something other than a regular file has its name, and it must
// neither follow a link nor create or change what the link points to.
TEST_F(SoftKey, LockFilesThatAreNotPlainFilesAreRefused) {
    Provision("LOCKFILE");
    uint32_t slot = OnlySlot();
    const std::string lock = store_ + "/" + HexOf("LOCKFILE") + ".lock";
    const std::string elsewhere = root_ + "/elsewhere", absent = root_ + "/absent";
    std::ofstream(elsewhere) << "another file";
    struct Case {
        const char* name;
        std::function<int()> plant;
    } cases[] = {
        {"symlink to a file", [&] { return symlink(elsewhere.c_str(), lock.c_str()); }},
        {"symlink to nothing", [&] { return symlink(absent.c_str(), lock.c_str()); }},
        {"FIFO", [&] { return mkfifo(lock.c_str(), 0600); }},
        {"directory", [&] { return mkdir(lock.c_str(), 0700); }},
    };
    for (const Case& cs : cases) {
        SCOPED_TRACE(cs.name);
        std::filesystem::remove(lock);
        ASSERT_EQ(cs.plant(), 0);
        // Each attempt is made in a new child, so it has to open the planted file itself and
        // cannot rely on a lock file opened earlier.
        EXPECT_EQ(InChild([&] { return f_.SlotBeginExchange(slot); }), CVSK_LOCK_FAILED);
        EXPECT_EQ(InChild([&] {
                      uint32_t c = 0;
                      return f_.ContainerCreate(slot, "refused", &c);
                  }),
                  CVSK_LOCK_FAILED);
        // An open that creates files would follow the dangling link and make its target, so the
        // target's absence shows that the link was not followed.
        EXPECT_FALSE(std::filesystem::exists(absent));
        std::ifstream in(elsewhere);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "another file");
    }
    std::filesystem::remove(lock);
    EXPECT_EQ(InChild([&] { return f_.SlotBeginExchange(slot); }), 0u);
}

// Unloading the module ends an exchange left open: another process gets
// the key at once.
TEST_F(SoftKey, AnUnloadEndsTheExchangesLeftOpen) {
    Provision("UNLOAD");
    const uint32_t slot = OnlySlot();
    ASSERT_EQ(f_.SlotBeginExchange(slot), 0u);
    LockWait wait("300");
    auto begin = [&] {
        // The child's own module: this process's may be gone.
        void* module = dlopen(CORVANE_SOFTKEY_MODULE, RTLD_NOW | RTLD_LOCAL);
        auto get = module ? reinterpret_cast<TzSlotGetFunctionListFn>(
                                dlsym(module, TZ_SLOT_GET_FUNCTION_LIST_NAME))
                          : nullptr;
        SlotFunctionList list{};
        // The size and version are filled in before the list is requested. A failure in any of
        // these steps gives ~0u, which cannot be mistaken for the busy status or for success.
        list.size = sizeof list;
        list.version = TZ_FUNCTION_LIST_VERSION;
        uint32_t slots[TZ_MAX_SLOTS], count = TZ_MAX_SLOTS;
        if (get == nullptr || get(&list) != 0 || list.SlotInitialize() != 0 ||
            list.SlotEnumerate(1, slots, &count) != 0 || count != 1)
            return ~0u;
        return list.SlotBeginExchange(slots[0]);
    };
    EXPECT_EQ(InChild(begin), CVSK_KEY_BUSY);
    // The exchange is left open on purpose: no end is called before the unload, so the child's
    // success afterwards comes from the unload alone.
    Reload();
    EXPECT_EQ(InChild(begin), 0u);
}

// Four processes each add four containers to the same key. Every change has to build on the latest
// state of the key; one built on an older copy would drop another process's container, and fewer
// than 16 would remain.
TEST_F(SoftKey, ProcessesChangingOneKeyAtOnceLoseNothing) {
    Provision("SHARED");
    uint32_t slot = OnlySlot();
    constexpr int kProcs = 4, kEach = 4;
    pid_t pids[kProcs];
    for (int k = 0; k < kProcs; ++k) {
        pids[k] = fork();
        // The parent just goes on forking, while each child does its rounds and leaves through
        // _exit without reaching the next fork.
        if (pids[k] != 0) continue;
        for (int i = 0; i < kEach; ++i) {
            uint32_t c = 0, handles[TZ_MAX_CONTAINERS], count = TZ_MAX_CONTAINERS;
            std::string name = "p" + std::to_string(k) + "-" + std::to_string(i);
            // The certificate number differs for each process and round: process 2 in round 3 uses
            // 203.
            Bytes cert = SyntheticCert(uint32_t(k * 100 + i));
            if (f_.ContainerEnumerate(slot, handles, &count) != 0) _exit(1);
            // The handles just listed include containers made by the other processes, so each
            // child also works on those while they keep changing the key.
            for (uint32_t h = 0; h < count; ++h)
                if (f_.ContainerControl(handles[h], 0x33) != 0) _exit(2);
            if (f_.ContainerCreate(slot, name.c_str(), &c) != 0 ||
                f_.KeyPairGenerate(c, 2, kSm2, 256, 6) != 0 ||
                f_.CertificateWrite(c, 2, cert.data(), uint32_t(cert.size())) != 0)
                _exit(3);
        }
        _exit(0);
    }
    for (pid_t pid : pids) {
        int st = 0;
        waitpid(pid, &st, 0);
        // The exit code tells which step failed: 1 for the listing, 2 for the control call, 3 for
        // making or filling a container.
        EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0) << WEXITSTATUS(st);
    }
    CvskContainerInfo infos[TZ_MAX_CONTAINERS];
    uint32_t count = TZ_MAX_CONTAINERS;
    ASSERT_EQ(c_.containers(nullptr, "SHARED", infos, &count), 0u);
    ASSERT_EQ(count, uint32_t(kProcs * kEach));
    std::set<std::string> names;
    for (uint32_t i = 0; i < count; ++i) {
        names.insert(infos[i].name);
        EXPECT_EQ(infos[i].keyType[2], kSm2) << infos[i].name;
        EXPECT_EQ(infos[i].certificateLength[2], 260u) << infos[i].name;
    }
    // As many different names as containers means that no name was stored twice.
    EXPECT_EQ(names.size(), count);
}

// A child writes numbered certificates without pause until it is killed, and the store then has to
// hold one whole certificate. The parent writes one more to show that the key still works, and the
// next round goes on from that number.
TEST_F(SoftKey, SurvivesKillsDuringCertificateWrites) {
    Provision("CRASH");
    uint32_t slot = OnlySlot();
    uint32_t c = NewContainer(slot, "crash", kRsa, 1024);
    Bytes first = SyntheticCert(0);
    ASSERT_EQ(f_.CertificateWrite(c, 2, first.data(), uint32_t(first.size())), 0u);
    // The fixed seed gives the same series of delays, each under 15 milliseconds, in every run.
    // Where in a write the kill falls still varies.
    std::mt19937 rng(12345);
    uint32_t next = 1, last = 0;
    for (int round = 0; round < 30; ++round) {
        SCOPED_TRACE(round);
        int p[2];
        ASSERT_EQ(pipe(p), 0);
        pid_t pid = fork();
        if (pid == 0) {
            close(p[0]);
            for (uint32_t n = next;; ++n) {
                Bytes cert = SyntheticCert(n);
                if (f_.CertificateWrite(c, 2, cert.data(), uint32_t(cert.size())) != 0) _exit(1);
                // The number is sent only after the write has returned, so the parent counts a
                // certificate as stored only when the key has said so.
                if (write(p[1], &n, 4) != 4) _exit(1);
            }
        }
        // With the parent's write end closed, the loop that collects the remaining numbers after
        // the kill ends at end of file.
        close(p[1]);
        // Once the child is writing, kill it at a random moment.
        uint32_t acked = last, n = 0;
        if (read(p[0], &n, 4) == 4) acked = n;
        corvane::testsupport::Pause(std::chrono::microseconds(rng() % 15000));
        kill(pid, SIGKILL);
        int st = 0;
        waitpid(pid, &st, 0);
        // The child's loop has no end of its own, so a normal exit means that a write or an
        // acknowledgement failed.
        ASSERT_TRUE(WIFSIGNALED(st)) << "child stopped by itself";
        ASSERT_EQ(acked, next) << "child wrote nothing";
        while (read(p[0], &n, 4) == 4) acked = n;
        close(p[0]);

        // The store loads and holds the last acknowledged write or the one after it.
        CvskKeyInfo info;
        ASSERT_EQ(c_.info(nullptr, "CRASH", &info), 0u);
        uint32_t len = 0;
        // The first call, without a buffer, gives the length and the second fills a buffer of that
        // size.
        ASSERT_EQ(c_.certificate(nullptr, "CRASH", 0, 2, nullptr, &len), 0u);
        Bytes stored(len);
        ASSERT_EQ(c_.certificate(nullptr, "CRASH", 0, 2, stored.data(), &len), 0u);
        uint32_t have = CertNumber(stored);
        // The kill can fall between a finished write and its acknowledgement. With 7 as the last
        // number received, the store may hold 7 or 8, but not an older or a half-written
        // certificate.
        EXPECT_TRUE(have == acked || have == acked + 1) << have << " after ack " << acked;

        // The next write goes through whatever the kill left behind, and clears it.
        Bytes cert = SyntheticCert(have + 1);
        ASSERT_EQ(f_.CertificateWrite(c, 2, cert.data(), uint32_t(cert.size())), 0u);
        // A write cut short may leave its temporary file in the store; the next successful write
        // has to clear it away.
        EXPECT_EQ(TempFiles(store_), 0u);
        // If the store held 8, the parent has written 9, so last is 9 and the next child starts at
        // 10.
        last = next = have + 1;
        ++next;
    }
    // Each round raises last by at least 2, one certificate from the child and one from the
    // parent, so 30 rounds reach at least 60.
    EXPECT_GE(last, 60u);  // every child wrote
}

}  // namespace
