#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hang_guard.h"
#include "platform/file_read.h"
#include "temp_dir.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

class FileRead : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        dir_ = temp_.path();
        std::ofstream(dir_ / "ten", std::ios::binary) << "0123456789";
        std::ofstream(dir_ / "empty", std::ios::binary);
        ASSERT_EQ(mkfifo((dir_ / "fifo").c_str(), 0600), 0);
        fs::create_directory(dir_ / "dir");
        fs::create_symlink(dir_ / "ten", dir_ / "link");
        fs::create_symlink(dir_ / "fifo", dir_ / "link-to-fifo");
        fs::create_symlink(dir_ / "none", dir_ / "dangling");
    }
    corvane::testing::TempDir temp_{"corvane-file-read"};
    fs::path dir_;
};

// Every kind of path, through links and not: only a regular file within the
// limit is read, and nothing waits.
TEST_F(FileRead, OnlyRegularFilesWithinTheLimit) {
    testsupport::HangGuard guard;
    struct Row {
        const char* name;
        std::string path;
        Links links;
        size_t limit;
        FileProblem problem;
        const char* text;  // read, or the words of the problem
    };
    const std::string d = dir_.string();
    const Row rows[] = {
        {"regular", d + "/ten", Links::Refuse, 100, FileProblem::None, "0123456789"},
        {"at the limit", d + "/ten", Links::Refuse, 10, FileProblem::None, "0123456789"},
        {"past the limit", d + "/ten", Links::Refuse, 9, FileProblem::TooLarge,
         "is larger than 9 bytes"},
        {"empty", d + "/empty", Links::Refuse, 0, FileProblem::None, ""},
        {"link followed", d + "/link", Links::Follow, 100, FileProblem::None, "0123456789"},
        {"link refused", d + "/link", Links::Refuse, 100, FileProblem::Symlink,
         "is a symbolic link"},
        {"FIFO", d + "/fifo", Links::Follow, 100, FileProblem::NotRegular,
         "is a FIFO, not a regular file"},
        {"FIFO, links refused", d + "/fifo", Links::Refuse, 100, FileProblem::NotRegular,
         "is a FIFO"},
        {"link to a FIFO", d + "/link-to-fifo", Links::Follow, 100, FileProblem::NotRegular,
         "is a FIFO"},
        {"link to a FIFO refused", d + "/link-to-fifo", Links::Refuse, 100, FileProblem::Symlink,
         "is a symbolic link"},
        {"endless device", "/dev/zero", Links::Follow, 100, FileProblem::NotRegular,
         "is a character device"},
        {"directory", d + "/dir", Links::Follow, 100, FileProblem::NotRegular, "is a directory"},
        {"missing", d + "/none", Links::Follow, 100, FileProblem::Missing, "does not exist"},
        {"dangling link followed", d + "/dangling", Links::Follow, 100, FileProblem::Missing,
         "does not exist"},
        {"below a file", d + "/ten/x", Links::Follow, 100, FileProblem::Missing, "does not exist"},
        {"empty path", "", Links::Follow, 100, FileProblem::Missing, "does not exist"},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<uint8_t> out = {1, 2, 3};
        const FileCheck c = ReadRegularFile(r.path.c_str(), r.limit, r.links, &out);
        EXPECT_EQ(c.problem, r.problem);
        if (r.problem == FileProblem::None) {
            EXPECT_EQ(std::string(out.begin(), out.end()), r.text);
        } else {
            EXPECT_TRUE(out.empty());
            EXPECT_NE(DescribeFileProblem(c, r.limit).find(r.text), std::string::npos)
                << DescribeFileProblem(c, r.limit);
        }
    }
}

// A file this user may not read is told apart from a missing one. Root reads
// everything, so as root the read runs in a child that became nobody.
TEST_F(FileRead, NoAccessIsNotMissing) {
    fs::permissions(dir_ / "ten", fs::perms::none);
    auto problem = [&] {
        std::vector<uint8_t> out;
        return ReadRegularFile((dir_ / "ten").c_str(), 100, Links::Refuse, &out).problem;
    };
    if (geteuid() != 0) {
        EXPECT_EQ(problem(), FileProblem::NoAccess);
        return;
    }
    fs::permissions(dir_, fs::perms::owner_all | fs::perms::others_exec);
    const pid_t pid = fork();
    if (pid == 0) {
        if (setgid(65534) != 0 || setuid(65534) != 0) _exit(100);
        _exit(static_cast<int>(problem()));
    }
    int status = 0;
    ASSERT_EQ(waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), static_cast<int>(FileProblem::NoAccess));
}

// The descriptor handed out is of the regular file, and none is left open
// on a refusal.
TEST_F(FileRead, OpenGivesTheFileAndLeaksNothing) {
    testsupport::HangGuard guard;
    int fd = -1;
    ASSERT_EQ(OpenRegularFile((dir_ / "link").c_str(), 100, Links::Follow, &fd).problem,
              FileProblem::None);
    ASSERT_GE(fd, 0);
    char buf[16] = {};
    EXPECT_EQ(read(fd, buf, sizeof buf), 10);
    EXPECT_EQ(fcntl(fd, F_GETFD) & FD_CLOEXEC, FD_CLOEXEC);
    close(fd);
    const int probe = dup(0);
    close(probe);
    for (const char* name : {"fifo", "dir", "link-to-fifo"}) {
        fd = 7;
        EXPECT_NE(OpenRegularFile((dir_ / name).c_str(), 100, Links::Follow, &fd).problem,
                  FileProblem::None);
        EXPECT_EQ(fd, -1);
    }
    const int next = dup(0);
    EXPECT_EQ(next, probe) << "a descriptor was left open";
    close(next);
}

}  // namespace
}  // namespace corvane::platform
