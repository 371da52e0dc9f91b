#include "keyaccess/key_files.h"

#include <algorithm>
#include <cstring>

#include "asn1/der.h"

namespace corvane::keyaccess {
namespace {

// READ BINARY offsets and lengths are 16-bit.
constexpr uint32_t kFileSpan = 65536;

}  // namespace

Status ReadBinary(const Middleware& mw, uint32_t slot, uint32_t offset, uint32_t length,
                  uint8_t* out) {
    if (length == 0) return Status::Ok;
    if (length >= kFileSpan || offset > kFileSpan - length) return Status::ReadTooLong;
    if (!out) return Status::InvalidArgument;
    uint32_t done = 0;
    while (done < length) {
        const uint32_t chunk = std::min(length - done, kReadChunk);
        const uint32_t at = offset + done;
        const uint8_t apdu[7] = {0x80,
                                 0xB0,
                                 static_cast<uint8_t>(at >> 8),
                                 static_cast<uint8_t>(at),
                                 0x00,
                                 static_cast<uint8_t>(chunk >> 8),
                                 static_cast<uint8_t>(chunk)};
        uint32_t got = chunk;
        CORVANE_TRY(mw.Transmit(slot, apdu, sizeof apdu, out + done, &got, 0));
        if (got != chunk) return Status::BadData;
        done += chunk;
    }
    return Status::Ok;
}

Status ReadDeviceCertificateFile(const Middleware& mw, uint32_t slot, uint8_t* out,
                                 uint32_t* length) {
    if (!out || !length) return Status::InvalidArgument;
    CORVANE_TRY(mw.SelectFile(slot, kFileDeviceCertificate));
    // The header is decoded from the 4 bytes read; the rest of the room is
    // zero, so a longer header can be recognised without reading past them.
    std::memset(out, 0, kDerObjectRoom);
    CORVANE_TRY(ReadBinary(mw, slot, 0, 4, out));
    uint16_t tag = 0;
    uint32_t content = 0;
    uint8_t header = 0;
    CORVANE_TRY(asn1::DerReadHeader(out, kDerObjectRoom, &tag, &content, &header));
    if (header > 4) return Status::BadData;
    const uint32_t total = header + content;
    CORVANE_TRY(ReadBinary(mw, slot, 0, total, out));
    *length = total;
    return Status::Ok;
}

Status ReadDeviceCertificate(const Middleware& mw, uint32_t slot, uint8_t* out, uint32_t* length) {
    if (!out || !length) return Status::InvalidArgument;
    ExchangeGuard exchange = mw.Exchange(slot);
    CORVANE_TRY(exchange.status());
    return ReadDeviceCertificateFile(mw, slot, out, length);
}

}  // namespace corvane::keyaccess
