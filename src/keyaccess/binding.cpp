#include "keyaccess/binding.h"

#include <atomic>
#include <cstring>
#include <mutex>

#include "platform/module.h"

namespace corvane::keyaccess {
namespace {

// What the library writes into the record before SlotGetFunctionList: the
// 32-bit interface's 588 bytes on i386, the struct's own size elsewhere.
constexpr uint32_t kListSize = sizeof(void*) == 4 ? TZ_FUNCTION_LIST_SIZE_I386
                                                  : static_cast<uint32_t>(sizeof(SlotFunctionList));
static_assert(kListSize == sizeof(SlotFunctionList));

std::mutex g_bindLock;
// 1 once bound; never reset.
std::atomic<uint32_t> g_bound{0};
SlotFunctionList g_list;
constinit const Middleware g_middleware(g_list);

// Every operation the library calls must be present.
bool ListComplete(const SlotFunctionList& l) {
    return l.size == kListSize && l.version == TZ_FUNCTION_LIST_VERSION && l.SlotInitialize &&
           l.SlotEnumerate && l.SlotBeginExchange && l.SlotEndExchange && l.SlotGetInfo &&
           l.ContainerCreate && l.ContainerControl && l.ContainerEnumerate && l.KeyPairGenerate &&
           l.CertificateWrite && l.CertificateRead && l.DeviceAuthenticate && l.SlotControl &&
           l.GetChallenge && l.GetDeviceInfo && l.SlotGetSerialNumber && l.SignRequest &&
           l.KeyPairGetState && l.Transmit && l.SelectFile && l.PublicKeyExport;
}

Status Bind() {
    platform::Module module;
    CORVANE_TRY(platform::LoadMiddleware(&module));
    auto getList =
        reinterpret_cast<TzSlotGetFunctionListFn>(module.Symbol(TZ_SLOT_GET_FUNCTION_LIST_NAME));
    if (!getList) return Status::NoFunctionList;

    std::memset(&g_list, 0, sizeof g_list);
    g_list.size = kListSize;
    g_list.version = TZ_FUNCTION_LIST_VERSION;
    Status status = FromCode(getList(&g_list));
    if (Ok(status) && !ListComplete(g_list)) status = Status::NoFunctionList;
    if (Ok(status)) status = g_middleware.SlotInitialize();
    if (!Ok(status)) {
        // Zero-fill before the module (and the code the record points to) goes.
        std::memset(&g_list, 0, sizeof g_list);
        return status;
    }
    module.Release();
    return Status::Ok;
}

}  // namespace

Status EnsureBound(const Middleware** middleware) {
    if (!middleware) return Status::InvalidArgument;
    if (g_bound.load(std::memory_order_acquire) != 1) {
        std::lock_guard<std::mutex> hold(g_bindLock);
        if (g_bound.load(std::memory_order_relaxed) != 1) {
            CORVANE_TRY(Bind());
            g_bound.store(1, std::memory_order_release);
        }
    }
    *middleware = &g_middleware;
    return Status::Ok;
}

ExchangeGuard::ExchangeGuard(const Middleware& middleware, uint32_t slot)
    : middleware_(middleware),
      slot_(slot),
      status_(Middleware::Call(middleware.list_.SlotBeginExchange, slot)) {}

ExchangeGuard::~ExchangeGuard() {
    if (Ok(status_)) (void)middleware_.list_.SlotEndExchange(slot_);
}

}  // namespace corvane::keyaccess
