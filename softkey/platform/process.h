// What the key module needs of its process: its settings, its identity, its
// directory and values kept per thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace corvane::softkey::os {

// A setting of the environment; none when it is unset, and in a program run
// with other rights than its caller's.
std::optional<std::string> Setting(const char* name);

// Tells a forked child from its parent.
uint32_t CurrentProcessId();

// Directory of the binary holding this code (module or tool); empty when
// not known.
std::string OwnDirectory();

// The store when CORVANE_SOFTKEY_DIR is not set: the user's data directory;
// empty when there is none.
std::string DefaultStoreDirectory();

// A value per thread, handed to the end function when its thread ends. A
// slot ends with the module, which can be unloaded while threads live: the
// values of other threads are not ended then.
class ThreadSlot {
public:
    using End = void (*)(void* value);
    explicit ThreadSlot(End end);
    ~ThreadSlot();
    ThreadSlot(const ThreadSlot&) = delete;
    ThreadSlot& operator=(const ThreadSlot&) = delete;

    bool ok() const { return ok_; }
    void* Get() const;
    bool Set(void* value);

private:
    uintptr_t key_ = 0;
    bool ok_ = false;
};

}  // namespace corvane::softkey::os
