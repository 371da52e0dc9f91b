// A middleware module that forwards to the software key and makes the n-th
// call of one operation fail, or report a key-pair state of its choice, so a
// test can stop a scan part way.
#include <dlfcn.h>

#include <cstdint>

#include "corvane/middleware.h"

#define WRAPMW_EXPORT extern "C" __attribute__((visibility("default")))

namespace {

SlotFunctionList g_real;

// Offset in the 32-bit list of the operation to disturb (0: none), the
// call that fails (counted from 1 since the last wrapmw_fail), its result,
// and for KeyPairGetState a state to report instead (-1: the real one).
uint32_t g_op = 0;
uint32_t g_nth = 0;
uint32_t g_calls = 0;
uint32_t g_result = 0;
int64_t g_state = -1;

// Non-zero when this call of op is the one to disturb and it must fail.
bool Hit(uint32_t op) { return g_op == op && ++g_calls == g_nth; }

uint32_t TZ_CALL KeyPairGetState(uint32_t container, uint32_t keySpec, uint32_t* state) {
    const bool hit = Hit(352);
    if (hit && g_result) return g_result;
    const uint32_t rc = g_real.KeyPairGetState(container, keySpec, state);
    if (hit && rc == 0 && state && g_state >= 0) *state = static_cast<uint32_t>(g_state);
    return rc;
}

uint32_t TZ_CALL PublicKeyExport(uint32_t container, uint32_t keySpec, PublicKeyRecord* key) {
    if (Hit(508)) return g_result;
    return g_real.PublicKeyExport(container, keySpec, key);
}

uint32_t TZ_CALL CertificateRead(uint32_t container, uint32_t keySpec, uint8_t* buffer,
                                 uint32_t* length) {
    if (Hit(108)) return g_result;
    return g_real.CertificateRead(container, keySpec, buffer, length);
}

}  // namespace

WRAPMW_EXPORT void wrapmw_fail(uint32_t op, uint32_t nth, uint32_t result, int64_t state) {
    g_op = op;
    g_nth = nth;
    g_calls = 0;
    g_result = result;
    g_state = state;
}

WRAPMW_EXPORT uint32_t TZ_CALL SlotGetFunctionList(SlotFunctionList* list) {
    void* real = dlopen(CORVANE_SOFTKEY_MODULE, RTLD_NOW | RTLD_LOCAL);
    if (!real || !list) return 0xA1000001u;
    auto get =
        reinterpret_cast<TzSlotGetFunctionListFn>(dlsym(real, TZ_SLOT_GET_FUNCTION_LIST_NAME));
    if (!get) return 0xA1000002u;
    const uint32_t rc = get(list);
    if (rc != 0) return rc;
    g_real = *list;
    list->KeyPairGetState = KeyPairGetState;
    list->PublicKeyExport = PublicKeyExport;
    list->CertificateRead = CertificateRead;
    return 0;
}
