// One fiber-local slot holds each thread's table. The system calls its
// callback on the ending thread, before the DLL hears of the thread's end
// (where OpenSSL's own per-thread state goes), and FlsFree at unload calls it
// for every thread that still has a table.
#include "platform/thread_data.h"

#include <windows.h>

#include <new>

#include "platform/unload.h"

namespace corvane::platform {
namespace {

struct Table {
    const ThreadDataKind* kinds[kMaxThreadDataKinds] = {};
    void* data[kMaxThreadDataKinds] = {};
};

void WINAPI ReleaseTable(void* p) {
    auto* t = static_cast<Table*>(p);
    if (!t) return;
    for (int i = kMaxThreadDataKinds; i-- > 0;)
        if (t->kinds[i]) t->kinds[i]->release(t->data[i]);
    delete t;
}

INIT_ONCE g_once = INIT_ONCE_STATIC_INIT;
DWORD g_slot = FLS_OUT_OF_INDEXES;

void FreeSlot() {
    if (g_slot != FLS_OUT_OF_INDEXES) FlsFree(g_slot);
    g_slot = FLS_OUT_OF_INDEXES;
}

BOOL CALLBACK MakeSlot(PINIT_ONCE, PVOID, PVOID*) {
    g_slot = FlsAlloc(ReleaseTable);
    // A callback left behind in an unloaded DLL would run at every thread's end.
    if (g_slot != FLS_OUT_OF_INDEXES && !CallAtUnload(FreeSlot)) FreeSlot();
    return TRUE;
}

}  // namespace

void* ThreadData(const ThreadDataKind& kind) {
    InitOnceExecuteOnce(&g_once, MakeSlot, nullptr, nullptr);
    if (g_slot == FLS_OUT_OF_INDEXES) return nullptr;
    auto* t = static_cast<Table*>(FlsGetValue(g_slot));
    if (!t) {
        t = new (std::nothrow) Table();
        if (!t) return nullptr;
        if (!FlsSetValue(g_slot, t)) {
            delete t;
            return nullptr;
        }
    }
    for (int i = 0; i < kMaxThreadDataKinds; ++i) {
        if (t->kinds[i] == &kind) return t->data[i];
        if (!t->kinds[i]) {
            void* made = kind.make();
            if (!made) return nullptr;
            t->kinds[i] = &kind;
            t->data[i] = made;
            return made;
        }
    }
    return nullptr;
}

}  // namespace corvane::platform
