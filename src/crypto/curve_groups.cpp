#include "crypto/curve_groups.h"

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

#include "crypto/curves.h"

namespace corvane::crypto {
namespace {

// A call that needs no curve, such as the certificate query, must not pay
// for nine groups at every start: each is made at its first use instead.
// The lock orders making a group against opening and closing the table;
// a group already made is read without it.
std::mutex g_lock;
bool g_open = false;
std::array<int, kCurves.size()> g_nids{};  // what each position is made of
size_t g_nidCount = 0;                     // positions that have one
std::array<std::atomic<EC_GROUP*>, kCurves.size()> g_groups{};

// Building a named group from OpenSSL's curve data costs some 15-20 us; a
// copy costs about 1. The first build of each curve is kept for the life of
// the process and the table gets copies, so that a curve used once per
// start and stop stays cheap. Released at exit, before OpenSSL's own
// cleanup (registered after OpenSSL has initialised).
std::array<EC_GROUP*, kCurves.size()> g_proto{};
bool g_protoCleanup = false;

void FreePrototypes() {
    std::lock_guard<std::mutex> hold(g_lock);
    for (EC_GROUP*& g : g_proto) {
        EC_GROUP_free(g);
        g = nullptr;
    }
}

// Under g_lock.
EC_GROUP* NewGroup(size_t position, int nid) {
    if (kCurves[position].nid != nid) return EC_GROUP_new_by_curve_name(nid);
    if (!g_proto[position]) {
        g_proto[position] = EC_GROUP_new_by_curve_name(nid);
        if (!g_proto[position]) return nullptr;
        if (!g_protoCleanup) g_protoCleanup = std::atexit(FreePrototypes) == 0;
    }
    return EC_GROUP_dup(g_proto[position]);
}

// Under g_lock.
void FreeGroups() {
    for (auto& g : g_groups) EC_GROUP_free(g.exchange(nullptr, std::memory_order_acq_rel));
}

}  // namespace

Status CurveGroupsCreateFrom(std::span<const int> nids) {
    if (nids.size() > g_groups.size()) return Status::InvalidArgument;
    std::lock_guard<std::mutex> hold(g_lock);
    FreeGroups();
    for (size_t i = 0; i < nids.size(); ++i) g_nids[i] = nids[i];
    g_nidCount = nids.size();
    g_open = true;
    return Status::Ok;
}

Status CurveGroupsCreate() {
    std::array<int, kCurves.size()> nids{};
    for (size_t i = 0; i < kCurves.size(); ++i) nids[i] = kCurves[i].nid;
    return CurveGroupsCreateFrom(nids);
}

void CurveGroupsFree() {
    std::lock_guard<std::mutex> hold(g_lock);
    g_open = false;
    FreeGroups();
}

Status CurveGroupFind(uint32_t keyType, const EC_GROUP** out) {
    if (!out) return Status::InvalidArgument;
    *out = nullptr;
    size_t i = 0;
    while (i < kCurves.size() && kCurves[i].keyType != keyType) ++i;
    if (i == kCurves.size()) return Status::NotFound;
    // Set only while the table is open: the caller's start keeps it so.
    if (const EC_GROUP* made = g_groups[i].load(std::memory_order_acquire)) {
        *out = made;
        return Status::Ok;
    }
    std::lock_guard<std::mutex> hold(g_lock);
    if (!g_open || i >= g_nidCount) return Status::NotFound;
    EC_GROUP* g = g_groups[i].load(std::memory_order_acquire);
    if (!g) {
        g = NewGroup(i, g_nids[i]);
        if (!g) return Status::NoMemory;
        g_groups[i].store(g, std::memory_order_release);
    }
    *out = g;
    return Status::Ok;
}

const EC_GROUP* CurveGroupTable(uint32_t keyType) {
    const EC_GROUP* g = nullptr;
    (void)CurveGroupFind(keyType, &g);
    return g;
}

}  // namespace corvane::crypto
