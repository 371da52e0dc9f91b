#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;

class Settings : public ::testing::Test {
protected:
    void SetUp() override {
        std::string templ = (fs::temp_directory_path() / "corvane-settings-XXXXXX").string();
        ASSERT_NE(mkdtemp(templ.data()), nullptr);
        dir_ = templ;
        file_ = dir_ / "keyinf.conf";
        setenv("CORVANE_KEYINF_CONF", file_.string().c_str(), 1);
        ResetSettingsForTesting();
    }
    void TearDown() override {
        unsetenv("CORVANE_KEYINF_CONF");
        ResetSettingsForTesting();
        fs::remove_all(dir_);
    }
    void Write(const std::string& text) {
        std::ofstream(file_, std::ios::binary | std::ios::trunc) << text;
    }
    fs::path dir_, file_;
};

TEST_F(Settings, FileContents) {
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
        {"tag of 3", "root_key = TzDevAuthRoot-01\ndiversification_tag = CVK\n",
         Status::BadData, nullptr, nullptr},
        {"tag of 5", "root_key = TzDevAuthRoot-01\ndiversification_tag = CVK12\n",
         Status::BadData, nullptr, nullptr},
        {"line without =", "root_key = TzDevAuthRoot-01\ndiversification_tag CVK1\n",
         Status::BadData, nullptr, nullptr},
        {"duplicate key",
         "root_key = TzDevAuthRoot-01\nroot_key = TzDevAuthRoot-02\ndiversification_tag = CVK1\n",
         Status::BadData, nullptr, nullptr},
        {"empty key", " = x\nroot_key = TzDevAuthRoot-01\ndiversification_tag = CVK1\n",
         Status::BadData, nullptr, nullptr},
        {"oversized file",
         "root_key = TzDevAuthRoot-01\ndiversification_tag = CVK1\n#" + std::string(70000, 'x'),
         Status::BadData, nullptr, nullptr},
    };
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        Write(r.text);
        ResetSettingsForTesting();
        std::string key = "k", tag = "t";
        EXPECT_EQ(DeviceAuthSettings(&key, &tag), r.status);
        EXPECT_EQ(key, r.rootKey ? r.rootKey : "k");
        EXPECT_EQ(tag, r.tag ? r.tag : "t");
    }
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

TEST(SettingsArguments, NullOutputs) {
    std::string s;
    EXPECT_EQ(DeviceAuthSettings(nullptr, &s), Status::InvalidArgument);
    EXPECT_EQ(DeviceAuthSettings(&s, nullptr), Status::InvalidArgument);
    EXPECT_EQ(SettingsPath(nullptr), Status::InvalidArgument);
}

}  // namespace
}  // namespace corvane::platform
