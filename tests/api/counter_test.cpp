// The export counter: only the first TzInitialize starts the runtime and only
// the matching last TzUninitialize stops it. The runtime's own count shows
// how often it was started: each RuntimeStop succeeds once per start.
#include <gtest/gtest.h>

#include <functional>

#include "corvane/keyinf.h"
#include "runtime/runtime.h"

namespace corvane {
namespace {

struct Step {
    const char* what;
    std::function<uint32_t()> run;
    uint32_t expected;
};

uint32_t Init() { return TzInitialize(); }
uint32_t Uninit() { return TzUninitialize(); }
uint32_t Stop() { return Code(runtime::RuntimeStop()); }
uint32_t Start() { return Code(runtime::RuntimeStart()); }

TEST(ExportCounter, Sequence) {
    const Step steps[] = {
        {"uninitialise before any initialise", Uninit, 0xFFFFFFFFu},
        {"first initialise", Init, 0},
        {"second initialise", Init, 0},
        {"runtime was started", Stop, 0},
        {"and started only once", Stop, Code(Status::Failed)},
        {"restore the runtime", Start, 0},
        {"first uninitialise", Uninit, 0},
        {"runtime still running", Stop, 0},
        {"restore the runtime again", Start, 0},
        {"last uninitialise", Uninit, 0},
        {"runtime was stopped", Stop, Code(Status::Failed)},
        {"uninitialise once more", Uninit, 0xFFFFFFFFu},
        {"initialise again starts it again", Init, 0},
        {"runtime running", Stop, 0},
        {"restore", Start, 0},
        {"balance", Uninit, 0},
    };
    for (const Step& s : steps) {
        SCOPED_TRACE(s.what);
        EXPECT_EQ(s.run(), s.expected);
    }
}

}  // namespace
}  // namespace corvane
