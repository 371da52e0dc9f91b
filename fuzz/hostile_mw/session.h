// One key export driven against the hostile middleware: the input names the
// export and its arguments, and the rest of it is the middleware's script.
//
//   byte 0   export (Export below, modulo its count)
//   byte 1   key index, or key type of an enrolment
//   byte 2   hash type of an enrolment
//   byte 3   buffer sizes (TzGetSN, TzGenP10WithDevSign)
//   blob     serial (u16 length, bytes)
//   blob     certificate (TzWriteCert) or subject (TzCheckCert)
//   rest     the script (hostile_mw.h)
//
// Run() checks what a sound library must hold whatever the middleware says
// and aborts when it does not.
#pragma once

#include <dlfcn.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "corvane/keyinf.h"
#include "hostile_mw.h"

namespace hostile {

enum Export : uint8_t {
    kGetKeySN,
    kGetKeyType,
    kTzGetSN,
    kCheckKeyCSP,
    kTzWriteCert,
    kTzCheckCert,
    kTzGenP10WithDevSign,
    kExportCount
};

struct Call {
    uint8_t what = 0, a = 0, b = 0, c = 0;
    std::string serial;
    std::vector<uint8_t> second;
};

inline void PutBlob(std::vector<uint8_t>* out, const void* bytes, size_t n) {
    out->push_back(static_cast<uint8_t>(n));
    out->push_back(static_cast<uint8_t>(n >> 8));
    const auto* p = static_cast<const uint8_t*>(bytes);
    out->insert(out->end(), p, p + n);
}

// The input that makes call with this script.
inline std::vector<uint8_t> Encode(const Call& call, const std::vector<uint8_t>& script) {
    std::vector<uint8_t> out{call.what, call.a, call.b, call.c};
    PutBlob(&out, call.serial.data(), call.serial.size());
    PutBlob(&out, call.second.data(), call.second.size());
    out.insert(out.end(), script.begin(), script.end());
    return out;
}

// Splits an input; false when it is too short for the header.
inline bool Decode(const uint8_t* data, size_t size, Call* call, size_t* scriptAt) {
    if (size < 4) return false;
    call->what = static_cast<uint8_t>(data[0] % kExportCount);
    call->a = data[1];
    call->b = data[2];
    call->c = data[3];
    size_t at = 4;
    std::vector<uint8_t> blobs[2];
    for (auto& blob : blobs) {
        if (size - at < 2) return false;
        size_t n = size_t{data[at]} | size_t{data[at + 1]} << 8;
        at += 2;
        if (n > size - at) return false;
        blob.assign(data + at, data + at + n);
        at += n;
    }
    call->serial.assign(blobs[0].begin(), blobs[0].end());
    call->second = std::move(blobs[1]);
    *scriptAt = at;
    return true;
}

// Buffer sizes the size byte selects: none at all, too small, typical, ample.
inline uint32_t Room(uint8_t selector) {
    static const uint32_t kRooms[] = {0, 1, 3, 17, 200, 1024, 4096, 20000};
    return kRooms[selector % (sizeof kRooms / sizeof kRooms[0])];
}

[[noreturn]] inline void Fail(const char* what) {
    std::fprintf(stderr, "hostile middleware: %s\n", what);
    std::abort();
}

// Whether the middleware itself answered a status (set by the driver; a
// recorded real session never fakes the library's codes).
inline HostileMwAnsweredFn g_answered = nullptr;
inline bool Answered(uint32_t status) { return g_answered && g_answered(status); }

// Runs the call; returns its result as a number.
inline uint32_t Run(const Call& call) {
    switch (call.what) {
        case kGetKeySN:
        case kGetKeyType: {
            BSTR text = call.what == kGetKeySN ? GetKeySN(call.a) : GetKeyType(call.a);
            const uint32_t n = SysStringLen(text);
            // A serial holds at most the record's 28 bytes; a key type six.
            if (n > (call.what == kGetKeySN ? 28u : 6u)) Fail("serial longer than its room");
            const bool got = text != nullptr;
            SysFreeString(text);
            return got ? 0 : 1;
        }
        case kTzGetSN: {
            uint32_t length = Room(call.c >> 1);
            const uint32_t given = length;
            // An exact-size buffer, so a write past it is seen.
            std::vector<char> buffer(length ? length : 1, '\x7f');
            const bool query = call.c & 1;
            const uint32_t s = TzGetSN(query ? nullptr : buffer.data(), &length);
            if (s == TZ_OK && !query && strnlen(buffer.data(), given) >= given)
                Fail("TzGetSN text without its zero");
            if (s == TZ_BUFFER_TOO_SMALL && length <= given && !Answered(s))
                Fail("too small, yet it fits");
            return s;
        }
        case kCheckKeyCSP:
            return CheckKeyCSP(call.a);
        case kTzWriteCert:
            return TzWriteCert(call.serial.c_str(), call.second.data(),
                               static_cast<uint32_t>(call.second.size()));
        case kTzCheckCert: {
            const std::string subject(call.second.begin(), call.second.end());
            const int32_t found = TzCheckCert(call.serial.c_str(), subject.c_str());
            if (found != 0 && found != 1) Fail("TzCheckCert neither 0 nor 1");
            return static_cast<uint32_t>(found);
        }
        case kTzGenP10WithDevSign: {
            const uint32_t requestRoom = Room(call.c & 7), envelopeRoom = Room(call.c >> 3);
            std::vector<char> request(requestRoom ? requestRoom : 1);
            std::vector<char> envelope(envelopeRoom ? envelopeRoom : 1);
            uint32_t requestLength = requestRoom, envelopeLength = envelopeRoom;
            const uint32_t s =
                TzGenP10WithDevSign(call.serial.c_str(), call.a, call.b, request.data(),
                                    &requestLength, envelope.data(), &envelopeLength);
            if (s == TZ_OK) {
                if (requestLength >= requestRoom || envelopeLength >= envelopeRoom ||
                    strnlen(request.data(), requestRoom) != requestLength ||
                    strnlen(envelope.data(), envelopeRoom) != envelopeLength ||
                    requestLength == 0 || envelopeLength == 0)
                    Fail("texts and their lengths disagree");
            }
            // A length changes only when its text was written or its buffer was
            // too small for it (a code passed on from a step leaves both alone).
            const struct {
                uint32_t length, room;
                const char* text;
            } outs[2] = {{requestLength, requestRoom, request.data()},
                         {envelopeLength, envelopeRoom, envelope.data()}};
            for (const auto& o : outs) {
                if (s != TZ_OK && s != TZ_BUFFER_TOO_SMALL && o.length != o.room)
                    Fail("a failed enrolment changed a length");
                if (s == TZ_BUFFER_TOO_SMALL && o.length < o.room &&
                    strnlen(o.text, o.room) != o.length)
                    Fail("a text said to fit is not there");
            }
            return s;
        }
    }
    return 0;
}

}  // namespace hostile
