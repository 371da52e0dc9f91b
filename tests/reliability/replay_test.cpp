// A fuzz target's entry point on every stored input of its own: the seeds
// and the inputs that once found a fault. Each must run through without a
// sanitizer report, abort or leak.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);
extern "C" __attribute__((weak)) int LLVMFuzzerInitialize(int* argc, char*** argv);

// Which fuzz target this executable replays, and where its stored inputs
// live (directories separated as in PATH, by kReplayDirSeparator): written
// beside each executable, so that this file is compiled once for all of them.
extern const char kReplayTarget[];
extern const char kReplayDirs[];
extern const char kReplayDirSeparator;

namespace {

// The stored inputs; CORVANE_REPLAY_INPUTS (a list of directories as
// kReplayDirs) replays others instead, e.g. a fuzzing run's corpus under valgrind.
std::vector<std::filesystem::path> StoredInputs() {
    std::vector<std::filesystem::path> files;
    const char* other = std::getenv("CORVANE_REPLAY_INPUTS");
    std::stringstream dirs(other ? other : kReplayDirs);
    std::string dir;
    while (std::getline(dirs, dir, kReplayDirSeparator)) {
        std::error_code ec;
        if (!std::filesystem::is_directory(dir, ec)) continue;
        for (const auto& entry : std::filesystem::directory_iterator(dir))
            if (entry.is_regular_file()) files.push_back(entry.path());
    }
    std::sort(files.begin(), files.end());
    return files;
}

void ReplayStoredInputs() {
    const auto files = StoredInputs();
    if (files.empty()) GTEST_SKIP() << "no stored inputs for " << kReplayTarget;
    if (LLVMFuzzerInitialize) {
        int argc = 0;
        char** argv = nullptr;
        ASSERT_EQ(LLVMFuzzerInitialize(&argc, &argv), 0);
    }
    for (const auto& file : files) {
        SCOPED_TRACE(file.string());
        std::ifstream in(file, std::ios::binary);
        std::vector<uint8_t> bytes((std::istreambuf_iterator<char>(in)), {});
        // An exact-size heap copy, as libFuzzer hands it over.
        std::unique_ptr<uint8_t[]> data(new uint8_t[bytes.size() ? bytes.size() : 1]);
        std::copy(bytes.begin(), bytes.end(), data.get());
        EXPECT_EQ(LLVMFuzzerTestOneInput(data.get(), bytes.size()), 0);
    }
}

class Replay : public ::testing::Test {
    void TestBody() override { ReplayStoredInputs(); }
};

// Replay_<target>.EveryStoredInputRunsClean
const bool registered = [] {
    ::testing::RegisterTest((std::string("Replay_") + kReplayTarget).c_str(),
                            "EveryStoredInputRunsClean", nullptr, nullptr, __FILE__, __LINE__,
                            []() -> ::testing::Test* { return new Replay; });
    return true;
}();

}  // namespace
