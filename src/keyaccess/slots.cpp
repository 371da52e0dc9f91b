#include "keyaccess/slots.h"

#include <algorithm>
#include <cstring>
#include <mutex>

#include "base/guarded.h"
#include "base/out_room.h"

namespace corvane::keyaccess {
namespace {

// The serial-number cache: entry i holds the serial of slot i with its zero.
// Filled under g_cacheLock, so two threads never fill it at once.
std::mutex g_cacheLock;
char g_cache[TZ_MAX_SLOTS][kSerialEntrySize];

}  // namespace

bool SerialFitsTextForms(std::string_view serial) {
    serial = serial.substr(0, serial.find('\0'));
    if (!serial.empty() && (serial.front() == ' ' || serial.back() == ' ')) return false;
    for (char c : serial) {
        const auto u = static_cast<unsigned char>(c);
        if (u < 0x20 || u == 0x7F || std::strchr("|,=+;\"\\<>#/", c) != nullptr) return false;
    }
    return true;
}

Status EnumerateSlots(const Middleware& mw, SlotList* slots) {
    slots->count = TZ_MAX_SLOTS;
    CORVANE_TRY(mw.SlotEnumerate(1, slots->ids.data(), &slots->count));
    slots->count = std::min(slots->count, TZ_MAX_SLOTS);
    return Status::Ok;
}

Status FillSerialCache(const Middleware& mw, SerialSnapshot* snapshot) {
    std::lock_guard<std::mutex> hold(g_cacheLock);
    SlotList slots;
    CORVANE_TRY(EnumerateSlots(mw, &slots));
    uint32_t joined = 0;
    uint32_t last = 0;
    for (uint32_t i = 0; i < slots.count; ++i) {
        SlotInfoRecord info{};
        CORVANE_TRY(mw.SlotGetInfo(slots.ids[i], &info));
        if (info.serialLength > kSlotInfoSerialRoom) return Status::BadData;
        std::memcpy(g_cache[i], info.serial, info.serialLength);
        g_cache[i][info.serialLength] = 0;
        // One serial must stay one entry of the list and one CN.
        if (!SerialFitsTextForms(std::string_view(g_cache[i], info.serialLength)))
            return Status::BadData;
        last = info.serialLength + 1;
        // The joined text holds each serial up to its first zero, then '|'
        // or the terminating zero.
        joined += static_cast<uint32_t>(strnlen(g_cache[i], kSerialEntrySize)) + 1;
    }
    snapshot->count = slots.count;
    for (uint32_t i = 0; i < slots.count; ++i)
        std::memcpy(snapshot->entries[i].data(), g_cache[i], kSerialEntrySize);
    snapshot->lastLength = last;
    snapshot->joinedSize = joined;
    return Status::Ok;
}

Status FindSlotBySerial(const Middleware& mw, const char* serial, uint32_t* slot) {
    if (!serial || !slot) return Status::InvalidArgument;
    SlotList slots;
    CORVANE_TRY(EnumerateSlots(mw, &slots));
    for (uint32_t i = 0; i < slots.count; ++i) {
        char text[kSerialBufferSize] = {};
        uint32_t length = kSerialBufferSize;
        if (!Ok(mw.SlotGetSerialNumber(slots.ids[i], text, &length)) || length >= kSerialBufferSize)
            continue;
        text[length] = 0;
        if (std::strncmp(text, serial, kSerialBufferSize) == 0) {
            *slot = slots.ids[i];
            return Status::Ok;
        }
    }
    return Status::NotFound;
}

Status KeySerial(uint32_t index, size_t maxBytes, std::string* serial) {
    const Middleware* mw = nullptr;
    CORVANE_TRY(EnsureBound(&mw));
    SlotList slots;
    CORVANE_TRY(EnumerateSlots(*mw, &slots));
    if (slots.count == 0) return Status::KeyNotPresent;
    if (index == 0 || index > slots.count) return Status::KeyIndexOutOfRange;
    SerialSnapshot snapshot;
    CORVANE_TRY(FillSerialCache(*mw, &snapshot));
    // The keys may have changed between the two enumerations.
    if (index > snapshot.count) return Status::KeyIndexOutOfRange;
    const char* entry = snapshot.entries[index - 1].data();
    return Guarded([&] {
        serial->assign(entry, strnlen(entry, std::min<size_t>(maxBytes, kSerialEntrySize)));
        return Status::Ok;
    });
}

Status JoinedSerials(char* buffer, uint32_t* length) {
    if (!length || (buffer && *length == 0)) return Status::BadParameter;
    const Middleware* mw = nullptr;
    CORVANE_TRY(EnsureBound(&mw));
    SlotList slots;
    CORVANE_TRY(EnumerateSlots(*mw, &slots));
    if (slots.count == 0) return Status::KeyNotPresent;
    SerialSnapshot snapshot;
    CORVANE_TRY(FillSerialCache(*mw, &snapshot));
    if (snapshot.count == 0) return Status::KeyNotPresent;
    CORVANE_TRY(CheckOutRoom(buffer, snapshot.joinedSize, length));
    if (!buffer) return Status::Ok;
    size_t at = 0;
    for (uint32_t i = 0; i < snapshot.count; ++i) {
        const char* entry = snapshot.entries[i].data();
        size_t n = strnlen(entry, kSerialEntrySize);
        std::memcpy(buffer + at, entry, n);
        at += n;
        buffer[at++] = i + 1 < snapshot.count ? '|' : '\0';
    }
    return Status::Ok;
}

}  // namespace corvane::keyaccess
