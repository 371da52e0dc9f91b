// ExchangeGuard: SlotEndExchange follows every successful SlotBeginExchange,
// on every way out of the scope, and never a failed one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <stdexcept>

#include "keyaccess/binding.h"
#include "testmw.h"

namespace corvane::keyaccess {
namespace {

// Without a bound module there is nothing to begin an exchange on: a failed
// binding hands out no middleware.
TEST(ExchangeGuard, FailedBindingGivesNoMiddleware) {
    setenv("CORVANE_MIDDLEWARE", "/nonexistent/libTzCorvaneCspV2.so", 1);
    const Middleware* mw = nullptr;
    EXPECT_EQ(EnsureBound(&mw), Status::ModuleNotFound);
    EXPECT_EQ(mw, nullptr);
    unsetenv("CORVANE_MIDDLEWARE");
}

TEST(ExchangeGuard, EndFollowsEverySuccessfulBegin) {
    setenv("CORVANE_MIDDLEWARE", CORVANE_TESTMW, 1);
    TestMwState* st = TestMwOpen(CORVANE_TESTMW);
    ASSERT_NE(st, nullptr);
    const Middleware* mw = nullptr;
    ASSERT_EQ(EnsureBound(&mw), Status::Ok);
    ASSERT_NE(mw, nullptr);

    struct Row {
        const char* name;
        uint32_t beginResult;
        bool leaveByThrow;
        uint32_t endCalls;
    };
    const Row rows[] = {
        {"begin succeeds", 0, false, 1},
        {"begin succeeds, scope left by an exception", 0, true, 1},
        {"begin fails", 0xA0000042u, false, 0},
        {"begin fails, scope left by an exception", 0xA0000042u, true, 0},
    };
    TestMwOp* begin = TESTMW_OP(st, SlotBeginExchange);
    TestMwOp* end = TESTMW_OP(st, SlotEndExchange);
    for (const Row& r : rows) {
        SCOPED_TRACE(r.name);
        begin->result = r.beginResult;
        const uint32_t endsBefore = end->calls;
        try {
            ExchangeGuard guard = mw->Exchange(7);
            EXPECT_EQ(guard.status(), FromCode(r.beginResult));
            if (r.leaveByThrow) throw std::runtime_error("leave");
        } catch (const std::runtime_error&) {
        }
        EXPECT_EQ(end->calls - endsBefore, r.endCalls);
        EXPECT_EQ(begin->lastArgs[0], 7u);
        if (r.endCalls) {
            EXPECT_EQ(end->lastArgs[0], 7u);
        }
        EXPECT_EQ(st->exchangeDepth, 0);
    }
    // A failing end is ignored.
    begin->result = 0;
    end->result = 0xA0000043u;
    {
        ExchangeGuard guard = mw->Exchange(9);
        EXPECT_EQ(guard.status(), Status::Ok);
    }
    EXPECT_EQ(end->lastArgs[0], 9u);
    unsetenv("CORVANE_MIDDLEWARE");
}

}  // namespace
}  // namespace corvane::keyaccess
