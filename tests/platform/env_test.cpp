#include <gtest/gtest.h>

#include <cstdlib>

#include "platform/env.h"

namespace corvane::platform {
namespace {

TEST(EnvPath, OnlyAbsolutePathsAreTaken) {
    struct Row {
        const char* value;  // null: unset
        Status status;
    };
    const Row rows[] = {
        {nullptr, Status::NotFound},         {"", Status::NotFound},
        {"/opt/corvane/x.so", Status::Ok},   {"x.so", Status::InvalidArgument},
        {"./x.so", Status::InvalidArgument}, {"../lib/x.so", Status::InvalidArgument},
    };
    constexpr const char* kName = "CORVANE_TEST_ENV_PATH";
    for (const Row& r : rows) {
        SCOPED_TRACE(r.value ? r.value : "(unset)");
        if (r.value) {
            setenv(kName, r.value, 1);
        } else {
            unsetenv(kName);
        }
        std::string path = "untouched";
        EXPECT_EQ(EnvPath(kName, &path), r.status);
        EXPECT_EQ(path, Ok(r.status) ? std::string(r.value) : std::string("untouched"));
    }
    unsetenv(kName);
}

}  // namespace
}  // namespace corvane::platform
