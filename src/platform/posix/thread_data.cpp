#include "platform/thread_data.h"

namespace corvane::platform {
namespace {

struct Table {
    const ThreadDataKind* kinds[kMaxThreadDataKinds] = {};
    void* data[kMaxThreadDataKinds] = {};
    ~Table() {
        for (int i = kMaxThreadDataKinds; i-- > 0;)
            if (kinds[i]) kinds[i]->release(data[i]);
    }
};

thread_local Table t_table;

}  // namespace

void* ThreadData(const ThreadDataKind& kind) {
    Table& t = t_table;
    for (int i = 0; i < kMaxThreadDataKinds; ++i) {
        if (t.kinds[i] == &kind) return t.data[i];
        if (!t.kinds[i]) {
            void* made = kind.make();
            if (!made) return nullptr;
            t.kinds[i] = &kind;
            t.data[i] = made;
            return made;
        }
    }
    return nullptr;
}

}  // namespace corvane::platform
