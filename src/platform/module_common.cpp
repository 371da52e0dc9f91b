// What a loaded module's owner does the same on every target; loading,
// lookup and closing are the target's own.
#include "platform/module.h"

#include <utility>

namespace corvane::platform {

Module::~Module() { Close(); }

Module::Module(Module&& other) noexcept : handle_(std::exchange(other.handle_, nullptr)) {}

Module& Module::operator=(Module&& other) noexcept {
    if (this != &other) {
        Close();
        handle_ = std::exchange(other.handle_, nullptr);
    }
    return *this;
}

}  // namespace corvane::platform
