#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "platform/settings.h"
#include "platform/settings_file.h"
#include "settings_fixture.h"
#include "temp_dir.h"

namespace corvane::platform {
namespace {

namespace fs = std::filesystem;
using namespace std::string_literals;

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
         "root_key = TzDevAuth\x01Root-01\ndiversification_tag = CVK1\n", Status::BadData, nullptr,
         nullptr},
        {"root key with a zero byte",
         "root_key = TzDevAuth\0Root-01\ndiversification_tag = CVK1\n"s, Status::BadData, nullptr,
         nullptr},
        {"tag of 3", "root_key = TzDevAuthRoot-01\ndiversification_tag = CVK\n", Status::BadData,
         nullptr, nullptr},
        {"tag of 5", "root_key = TzDevAuthRoot-01\ndiversification_tag = CVK12\n", Status::BadData,
         nullptr, nullptr},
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
        if (!got.softkey) continue;
        EXPECT_EQ(got.softkey->taken, r.status == Status::Ok) << got.softkey->why;
        EXPECT_EQ(got.softkey->refused, r.status != Status::Ok) << got.softkey->why;
        EXPECT_EQ(got.softkey->key, r.rootKey ? r.rootKey : "");
        EXPECT_EQ(got.softkey->tag, r.tag ? r.tag : "");
        if (!got.softkey->taken) {
            EXPECT_NE(got.softkey->why.find(file_.string()), std::string::npos);
        }
    }
    // Refusals say what is wrong, where the user can fix it.
    struct Why {
        const char* text;
        const char* why;
    };
    const Why whys[] = {
        {"root_key = TzDevAuthRoot-01 # main\ndiversification_tag = CVK1\n",
         "'#' starts a comment only at the start of a line"},
        {"root_key = TzDevAuthRoot-01\ndiversification_tag = CVK1\nroot_key = TzDevAuthRoot-02\n",
         "line 3: root_key set a second time (first on line 1)"},
    };
    for (const Why& w : whys) {
        SCOPED_TRACE(w.why);
        Write(w.text);
        if (const BothReads got = ReadBoth(); got.softkey) {
            EXPECT_NE(got.softkey->why.find(w.why), std::string::npos) << got.softkey->why;
        }
        std::string key, tag, why;
        EXPECT_FALSE(ParseDeviceAuthSettings(w.text, &key, &tag, &why));
        EXPECT_NE(why.find(w.why), std::string::npos) << why;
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
        {"a file",
         [&] {
             fs::create_directories(root / "etc");
             std::ofstream(root / "etc/corvane") << "x";
         },
         own, beside},
        {"a dangling link",
         [&] {
             fs::create_directories(root / "etc");
             fs::create_symlink(root / "absent", root / "etc/corvane");
         },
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
