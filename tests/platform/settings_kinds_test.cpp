// Special files in the settings file's place: FIFOs, sockets and devices,
// which only the Linux build meets there (tests/win32 has the Windows forms).
#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "hang_guard.h"
#include "settings_fixture.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// What the path names, rather than what the file says: neither reader waits
// on a FIFO, reads a device, or takes a relative path.
TEST_F(Settings, FileKindsLibraryAndSoftKeyAgree) {
    testsupport::HangGuard guard;
    const std::string good = "root_key = TzDevAuthRoot-01\ndiversification_tag = CVK1\n";
    std::ofstream(dir_ / "real.conf") << good;
    ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
    fs::create_directory(dir_ / "dir");
    fs::create_symlink(dir_ / "real.conf", dir_ / "link");
    fs::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");
    const int sock = socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = (dir_ / "sock").string();
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    struct Row {
        const char* name;
        std::string path;
        Status status;
        const char* why;  // in the software key's message
    };
    const Row rows[] = {
        {"regular file", (dir_ / "real.conf").string(), Status::Ok, nullptr},
        // Administrators link settings on purpose (alternatives, the install's links).
        {"link to a regular file", (dir_ / "link").string(), Status::Ok, nullptr},
        {"FIFO", (dir_ / "fifo").string(), Status::FileNotFound, "is a FIFO, not a regular file"},
        {"link to a FIFO", (dir_ / "link-to-fifo").string(), Status::FileNotFound, "is a FIFO"},
        {"endless device", "/dev/zero", Status::FileNotFound, "is a character device"},
        {"empty device", "/dev/null", Status::FileNotFound, "is a character device"},
        {"socket", sockPath, Status::FileNotFound, "is a socket"},
        {"directory", (dir_ / "dir").string(), Status::FileNotFound, "is a directory"},
        {"missing", (dir_ / "none").string(), Status::FileNotFound, "does not exist"},
        {"relative path", "real.conf", Status::FileNotFound, "not an absolute path"},
    };
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        setenv("CORVANE_KEYINF_CONF", r.path.c_str(), 1);
        const BothReads got = ReadBoth();
        EXPECT_EQ(got.library, r.status);
        ASSERT_TRUE(got.softkey);
        EXPECT_EQ(got.softkey->taken, Ok(r.status));
        EXPECT_EQ(got.softkey->refused, !Ok(r.status));
        if (r.why) {
            EXPECT_NE(got.softkey->why.find(r.why), std::string::npos) << got.softkey->why;
        }
        if (Ok(r.status)) {
            EXPECT_EQ(got.softkey->key, "TzDevAuthRoot-01");
        }
    }
    fs::current_path(cwd);
    close(sock);
}

}  // namespace
}  // namespace corvane::platform
