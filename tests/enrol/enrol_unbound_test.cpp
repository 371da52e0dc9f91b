// Checks that come before the middleware is loaded. Its own executable: the
// binding, once made, lasts for the process.
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include "corvane/keyinf.h"
#include "temp_dir.h"

namespace corvane::enrol {
namespace {

bool ModuleLoaded() {
    void* h = dlopen(CORVANE_SOFTKEY_MODULE, RTLD_NOW | RTLD_NOLOAD);
    if (h) dlclose(h);
    return h != nullptr;
}

TEST(EnrolBeforeBinding, ZeroLengthsRefusedBeforeTheMiddlewareLoads) {
    setenv("CORVANE_MIDDLEWARE", CORVANE_SOFTKEY_MODULE, 1);
    ASSERT_FALSE(ModuleLoaded());
    char req[8], env[8];
    uint32_t zero = 0, room = sizeof env;
    EXPECT_EQ(TzGenP10WithDevSign("ANY", 4, 5, req, &zero, env, &room), TZ_BUFFER_TOO_SMALL);
    EXPECT_EQ(TzGenP10WithDevSign("ANY", 4, 5, req, &room, env, &zero), TZ_BUFFER_TOO_SMALL);
    EXPECT_EQ(TzGenP10WithDevSign("ANY", 4, 5, nullptr, &room, env, &room), TZ_BAD_PARAMETER);
    EXPECT_EQ(TzGenP10WithDevSign("ANY", 4, 5, req, nullptr, env, &room), TZ_BAD_PARAMETER);
    EXPECT_FALSE(ModuleLoaded());
    // A call that gets past those checks binds it (an empty store of its own).
    corvane::testing::TempDir dir("enrol-unbound");
    ASSERT_FALSE(dir.path().empty());
    setenv("CORVANE_SOFTKEY_DIR", dir.path().c_str(), 1);
    EXPECT_EQ(TzGenP10WithDevSign("ANY", 4, 5, req, &room, env, &room), TZ_NOT_FOUND);
    EXPECT_TRUE(ModuleLoaded());
}

}  // namespace
}  // namespace corvane::enrol
