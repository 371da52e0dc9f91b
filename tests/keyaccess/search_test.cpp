// Without CORVANE_MIDDLEWARE the library finds libTzCorvaneCspV2.so beside
// itself (its RUNPATH is its own directory), wherever it was installed.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <cstdlib>
#include <filesystem>

#include "corvane/keyinf.h"
#include "temp_dir.h"
#include "testmw.h"

namespace {

namespace fs = std::filesystem;

TEST(MiddlewareSearch, FoundBesideTheLibrary) {
    corvane::testing::TempDir temp("corvane-search");
    ASSERT_FALSE(temp.path().empty());
    const fs::path& dir = temp.path();
    unsetenv("CORVANE_MIDDLEWARE");
    fs::copy_file(CORVANE_LIBRARY, dir / "libCorvaneKeyInfUser.so");
    fs::copy_file(CORVANE_TESTMW, dir / "libTzCorvaneCspV2.so");
    TestMwState* st = TestMwOpen((dir / "libTzCorvaneCspV2.so").c_str());
    ASSERT_NE(st, nullptr);

    void* lib = dlopen((dir / "libCorvaneKeyInfUser.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(lib, nullptr) << dlerror();
    using GetSnFn = uint32_t(TZ_API*)(char*, uint32_t*);
    auto getSn = reinterpret_cast<GetSnFn>(dlsym(lib, "TzGetSN"));
    ASSERT_NE(getSn, nullptr);
    uint32_t length = 0;
    EXPECT_NE(getSn(nullptr, &length), 126u);
    EXPECT_EQ(st->getListCalls, 1u);
    EXPECT_EQ(TESTMW_OP(st, SlotInitialize)->calls, 1u);
}

}  // namespace
