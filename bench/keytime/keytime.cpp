// A middleware module in front of the software key that counts the CPU time
// this thread spends inside the key's calls, so a benchmark can tell the
// library's own time from the key's.
#include <dlfcn.h>
#include <time.h>

#include <cstdint>

#include "corvane/middleware.h"

#define KEYTIME_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

SlotFunctionList g_real;
thread_local uint64_t t_keyNanoseconds = 0;
thread_local uint64_t t_calls = 0;

uint64_t ThreadCpuNanoseconds() {
    timespec t{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
    return uint64_t(t.tv_sec) * 1000000000u + uint64_t(t.tv_nsec);
}

// Forwards one operation of the list to the key, timed.
template <auto Field, typename Fn>
struct Timed;
template <auto Field, typename R, typename... A>
struct Timed<Field, R(TZ_CALL*)(A...)> {
    static R TZ_CALL Call(A... a) {
        const uint64_t start = ThreadCpuNanoseconds();
        R r = (g_real.*Field)(a...);
        t_keyNanoseconds += ThreadCpuNanoseconds() - start;
        ++t_calls;
        return r;
    }
};

}  // namespace

// CPU time spent in the key and calls made by this thread since the last reset.
KEYTIME_EXPORT void keytime_read(uint64_t* keyNanoseconds, uint64_t* calls) {
    *keyNanoseconds = t_keyNanoseconds;
    *calls = t_calls;
}

KEYTIME_EXPORT void keytime_reset() {
    t_keyNanoseconds = 0;
    t_calls = 0;
}

KEYTIME_EXPORT uint32_t TZ_CALL SlotGetFunctionList(SlotFunctionList* list) {
    void* real = dlopen(CORVANE_SOFTKEY_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!real || !list) return 0xA1000001u;
    auto get =
        reinterpret_cast<TzSlotGetFunctionListFn>(dlsym(real, TZ_SLOT_GET_FUNCTION_LIST_NAME));
    if (!get) return 0xA1000002u;
    const uint32_t rc = get(list);
    if (rc != 0) return rc;
    g_real = *list;
#define KEYTIME_WRAP(f) \
    if (list->f) list->f = &Timed<&SlotFunctionList::f, decltype(list->f)>::Call
    KEYTIME_WRAP(SlotInitialize);
    KEYTIME_WRAP(SlotEnumerate);
    KEYTIME_WRAP(SlotBeginExchange);
    KEYTIME_WRAP(SlotEndExchange);
    KEYTIME_WRAP(SlotGetInfo);
    KEYTIME_WRAP(ContainerCreate);
    KEYTIME_WRAP(ContainerControl);
    KEYTIME_WRAP(ContainerEnumerate);
    KEYTIME_WRAP(KeyPairGenerate);
    KEYTIME_WRAP(CertificateWrite);
    KEYTIME_WRAP(CertificateRead);
    KEYTIME_WRAP(DeviceAuthenticate);
    KEYTIME_WRAP(SlotControl);
    KEYTIME_WRAP(GetChallenge);
    KEYTIME_WRAP(GetDeviceInfo);
    KEYTIME_WRAP(SlotGetSerialNumber);
    KEYTIME_WRAP(SignRequest);
    KEYTIME_WRAP(KeyPairGetState);
    KEYTIME_WRAP(Transmit);
    KEYTIME_WRAP(SelectFile);
    KEYTIME_WRAP(PublicKeyExport);
#undef KEYTIME_WRAP
    return 0;
}
