// Data of one thread that must be released when the thread ends, such as a
// cache of OpenSSL contexts: made on the thread's first use, released when it
// ends. Linux: a thread_local table. Windows: a fiber-local slot whose
// callback releases a thread's data when the thread ends, and every thread's
// when the DLL is unloaded; the toolchain's thread_local storage is gone
// there before the destructors of its objects run, so a thread_local object
// with a destructor cannot hold it.
#pragma once

namespace corvane::platform {

// One kind of data: held in static storage, its address names it.
struct ThreadDataKind {
    void* (*make)();  // null when it cannot be made
    void (*release)(void*);
};

// At most this many kinds in a process.
inline constexpr int kMaxThreadDataKinds = 4;

// The calling thread's data of the kind, made on its first use there; null
// when it cannot be made.
void* ThreadData(const ThreadDataKind& kind);

}  // namespace corvane::platform
