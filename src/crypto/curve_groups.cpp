#include "crypto/curve_groups.h"

#include <array>
#include <atomic>

#include "crypto/curves.h"

namespace corvane::crypto {
namespace {

std::array<std::atomic<EC_GROUP*>, kCurves.size()> g_groups{};

}  // namespace

Status CurveGroupsCreateFrom(std::span<const int> nids) {
    if (nids.size() > g_groups.size()) return Status::InvalidArgument;
    std::array<EC_GROUP*, kCurves.size()> made{};
    for (size_t i = 0; i < nids.size(); ++i) {
        made[i] = EC_GROUP_new_by_curve_name(nids[i]);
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
