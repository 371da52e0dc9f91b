// testsupport::Pause in its Windows form: by Sleep, rounded up to whole
// milliseconds.
#pragma once

#include <windows.h>

#include <chrono>

namespace corvane::testsupport {

inline void Pause(std::chrono::microseconds duration) {
    const auto ms = std::chrono::ceil<std::chrono::milliseconds>(duration).count();
    Sleep(ms <= 0 ? 0 : static_cast<DWORD>(ms));
}

}  // namespace corvane::testsupport
