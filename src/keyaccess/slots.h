// Key slots as the middleware reports them: enumeration, the serial-number
// cache and the lookup of a slot by its serial.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/status.h"
#include "corvane/middleware.h"
#include "keyaccess/binding.h"

namespace corvane::keyaccess {

// Room for a serial in the slot-info record (bytes 48 to 75).
inline constexpr uint32_t kSlotInfoSerialRoom = sizeof(SlotInfoRecord::serial);
// One cache entry: the serial and its terminating zero.
inline constexpr uint32_t kSerialEntrySize = 32;
// SlotGetSerialNumber's buffer: 32 characters and a zero.
inline constexpr uint32_t kSerialBufferSize = 33;

struct SlotList {
    std::array<uint32_t, TZ_MAX_SLOTS> ids{};
    uint32_t count = 0;
};

// SlotEnumerate with the capacity of 32; a count reported above it is
// clamped. The middleware's failure is returned unchanged.
Status EnumerateSlots(const Middleware& mw, SlotList* slots);

// What FillSerialCache read, copied out under the cache lock so a caller
// never sees another thread's half-filled cache.
struct SerialSnapshot {
    uint32_t count = 0;
    std::array<std::array<char, kSerialEntrySize>, TZ_MAX_SLOTS> entries{};
    // Length + 1 of the last slot's serial.
    uint32_t lastLength = 0;
    // Size of all serials joined by '|' with the terminating zero.
    uint32_t joinedSize = 0;
};

// Whether a serial (the text up to its first zero) survives the texts the
// library makes of it: TzGetSN's list joined by '|' and the request subject
// CN=<serial>, in every text form of a name. Control characters,
// | , = + ; " \ < > # / and a space at either end do not.
bool SerialFitsTextForms(std::string_view serial);

// Enumerates the slots and reads each serial with SlotGetInfo into the
// cache. A serial length above the record's room, or a serial that
// SerialFitsTextForms refuses, is a failed read (Status::BadData); the
// first failure is returned.
Status FillSerialCache(const Middleware& mw, SerialSnapshot* snapshot);

// The first slot whose SlotGetSerialNumber equals serial. Slots whose read
// fails (or reports more than 32 characters) are skipped; none equal:
// Status::NotFound.
Status FindSlotBySerial(const Middleware& mw, const char* serial, uint32_t* slot);

// The serial of key `index` (from 1), at most maxBytes of it, as UTF-8.
// Binds first. Index 0 or above the count: Status::KeyIndexOutOfRange; no
// slot: Status::KeyNotPresent.
Status KeySerial(uint32_t index, size_t maxBytes, std::string* serial);

// TzGetSN: all serials joined by '|' and a zero into buffer, or with buffer
// null the needed size in *length. A buffer shorter than the text fails
// with Status::BufferTooSmall and the needed size stored.
Status JoinedSerials(char* buffer, uint32_t* length);

}  // namespace corvane::keyaccess
