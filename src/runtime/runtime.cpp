// Placeholder runtime: counts only, until the curve groups and the shared
// record are built.
#include "runtime/runtime.h"

#include <mutex>

namespace corvane::runtime {
namespace {
std::mutex g_lock;
int g_count = 0;
}  // namespace

Status RuntimeStart() {
    std::lock_guard<std::mutex> hold(g_lock);
    ++g_count;
    return Status::Ok;
}

Status RuntimeStop() {
    std::lock_guard<std::mutex> hold(g_lock);
    if (g_count == 0) return Status::Failed;
    --g_count;
    return Status::Ok;
}

}  // namespace corvane::runtime
