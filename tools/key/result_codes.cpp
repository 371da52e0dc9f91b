#include "result_codes.h"

#include <cstdio>

#include "corvane/keyinf.h"
#include "corvane/softkey_status.h"
#include "diagnose.h"

namespace corvane::tool {
namespace {

struct Row {
    uint32_t code;
    const char* name;
    const char* explanation;
};

#define ROW(name, text) \
    { name, #name, text }
constexpr Row kRows[] = {
    ROW(TZ_OK, "success"),
    ROW(KEY_INDEX_OUT_OF_RANGE, "key index 0 or above the number of attached keys"),
    ROW(KEY_NOT_PRESENT, "no key slot reported: no key is plugged in"),
    ROW(KEY_NOT_READY,
        "the key is not ready to sign: its device key files could not be read, or "
        "its device key file and device certificate disagree"),
    ROW(TZ_NO_MEMORY, "allocation failed"),
    ROW(TZ_BAD_DATA, "malformed data, mismatching keys, or a failed operation"),
    ROW(TZ_BAD_LENGTH, "a length does not fit (data too long for its destination)"),
    ROW(TZ_BUFFER_TOO_SMALL, "an output buffer is too small"),
    ROW(TZ_BAD_SIGNATURE, "a signature does not verify"),
    ROW(TZ_INVALID_ARGUMENT, "absent argument, zero length, or an unknown identifier"),
    ROW(TZ_NOT_FOUND, "no key with that serial number, or no container whose key pair matches"),
    ROW(TZ_REQUEST_INCOMPLETE, "the request lacks its key or its subject"),
    ROW(TZ_NOT_SUPPORTED, "algorithm, key type or function not available"),
    ROW(TZ_READ_TOO_LONG, "a key file read of 65536 bytes or more"),
    ROW(TZ_BAD_PARAMETER, "invalid argument at the library's interface"),
    ROW(TZ_NO_FUNCTION_LIST, "the middleware library lacks SlotGetFunctionList"),
    ROW(TZ_BAD_KEY_SIZE, "the key file holds an RSA size outside 128 to 512 bytes"),
    ROW(TZ_FAILED, "the operation failed (-1): not initialised, or device enumeration failed"),
};
#undef ROW

// Windows-style values the library passes through unchanged.
constexpr Row kSystemRows[] = {
    {2, "ERROR_FILE_NOT_FOUND",
     "a file the library needs was not found or could not be read as a file: the settings file, "
     "or the provider's registry entry"},
    {5, "ERROR_ACCESS_DENIED", "access to a file or directory the library needs was denied"},
    {126, "ERROR_MOD_NOT_FOUND", "the middleware module could not be loaded"},
};

}  // namespace

std::string HexCode(uint32_t code) {
    char text[16];
    std::snprintf(text, sizeof text, "0x%08X", static_cast<unsigned>(code));
    return text;
}

ResultInfo DescribeResult(uint32_t code, const SoftwareKey* key) {
    for (const Row& row : kRows) {
        if (row.code == code) return {row.name, row.explanation};
    }
    for (const Row& row : kSystemRows) {
        if (row.code == code) return {row.name, row.explanation};
    }
    if (key != nullptr) {
#define CVSK_NAME_ROW(name, value, sw, text) \
    if (code == (value) && code != 0) return {#name, key->StatusText(code)};
        CVSK_STATUS_TABLE(CVSK_NAME_ROW)
#undef CVSK_NAME_ROW
    }
    if (code < 0x10000u) return {"system error", "an operating-system error value passed through"};
    return {"middleware status", "a status of the key's middleware, passed through unchanged"};
}

}  // namespace corvane::tool
