// Result codes as the library uses them inside. Any 32-bit value is a valid
// Status: middleware and system codes pass through unchanged.
#pragma once

#include <cstdint>

#include "corvane/keyinf.h"

namespace corvane {

enum class [[nodiscard]] Status : uint32_t{
    Ok = TZ_OK,
    KeyIndexOutOfRange = KEY_INDEX_OUT_OF_RANGE,
    KeyNotPresent = KEY_NOT_PRESENT,
    KeyNotReady = KEY_NOT_READY,
    NoMemory = TZ_NO_MEMORY,
    BadData = TZ_BAD_DATA,
    BadLength = TZ_BAD_LENGTH,
    BufferTooSmall = TZ_BUFFER_TOO_SMALL,
    BadSignature = TZ_BAD_SIGNATURE,
    InvalidArgument = TZ_INVALID_ARGUMENT,
    NotFound = TZ_NOT_FOUND,
    RequestIncomplete = TZ_REQUEST_INCOMPLETE,
    NotSupported = TZ_NOT_SUPPORTED,
    ReadTooLong = TZ_READ_TOO_LONG,
    BadParameter = TZ_BAD_PARAMETER,
    NoFunctionList = TZ_NO_FUNCTION_LIST,
    BadKeySize = TZ_BAD_KEY_SIZE,
    Failed = TZ_FAILED,
    // System error values the platform layer reports, as on Windows.
    FileNotFound = 2,
    ModuleNotFound = 126,
};

constexpr uint32_t Code(Status s) { return static_cast<uint32_t>(s); }
constexpr Status FromCode(uint32_t code) { return static_cast<Status>(code); }
constexpr bool Ok(Status s) { return s == Status::Ok; }

}  // namespace corvane

// Early return of a failing status.
#define CORVANE_TRY(expr)                                                             \
    do {                                                                              \
        ::corvane::Status corvane_try_status_ = (expr);                               \
        if (corvane_try_status_ != ::corvane::Status::Ok) return corvane_try_status_; \
    } while (0)
