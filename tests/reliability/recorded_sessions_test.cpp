// The recorded sessions that seed the hostile-middleware fuzz target still
// replay to what they recorded: every seed ends in success (check-cert in
// 1). When the library's calls to the middleware change, this fails: record
// the seeds again (build-fuzz/bin/hostile-mw-record fuzz/corpus/fuzz_middleware).
#include <gtest/gtest.h>
#include <dlfcn.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "hostile_mw/session.h"
#include "key_provider.h"

namespace {

TEST(RecordedSessions, ReplayToTheirRecordedResults) {
    const std::filesystem::path dir = CORVANE_SOURCE_DIR "/fuzz/corpus/fuzz_middleware";
    const std::string conf = std::filesystem::temp_directory_path().string() + "/recorded-" +
                             std::to_string(getpid()) + ".conf";
    std::ofstream(conf) << "root_key = SeedDevAuthRoot1\ndiversification_tag = SDK1\n";
    setenv("CORVANE_KEYINF_CONF", conf.c_str(), 1);
    setenv("CORVANE_MIDDLEWARE", CORVANE_HOSTILE_MW, 1);
    // The check-key-csp session ends in the provider's registration.
    ASSERT_TRUE(corvane::reliability::RegisterKeyProvider());
    void* module = dlopen(CORVANE_HOSTILE_MW, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(module, nullptr) << dlerror();
    auto script = reinterpret_cast<HostileMwScriptFn>(dlsym(module, "HostileMwScript"));
    ASSERT_NE(script, nullptr);

    size_t seeds = 0;
    for (const auto& entry : std::filesystem::directory_iterator(dir)) {
        const std::string name = entry.path().filename().string();
        SCOPED_TRACE(name);
        std::ifstream in(entry.path(), std::ios::binary);
        const std::vector<uint8_t> input((std::istreambuf_iterator<char>(in)), {});
        hostile::Call call;
        size_t at = 0;
        ASSERT_TRUE(hostile::Decode(input.data(), input.size(), &call, &at));
        script(input.data() + at, input.size() - at);
        EXPECT_EQ(hostile::Run(call), name == "check-cert" ? 1u : 0u);
        ++seeds;
    }
    EXPECT_GE(seeds, 10u);
    std::filesystem::remove(conf);
}

}  // namespace
