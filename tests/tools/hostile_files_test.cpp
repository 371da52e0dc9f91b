// corvane-key and corvane-softkey against files and stores another user or a
// mistake could leave: FIFOs and devices where files should be, stores others
// can write or this user cannot read, relative store paths. Each program runs
// under a deadline, so a program that waits forever fails instead of hanging.
#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"
#include "test_keys.h"

extern char** environ;

namespace {

namespace fs = std::filesystem;

const std::string kBuild = CORVANE_BUILD_DIR;
const std::string kKeyTool = kBuild + "/bin/corvane-key";
const std::string kSoftkeyTool = kBuild + "/bin/corvane-softkey";
constexpr uid_t kNobody = 65534;

struct Outcome {
    bool timedOut = false;
    int exit = -1;
    std::string out, err;
};

std::string ReadAll(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
}

struct Options {
    std::vector<std::string> env;  // NAME=value, replacing the test's own
    std::optional<uid_t> asUser;   // run as this user (root only)
    bool boundMemory = false;      // at most 1 GiB of address space
    std::chrono::seconds deadline{60};
};

class HostileFiles : public ::testing::Test {
protected:
    void SetUp() override {
        if (!fs::exists(kKeyTool) || !fs::exists(kSoftkeyTool))
            GTEST_SKIP() << "corvane-key or corvane-softkey not built";
        ASSERT_FALSE(temp_.path().empty());
        dir_ = temp_.path();
        store_ = dir_ / "store";
        corvane::testsupport::SeedSoftKeyStore(store_.string());
    }
    // Tests take permissions away; the directory is removed with them back.
    void TearDown() override {
        if (dir_.empty()) return;
        std::error_code ec;
        fs::permissions(dir_, fs::perms::owner_all, ec);
        if (fs::exists(store_, ec)) fs::permissions(store_, fs::perms::owner_all, ec);
    }

    // Runs a program with the test store in its environment, killed at the
    // deadline.
    Outcome Exec(const std::string& program, const std::vector<std::string>& args,
                 const Options& o = {}) {
        std::vector<std::string> env = o.env;
        auto overridden = [&env](const std::string& v) {
            for (const std::string& e : env)
                if (v.compare(0, e.find('=') + 1, e, 0, e.find('=') + 1) == 0) return true;
            return false;
        };
        if (!overridden("CORVANE_SOFTKEY_DIR="))
            env.push_back("CORVANE_SOFTKEY_DIR=" + store_.string());
        for (char** e = environ; *e; ++e)
            if (!overridden(*e)) env.push_back(*e);
        std::vector<char*> argv{const_cast<char*>(program.c_str())}, envp;
        for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
        argv.push_back(nullptr);
        for (auto& e : env) envp.push_back(e.data());
        envp.push_back(nullptr);
        const fs::path out = dir_ / "stdout", err = dir_ / "stderr";
        const int outFd = open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int errFd = open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        const int inFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
        Outcome r;
        const pid_t pid = fork();
        if (pid == 0) {
            dup2(inFd, 0);
            dup2(outFd, 1);
            dup2(errFd, 2);
            if (o.boundMemory) {
                const rlimit limit{1ul << 30, 1ul << 30};
                setrlimit(RLIMIT_AS, &limit);
            }
            if (o.asUser &&
                (setgroups(0, nullptr) != 0 || setgid(*o.asUser) != 0 || setuid(*o.asUser) != 0))
                _exit(125);
            execve(program.c_str(), argv.data(), envp.data());
            _exit(127);
        }
        close(outFd);
        close(errFd);
        close(inFd);
        if (pid < 0) {
            ADD_FAILURE() << "cannot fork";
            return r;
        }
        const auto end = std::chrono::steady_clock::now() + o.deadline;
        int status = 0;
        while (waitpid(pid, &status, WNOHANG) == 0) {
            if (std::chrono::steady_clock::now() > end) {
                kill(pid, SIGKILL);
                waitpid(pid, &status, 0);
                r.timedOut = true;
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        r.exit = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        r.out = ReadAll(out);
        r.err = ReadAll(err);
        return r;
    }
    Outcome Key(const std::vector<std::string>& args, const Options& o = {}) {
        return Exec(kKeyTool, args, o);
    }
    Outcome Softkey(const std::vector<std::string>& args, const Options& o = {}) {
        return Exec(kSoftkeyTool, args, o);
    }

    void Provision(const std::string& serial) {
        Outcome r = Softkey({"init", "--serial", serial, "--device-key", "rsa1024"});
        ASSERT_EQ(r.exit, 0) << r.err;
        corvane::testsupport::KeepSoftKeyCa(store_.string());
    }
    std::string KeyFile(const std::string& serial) const {
        static const char digits[] = "0123456789abcdef";
        std::string name;
        for (unsigned char c : serial) name += digits[c >> 4], name += digits[c & 15];
        return (store_ / (name + ".key")).string();
    }

    corvane::testing::TempDir temp_{"corvane-hostile"};
    fs::path dir_, store_;
};

// Shorthand for a run's outcome in failure messages.
std::string Told(const Outcome& r) {
    return (r.timedOut ? std::string("TIMED OUT; ") : std::string()) + "exit " +
           std::to_string(r.exit) + "\nstdout: " + r.out + "\nstderr: " + r.err;
}

// A FIFO as one key's file, or as the pending faults, is a damaged file: the
// tools list and enrol the healthy key, none waits.
TEST_F(HostileFiles, FifoInTheStoreSparesTheHealthyKey) {
    Provision("HEALTHY");
    Provision("VICTIM");
    for (const std::string& fifo : {KeyFile("VICTIM"), (store_ / "faults").string()}) {
        SCOPED_TRACE(fifo);
        fs::remove(fifo);
        ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
        Outcome r = Softkey({"list"});
        EXPECT_EQ(r.exit, 0) << Told(r);
        EXPECT_NE(r.out.find("HEALTHY  plugged"), std::string::npos) << Told(r);
        if (fifo == KeyFile("VICTIM")) {
            EXPECT_NE(r.out.find("VICTIM  DAMAGED: the key's file is a FIFO, not a regular file"),
                      std::string::npos)
                << Told(r);
        }
        r = Key({"list"});
        EXPECT_EQ(r.exit, 0) << Told(r);
        EXPECT_EQ(r.out, "HEALTHY\n") << Told(r);
        r = Key({"enrol", "--serial", "HEALTHY", "--key", "rsa1024", "--hash", "sha1", "--request",
                 (dir_ / "req.pem").string(), "--envelope", (dir_ / "p7.pem").string()});
        EXPECT_EQ(r.exit, 0) << Told(r);
    }
}

// A FIFO as the manufacturer CA fails provisioning and `ca` with the reason.
TEST_F(HostileFiles, FifoAsTheCaIsReported) {
    fs::create_directories(store_);
    fs::permissions(store_, fs::perms::owner_all);
    fs::remove(store_ / "ca");
    ASSERT_EQ(mkfifo((store_ / "ca").c_str(), 0600), 0);
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"init", "--serial", "NEW", "--device-key", "rsa1024"},
          std::vector<std::string>{"ca"}}) {
        SCOPED_TRACE(args[0]);
        Outcome r = Softkey(args);
        EXPECT_EQ(r.exit, 3) << Told(r);
        EXPECT_NE(r.err.find((store_ / "ca").string() + " is a FIFO, not a regular file"),
                  std::string::npos)
            << Told(r);
    }
}

// The settings file and the middleware module are refused with a clear
// error when they are not regular files, never waited on or read to the end.
TEST_F(HostileFiles, SettingsAndModuleMustBeRegularFiles) {
    Provision("KEY");
    const fs::path fifo = dir_ / "fifo";
    ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
    struct Row {
        const char* name;
        std::string settings;
        const char* why;
    } rows[] = {
        {"FIFO", fifo.string(), "is a FIFO, not a regular file"},
        // Read to the end, it would take every byte of memory.
        {"endless device", "/dev/zero", "is a character device, not a regular file"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        Options o;
        o.env = {"CORVANE_KEYINF_CONF=" + row.settings};
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
        o.boundMemory = true;  // sanitizers reserve more address space than this
#endif
        Outcome r = Softkey({"init", "--serial", "NEW", "--device-key", "rsa1024"}, o);
        EXPECT_EQ(r.exit, 3) << Told(r);
        EXPECT_NE(r.err.find("settings file " + row.settings + " " + row.why), std::string::npos)
            << Told(r);
        r = Key({"enrol", "--serial", "KEY", "--key", "rsa1024", "--hash", "sha1"}, o);
        EXPECT_EQ(r.exit, 3) << Told(r);
        EXPECT_NE(r.err.find("0x00000002"), std::string::npos) << Told(r);
    }
    for (const std::string& module : {fifo.string(), std::string("/dev/zero")}) {
        SCOPED_TRACE(module);
        Options o;
        o.env = {"CORVANE_MIDDLEWARE=" + module};
        Outcome r = Key({"list"}, o);
        EXPECT_EQ(r.exit, 3) << Told(r);
        EXPECT_NE(r.err.find("0x0000007E"), std::string::npos) << Told(r);
    }
}

// A store others can write or that another user owns is refused by both
// tools, naming the directory and what is wrong; so is a relative store path.
TEST_F(HostileFiles, StoreOthersCouldChangeIsRefused) {
    Provision("MINE");
    struct Row {
        const char* name;
        fs::perms mode;
        std::string storeSetting;
        const char* why;
    } rows[] = {
        {"group-writable", fs::perms::owner_all | fs::perms::group_all, store_.string(),
         " is writable by its group (mode 0770)"},
        {"world-writable", fs::perms::owner_all | fs::perms::others_write | fs::perms::others_exec,
         store_.string(), " is writable by others (mode 0703)"},
        {"relative", fs::perms::owner_all, "store", " is not an absolute path"},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::permissions(store_, row.mode);
        Options o;
        o.env = {"CORVANE_SOFTKEY_DIR=" + row.storeSetting};
        // A relative path would be taken from the working directory, the
        // store's parent; the tools run from there.
        const fs::path cwd = fs::current_path();
        fs::current_path(dir_);
        const Outcome softList = Softkey({"list"}, o);
        const Outcome softInit = Softkey({"init", "--serial", "NEW", "--device-key", "rsa1024"}, o);
        const Outcome keyList = Key({"list"}, o);
        fs::current_path(cwd);
        const std::string named = row.storeSetting == "store"
                                      ? "CORVANE_SOFTKEY_DIR"
                                      : "store directory " + row.storeSetting;
        for (const Outcome* r : {&softList, &softInit}) {
            EXPECT_EQ(r->exit, 3) << Told(*r);
            EXPECT_NE(r->err.find(named), std::string::npos) << Told(*r);
            EXPECT_NE(r->err.find(row.storeSetting == "store" ? "not an absolute path" : row.why),
                      std::string::npos)
                << Told(*r);
        }
        // The library passes the key's status on; the key says why on stderr.
        EXPECT_EQ(keyList.exit, 3) << Told(keyList);
        EXPECT_NE(keyList.err.find(std::string("store directory ") + row.storeSetting + row.why),
                  std::string::npos)
            << Told(keyList);
        EXPECT_EQ(keyList.out.find("MINE"), std::string::npos) << Told(keyList);
    }
    fs::permissions(store_, fs::perms::owner_all);
    EXPECT_EQ(Key({"list"}).out, "MINE\n");
    if (geteuid() != 0) GTEST_SKIP() << "only root can give the store to another user";
    ASSERT_EQ(chown(store_.c_str(), kNobody, kNobody), 0);
    for (const Outcome& r : {Softkey({"list"}), Key({"list"})}) {
        EXPECT_NE(r.exit, 0) << Told(r);
        EXPECT_NE(r.err.find("store directory " + store_.string() + " is owned by another user"),
                  std::string::npos)
            << Told(r);
    }
}

// A store this user cannot read says so, rather than "no keys". Root reads
// any directory, so as root the tools run as nobody on a store of nobody's.
TEST_F(HostileFiles, UnreadableStoreIsNotAnEmptyOne) {
    Options o;
    if (geteuid() == 0) {
        o.asUser = kNobody;
        // nobody must reach the store: its parent is searchable by all.
        fs::permissions(dir_,
                        fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
        fs::create_directories(store_);
        ASSERT_EQ(chown(store_.c_str(), kNobody, kNobody), 0);
    }
    fs::create_directories(store_);
    // Writable and searchable, but not readable: its names cannot be listed.
    fs::permissions(store_, fs::perms::owner_write | fs::perms::owner_exec);
    for (const Outcome& r : {Softkey({"list"}, o), Key({"list"}, o)}) {
        EXPECT_NE(r.exit, 0) << Told(r);
        EXPECT_EQ(r.out.find("no keys"), std::string::npos) << Told(r);
        EXPECT_NE(r.err.find("store directory " + store_.string() + " cannot be read"),
                  std::string::npos)
            << Told(r);
    }
}

}  // namespace
