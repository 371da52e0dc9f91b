#include "crypto/curve_groups.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "crypto/curves.h"

namespace corvane::crypto {
namespace {

std::array<std::atomic<EC_GROUP*>, kCurves.size()> g_groups{};

// Building a named group from OpenSSL's curve data costs some 15-20 us; a
// copy costs about 1.5. The first build of each curve is kept for the life
// of the process and the table is filled with copies, so a start and stop
// per call stays cheap. Released at exit, before OpenSSL's own cleanup
// (registered after OpenSSL has initialised).
std::mutex g_protoLock;
std::array<EC_GROUP*, kCurves.size()> g_proto{};
bool g_protoCleanup = false;

void FreePrototypes() {
    std::lock_guard<std::mutex> hold(g_protoLock);
    for (EC_GROUP*& g : g_proto) {
        EC_GROUP_free(g);
        g = nullptr;
    }
}

EC_GROUP* NewGroup(size_t position, int nid) {
    if (position >= kCurves.size() || kCurves[position].nid != nid) return EC_GROUP_new_by_curve_name(nid);
    std::lock_guard<std::mutex> hold(g_protoLock);
    if (!g_proto[position]) {
        g_proto[position] = EC_GROUP_new_by_curve_name(nid);
        if (!g_proto[position]) return nullptr;
        if (!g_protoCleanup) g_protoCleanup = std::atexit(FreePrototypes) == 0;
    }
    return EC_GROUP_dup(g_proto[position]);
}

}  // namespace

Status CurveGroupsCreateFrom(std::span<const int> nids) {
    if (nids.size() > g_groups.size()) return Status::InvalidArgument;
    std::array<EC_GROUP*, kCurves.size()> made{};
    for (size_t i = 0; i < nids.size(); ++i) {
        made[i] = NewGroup(i, nids[i]);
        if (!made[i]) {
            for (EC_GROUP* g : made) EC_GROUP_free(g);
            return Status::NoMemory;
        }
    }
    CurveGroupsFree();
    for (size_t i = 0; i < made.size(); ++i) g_groups[i].store(made[i], std::memory_order_release);
    return Status::Ok;
}

Status CurveGroupsCreate() {
    std::array<int, kCurves.size()> nids{};
    for (size_t i = 0; i < kCurves.size(); ++i) nids[i] = kCurves[i].nid;
    return CurveGroupsCreateFrom(nids);
}

void CurveGroupsFree() {
    for (auto& g : g_groups) EC_GROUP_free(g.exchange(nullptr, std::memory_order_acq_rel));
}

const EC_GROUP* CurveGroupTable(uint32_t keyType) {
    for (size_t i = 0; i < kCurves.size(); ++i)
        if (kCurves[i].keyType == keyType) return g_groups[i].load(std::memory_order_acquire);
    return nullptr;
}

}  // namespace corvane::crypto
