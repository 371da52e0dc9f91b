#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "corvane/softkey_status.h"
#include "hang_guard.h"
#include "platform/settings.h"
#include "platform/settings_file.h"
#include "softkey/settings.h"
#include "temp_dir.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

// The settings as the library and as the software key read them, from the
// file CORVANE_KEYINF_CONF names. A file one takes and the other refuses
// provisions keys that no enrolment can authenticate to.
struct BothReads {
    Status library;
    std::string libraryKey, libraryTag;
    uint32_t softkey;
    std::string softkeyKey, softkeyTag, softkeyWhy;
};

BothReads ReadBoth() {
    BothReads r;
    ResetSettingsForTesting();
    r.library = DeviceAuthSettings(&r.libraryKey, &r.libraryTag);
    softkey::AuthSettings auth{};
    r.softkey = softkey::LoadAuthSettings(auth, r.softkeyWhy);
    if (r.softkey == CVSK_OK) {
        r.softkeyKey.assign(reinterpret_cast<const char*>(auth.rootKey), sizeof auth.rootKey);
        r.softkeyTag.assign(reinterpret_cast<const char*>(auth.tag), sizeof auth.tag);
    }
    return r;
}

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_FALSE(temp_.path().empty());
        dir_ = temp_.path();
        file_ = dir_ / "keyinf.conf";
        setenv("CORVANE_KEYINF_CONF", file_.c_str(), 1);
        ResetSettingsForTesting();
    }
    void TearDown() override {
        unsetenv("CORVANE_KEYINF_CONF");
        ResetSettingsForTesting();
    }
    void Write(const std::string& text) {
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    }
    corvane::testing::TempDir temp_{"corvane-settings"};
    fs::path dir_, file_;
};

// One table for both readers: each row is taken by both or refused by both.
TEST_F(Settings, FileContentsLibraryAndSoftKeyAgree) {
    // Exactly `size` bytes: the settings, then a comment line filling the rest.
    auto sized = [](size_t size) {
        std::string text = "root_key = TzDevAuthRoot-01\ndiversification_tag = CVK1\n#";
        text.append(size - text.size() - 1, 'x');
        return text + "\n";
    };
    struct Row {
        const char* name;
        std::string text;
        Status status;
        const char* rootKey;
        const char* tag;
    };
    const Row rows[] = {
        {"shipped form", "# comment\nroot_key = TzDevAuthRoot-01\ndiversification_tag = CVK1\n",
         Status::Ok, "TzDevAuthRoot-01", "CVK1"},
        {"spacing, CRLF, other keys, no final newline",
         "\r\n  # c\r\nother=1\r\n\troot_key=0123456789ABCDEF  \r\ndiversification_tag =x#y!",
         Status::Ok, "0123456789ABCDEF", "x#y!"},
        {"'=' inside a value", "root_key = 0123=56789ABCDEF\ndiversification_tag = C=K1\n",
         Status::Ok, "0123=56789ABCDEF", "C=K1"},
        {"exactly 64 KiB", sized(65536), Status::Ok, "TzDevAuthRoot-01", "CVK1"},
        {"64 KiB and one byte", sized(65537), Status::BadData, nullptr, nullptr},
        {"oversized file",
         "root_key = TzDevAuthRoot-01\ndiversification_tag = CVK1\n#" + std::string(70000, 'x'),
         Status::BadData, nullptr, nullptr},
        {"trailing comment after a value",
         "root_key = TzDevAuthRoot-01 # main\ndiversification_tag = CVK1\n", Status::BadData,
         nullptr, nullptr},
        {"trailing comment after the tag",
         "root_key = TzDevAuthRoot-01\ndiversification_tag = CVK1 #\n", Status::BadData, nullptr,
         nullptr},
        {"empty file", "", Status::BadData, nullptr, nullptr},
        {"no root key", "diversification_tag = CVK1\n", Status::BadData, nullptr, nullptr},
        {"no tag", "root_key = TzDevAuthRoot-01\n", Status::BadData, nullptr, nullptr},
        {"root key of 15", "root_key = TzDevAuthRoot-0\ndiversification_tag = CVK1\n",
         Status::BadData, nullptr, nullptr},
        {"root key of 17", "root_key = TzDevAuthRoot-012\ndiversification_tag = CVK1\n",
         Status::BadData, nullptr, nullptr},
        {"root key not ASCII", "root_key = TzDevAuthRoot-\xC3\xA9\ndiversification_tag = CVK1\n",
         Status::BadData, nullptr, nullptr},
        {"root key with a control character",
         "root_key = TzDevAuth\x01Root-01\ndiversification_tag = CVK1\n", Status::BadData,
         nullptr, nullptr},
        {"root key with a zero byte",
         "root_key = TzDevAuth\0Root-01\ndiversification_tag = CVK1\n"s,
         Status::BadData, nullptr, nullptr},
        {"tag of 3", "root_key = TzDevAuthRoot-01\ndiversification_tag = CVK\n",
         Status::BadData, nullptr, nullptr},
        {"tag of 5", "root_key = TzDevAuthRoot-01\ndiversification_tag = CVK12\n",
         Status::BadData, nullptr, nullptr},
        {"line without =", "root_key = TzDevAuthRoot-01\ndiversification_tag CVK1\n",
         Status::BadData, nullptr, nullptr},
        {"duplicate key",
         "root_key = TzDevAuthRoot-01\nroot_key = TzDevAuthRoot-02\ndiversification_tag = CVK1\n",
         Status::BadData, nullptr, nullptr},
        {"duplicate key, same value",
         "root_key = TzDevAuthRoot-01\ndiversification_tag = CVK1\nroot_key = TzDevAuthRoot-01\n",
         Status::BadData, nullptr, nullptr},
        {"duplicate other key",
         "other = 1\nroot_key = TzDevAuthRoot-01\ndiversification_tag = CVK1\nother = 2\n",
         Status::BadData, nullptr, nullptr},
        {"empty key", " = x\nroot_key = TzDevAuthRoot-01\ndiversification_tag = CVK1\n",
         Status::BadData, nullptr, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Write(r.text);
        const BothReads got = ReadBoth();
        EXPECT_EQ(got.library, r.status);
        EXPECT_EQ(got.libraryKey, r.rootKey ? r.rootKey : "");
        EXPECT_EQ(got.libraryTag, r.tag ? r.tag : "");
        EXPECT_EQ(got.softkey, r.status == Status::Ok ? uint32_t(CVSK_OK) : uint32_t(CVSK_SETTINGS))
            << got.softkeyWhy;
        EXPECT_EQ(got.softkeyKey, r.rootKey ? r.rootKey : "");
        EXPECT_EQ(got.softkeyTag, r.tag ? r.tag : "");
        if (got.softkey != CVSK_OK) {
            EXPECT_NE(got.softkeyWhy.find(file_.string()), std::string::npos);
        }
    }
    // Refusals say what is wrong, where the user can fix it.
    Write("root_key = TzDevAuthRoot-01 # main\ndiversification_tag = CVK1\n");
    EXPECT_NE(ReadBoth().softkeyWhy.find("'#' starts a comment only at the start of a line"),
              std::string::npos);
    Write("root_key = TzDevAuthRoot-01\ndiversification_tag = CVK1\nroot_key = TzDevAuthRoot-02\n");
    EXPECT_NE(ReadBoth().softkeyWhy.find("line 3: root_key set a second time (first on line 1)"),
              std::string::npos);
}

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
        EXPECT_EQ(got.softkey, Ok(r.status) ? uint32_t(CVSK_OK) : uint32_t(CVSK_SETTINGS));
        if (r.why) {
            EXPECT_NE(got.softkeyWhy.find(r.why), std::string::npos) << got.softkeyWhy;
        }
        if (Ok(r.status)) {
            EXPECT_EQ(got.softkeyKey, "TzDevAuthRoot-01");
        }
    }
    fs::current_path(cwd);
    close(sock);
}

TEST_F(Settings, FileMissingOrUnreadable) {
    std::string key, tag;
    EXPECT_EQ(DeviceAuthSettings(&key, &tag), Status::FileNotFound);
    // A directory where the file should be.
    fs::create_directory(file_);
    ResetSettingsForTesting();
    EXPECT_EQ(DeviceAuthSettings(&key, &tag), Status::FileNotFound);
    // A relative path is never resolved against the working directory.
    fs::remove(file_);
    Write("root_key = TzDevAuthRoot-01\ndiversification_tag = CVK1\n");
    const fs::path cwd = fs::current_path();
    fs::current_path(dir_);
    setenv("CORVANE_KEYINF_CONF", "keyinf.conf", 1);
    ResetSettingsForTesting();
    EXPECT_EQ(DeviceAuthSettings(&key, &tag), Status::FileNotFound);
    fs::current_path(cwd);
}

TEST_F(Settings, ReadOnce) {
    Write("root_key = AAAAAAAAAAAAAAAA\ndiversification_tag = AAAA\n");
    std::string key, tag;
    ASSERT_EQ(DeviceAuthSettings(&key, &tag), Status::Ok);
    Write("root_key = BBBBBBBBBBBBBBBB\ndiversification_tag = BBBB\n");
    ASSERT_EQ(DeviceAuthSettings(&key, &tag), Status::Ok);
    EXPECT_EQ(key, "AAAAAAAAAAAAAAAA");
    ResetSettingsForTesting();
    ASSERT_EQ(DeviceAuthSettings(&key, &tag), Status::Ok);
    EXPECT_EQ(key, "BBBBBBBBBBBBBBBB");
    EXPECT_EQ(tag, "BBBB");
}

TEST_F(Settings, ManyThreadsReadOneFile) {
    Write("root_key = 0123456789abcdef\ndiversification_tag = WXYZ\n");
    std::vector<std::thread> threads;
    std::vector<int> good(8, 0);
    for (size_t i = 0; i < good.size(); ++i) {
        threads.emplace_back([&good, i] {
            std::string key, tag;
            good[i] = DeviceAuthSettings(&key, &tag) == Status::Ok && key == "0123456789abcdef" &&
                      tag == "WXYZ";
        });
    }
    for (auto& t : threads) t.join();
    for (int g : good) EXPECT_EQ(g, 1);
}

TEST_F(Settings, MissingFileIsRememberedToo) {
    std::string key, tag;
    EXPECT_EQ(DeviceAuthSettings(&key, &tag), Status::FileNotFound);
    Write("root_key = AAAAAAAAAAAAAAAA\ndiversification_tag = AAAA\n");
    EXPECT_EQ(DeviceAuthSettings(&key, &tag), Status::FileNotFound);
}

// Without the variable: beside the program, as the build lays it out
// (bin/../etc/corvane/keyinf.conf), holding the shipped settings.
TEST_F(Settings, DefaultPathBesideTheBinary) {
    unsetenv("CORVANE_KEYINF_CONF");
    std::string path;
    ASSERT_EQ(SettingsPath(&path), Status::Ok);
    ASSERT_EQ(path.front(), '/');
    EXPECT_TRUE(path.ends_with("/../etc/corvane/keyinf.conf")) << path;
    EXPECT_EQ(fs::canonical(fs::path(path).parent_path().parent_path().parent_path()),
              fs::canonical(fs::path(CORVANE_BUILD_DIR)));
    std::string key, tag;
    ASSERT_EQ(DeviceAuthSettings(&key, &tag), Status::Ok);
    EXPECT_EQ(key.size(), 16u);
    EXPECT_EQ(tag.size(), 4u);
}

// Without the variable, where the settings directory is: beside the code's
// own directory when anything is there, else the system's.
TEST(SettingsDirectory, BesideWhenThereElseTheSystems) {
    corvane::testing::TempDir temp("corvane-configdir");
    ASSERT_FALSE(temp.path().empty());
    const fs::path root = temp.path();
    const std::string own = (root / "lib").string(), beside = own + "/../etc/corvane";
    const char* system = "/system/etc/corvane";
    struct Row {
        const char* name;
        std::function<void()> lay;  // what is at <root>/etc/corvane
        std::string ownDir, want;
    };
    const std::vector<Row> rows = {
        {"a directory", [&] { fs::create_directories(root / "etc/corvane"); }, own, beside},
        {"nothing", [] {}, own, system},
        {"only etc", [&] { fs::create_directories(root / "etc"); }, own, system},
        // Something else there is read and refused, never passed over for
        // another directory.
        {"a file", [&] { fs::create_directories(root / "etc");
                         std::ofstream(root / "etc/corvane") << "x"; }, own, beside},
        {"a dangling link", [&] { fs::create_directories(root / "etc");
                                  fs::create_symlink(root / "absent", root / "etc/corvane"); },
         own, beside},
        {"own directory not known", [&] { fs::create_directories(root / "etc/corvane"); }, "",
         system},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        fs::remove_all(root / "etc");
        fs::create_directories(own);
        row.lay();
        EXPECT_EQ(ConfigDirectory(row.ownDir, system), row.want);
    }
    // An own directory under a file: nothing can be there.
    fs::remove_all(root / "etc");
    std::ofstream(root / "file") << "x";
    EXPECT_EQ(ConfigDirectory((root / "file").string(), system), system);
}

TEST(SettingsArguments, NullOutputs) {
    std::string s;
    EXPECT_EQ(DeviceAuthSettings(nullptr, &s), Status::InvalidArgument);
    EXPECT_EQ(DeviceAuthSettings(&s, nullptr), Status::InvalidArgument);
    EXPECT_EQ(SettingsPath(nullptr), Status::InvalidArgument);
}

}  // namespace
}  // namespace corvane::platform
