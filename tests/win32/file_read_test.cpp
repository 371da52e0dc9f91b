// The reader of files others may plant, in its Windows form: only a disk
// file within the limit is read; pipes, devices and directories are refused
// without a read, reparse points where links are refused; the settings and
// the middleware go through it.
#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "hang_guard.h"
#include "platform/file_read.h"
#include "platform/module.h"
#include "platform/settings.h"
#include "platform/settings_file.h"
#include "platform/win32/system.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

// A pipe server of this process, with `instances` instances of which none
// is connected yet.
class PipeServer {
public:
    PipeServer(const std::string& name, DWORD instances) : name_("\\\\.\\pipe\\" + name) {
        for (DWORD i = 0; i < instances; ++i)
            handles_.push_back(CreateNamedPipeW(win32::Wide(name_).c_str(), PIPE_ACCESS_DUPLEX, 0,
                                                instances, 0, 0, 0, nullptr));
    }
    ~PipeServer() {
        for (HANDLE h : handles_) CloseHandle(h);
    }
    bool ok() const {
        for (HANDLE h : handles_)
            if (h == INVALID_HANDLE_VALUE) return false;
        return !handles_.empty();
    }
    const std::string& name() const { return name_; }

private:
    std::string name_;
    std::vector<HANDLE> handles_;
};

std::string PipeName(const char* what) {
    return std::string("corvane-") + what + "-" + std::to_string(GetCurrentProcessId());
}

class FileRead : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "corvane-file-read-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        std::ofstream(dir_ / "ten", std::ios::binary) << "0123456789";
        std::ofstream(dir_ / "empty", std::ios::binary);
        fs::create_directory(dir_ / "dir");
    }
    void TearDown() override {
        std::error_code ignored;
        fs::remove_all(dir_, ignored);
    }
    std::string Path(const char* name) const { return (dir_ / name).string(); }
    fs::path dir_;
};

TEST_F(FileRead, OnlyDiskFilesWithinTheLimit) {
    testsupport::HangGuard guard;
    PipeServer pipe(PipeName("read"), 4);
    ASSERT_TRUE(pipe.ok());
    // A pipe whose only instance another client holds.
    PipeServer busy(PipeName("busy"), 1);
    ASSERT_TRUE(busy.ok());
    HANDLE holder = CreateFileW(win32::Wide(busy.name()).c_str(), GENERIC_READ, 0, nullptr,
                                OPEN_EXISTING, 0, nullptr);
    ASSERT_NE(holder, INVALID_HANDLE_VALUE);
    struct Row {
        const char* name;
        std::string path;
        Links links;
        size_t limit;
        FileProblem problem;
        const char* text;  // read, or the words of the problem
    };
    const Row rows[] = {
        {"disk file", Path("ten"), Links::Refuse, 100, FileProblem::None, "0123456789"},
        {"at the limit", Path("ten"), Links::Follow, 10, FileProblem::None, "0123456789"},
        {"past the limit", Path("ten"), Links::Refuse, 9, FileProblem::TooLarge,
         "is larger than 9 bytes"},
        {"empty", Path("empty"), Links::Refuse, 0, FileProblem::None, ""},
        {"directory", Path("dir"), Links::Follow, 100, FileProblem::NotRegular,
         "is a directory, not a regular file"},
        {"missing", Path("none"), Links::Follow, 100, FileProblem::Missing, "does not exist"},
        {"below a file", Path("ten") + "\\x", Links::Follow, 100, FileProblem::Missing,
         "does not exist"},
        {"empty path", "", Links::Follow, 100, FileProblem::Missing, "does not exist"},
        {"null device", "\\\\.\\NUL", Links::Follow, 100, FileProblem::NotRegular,
         "is a device, not a regular file"},
        {"pipe", pipe.name(), Links::Follow, 100, FileProblem::NotRegular,
         "is a pipe, not a regular file"},
        {"pipe, links refused", pipe.name(), Links::Refuse, 100, FileProblem::NotRegular,
         "is a pipe"},
        {"pipe of no free instance", busy.name(), Links::Follow, 100, FileProblem::NotRegular,
         "is a pipe"},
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
    CloseHandle(holder);
}

// A symbolic link is followed or refused as asked. Wine makes no symbolic
// links (CreateSymbolicLinkW succeeds and makes nothing): skipped there.
TEST_F(FileRead, ReparsePointsRefusedWhereLinksAre) {
    const std::wstring link = (dir_ / "link").wstring();
    const std::wstring target = (dir_ / "ten").wstring();
    // SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE: developer mode, no privilege.
    const BOOL made = CreateSymbolicLinkW(link.c_str(), target.c_str(), 0x2);
    const DWORD attributes = GetFileAttributesW(link.c_str());
    if (!made || attributes == INVALID_FILE_ATTRIBUTES ||
        !(attributes & FILE_ATTRIBUTE_REPARSE_POINT))
        GTEST_SKIP() << "this system made no symbolic link (error " << GetLastError() << ")";
    std::vector<uint8_t> out;
    EXPECT_EQ(ReadRegularFile(Path("link").c_str(), 100, Links::Follow, &out).problem,
              FileProblem::None);
    EXPECT_EQ(std::string(out.begin(), out.end()), "0123456789");
    const FileCheck refused = ReadRegularFile(Path("link").c_str(), 100, Links::Refuse, &out);
    EXPECT_EQ(refused.problem, FileProblem::Symlink);
    EXPECT_NE(DescribeFileProblem(refused, 100).find("is a reparse point"), std::string::npos);
    EXPECT_TRUE(out.empty());
}

// The handle handed out is of the file; a refusal leaves none open.
TEST_F(FileRead, OpenGivesTheFileAndLeaksNothing) {
    PipeServer pipe(PipeName("leak"), 4);
    ASSERT_TRUE(pipe.ok());
    FileHandle h = nullptr;
    ASSERT_EQ(OpenRegularFile(Path("ten").c_str(), 100, Links::Follow, &h).problem,
              FileProblem::None);
    ASSERT_NE(h, nullptr);
    char buf[16] = {};
    DWORD n = 0;
    EXPECT_TRUE(ReadFile(h, buf, sizeof buf, &n, nullptr));
    EXPECT_EQ(n, 10u);
    CloseHandle(h);
    DWORD before = 0, after = 0;
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &before));
    for (const std::string& path :
         {Path("dir"), std::string("\\\\.\\NUL"), pipe.name(), Path("none")}) {
        SCOPED_TRACE(path);
        h = reinterpret_cast<FileHandle>(7);
        EXPECT_NE(OpenRegularFile(path.c_str(), 100, Links::Follow, &h).problem, FileProblem::None);
        EXPECT_EQ(h, nullptr);
    }
    ASSERT_TRUE(GetProcessHandleCount(GetCurrentProcess(), &after));
    EXPECT_EQ(after, before) << "a handle was left open";
}

// The settings file and the middleware must be disk files too: a pipe or a
// device in their place is refused at once, never read or loaded.
TEST_F(FileRead, SettingsAndMiddlewareMustBeDiskFiles) {
    testsupport::HangGuard guard;
    PipeServer pipe(PipeName("use"), 8);
    ASSERT_TRUE(pipe.ok());
    for (const std::string& path : {pipe.name(), std::string("\\\\.\\NUL"), Path("dir")}) {
        SCOPED_TRACE(path);
        ASSERT_EQ(setenv("CORVANE_KEYINF_CONF", path.c_str(), 1), 0);
        ResetSettingsForTesting();
        std::string key, tag;
        EXPECT_EQ(DeviceAuthSettings(&key, &tag), Status::FileNotFound);
        Module m;
        EXPECT_EQ(m.Load(path), Status::ModuleNotFound);
        EXPECT_FALSE(m.loaded());
    }
    std::ofstream(dir_ / "keyinf.conf", std::ios::binary)
        << "root_key = TzDevAuthRoot-01\r\ndiversification_tag = CVK1\r\n";
    ASSERT_EQ(setenv("CORVANE_KEYINF_CONF", Path("keyinf.conf").c_str(), 1), 0);
    ResetSettingsForTesting();
    std::string key, tag;
    EXPECT_EQ(DeviceAuthSettings(&key, &tag), Status::Ok);
    EXPECT_EQ(key, "TzDevAuthRoot-01");
    ASSERT_EQ(unsetenv("CORVANE_KEYINF_CONF"), 0);
    ResetSettingsForTesting();
}

// The settings directory of the DLL is its own directory; there is no
// system one to fall back on.
TEST(SettingsDirectory, TheDllsOwnDirectory) {
    EXPECT_EQ(ConfigDirectory("C:\\Program Files\\Bank", "D:\\other"), "C:\\Program Files\\Bank");
    EXPECT_EQ(ConfigDirectory("", "D:\\other"), "D:\\other");
    EXPECT_EQ(ConfigDirectory(""), "");
    EXPECT_EQ(kPathSeparator, '\\');
}

}  // namespace
}  // namespace corvane::platform
