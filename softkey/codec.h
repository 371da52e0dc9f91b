// Byte reading and writing for the store's files and the key's DER.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace corvane::softkey {

using Bytes = std::vector<uint8_t>;
using ByteSpan = std::span<const uint8_t>;

// Bounds-checked cursor: every take fails instead of reading past the end,
// and stays failed.
class Reader {
public:
    explicit Reader(ByteSpan data) : data_(data) {}
    bool ok() const { return ok_; }
    size_t left() const { return ok_ ? data_.size() - pos_ : 0; }
    bool empty() const { return left() == 0; }
    ByteSpan take(size_t n) {
        if (!ok_ || n > data_.size() - pos_) {
            ok_ = false;
            return {};
        }
        ByteSpan s = data_.subspan(pos_, n);
        pos_ += n;
        return s;
    }
    uint8_t u8() {
        ByteSpan s = take(1);
        return s.empty() ? 0 : s[0];
    }
    uint16_t u16() {
        ByteSpan s = take(2);
        return s.size() == 2 ? uint16_t(s[0] << 8 | s[1]) : 0;
    }
    uint32_t u32() {
        ByteSpan s = take(4);
        return s.size() == 4
                   ? uint32_t(s[0]) << 24 | uint32_t(s[1]) << 16 | uint32_t(s[2]) << 8 | s[3]
                   : 0;
    }
    uint64_t u64() {
        uint64_t hi = u32();
        return hi << 32 | u32();
    }
    void fail() { ok_ = false; }

private:
    ByteSpan data_;
    size_t pos_ = 0;
    bool ok_ = true;
};

inline void PutU8(Bytes* out, uint8_t v) { out->push_back(v); }
inline void PutU16(Bytes* out, uint16_t v) {
    out->push_back(uint8_t(v >> 8));
    out->push_back(uint8_t(v));
}
inline void PutU32(Bytes* out, uint32_t v) {
    for (int shift = 24; shift >= 0; shift -= 8) out->push_back(uint8_t(v >> shift));
}
inline void PutU64(Bytes* out, uint64_t v) {
    PutU32(out, uint32_t(v >> 32));
    PutU32(out, uint32_t(v));
}
inline void PutBytes(Bytes* out, ByteSpan b) { out->insert(out->end(), b.begin(), b.end()); }
inline ByteSpan AsBytes(std::string_view s) {
    return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string AsText(ByteSpan b) { return {b.begin(), b.end()}; }

// Records of the store's files: tag (16 bits), length (32 bits), value.
inline void PutRecord(Bytes* out, uint16_t tag, ByteSpan value) {
    PutU16(out, tag);
    PutU32(out, uint32_t(value.size()));
    PutBytes(out, value);
}
inline void PutRecordU32(Bytes* out, uint16_t tag, uint32_t v) {
    Bytes b;
    PutU32(&b, v);
    PutRecord(out, tag, b);
}
inline void PutRecordU64(Bytes* out, uint16_t tag, uint64_t v) {
    Bytes b;
    PutU64(&b, v);
    PutRecord(out, tag, b);
}

namespace der {

// One DER element: tag byte, minimal definite length, content.
Bytes Tlv(uint8_t tag, ByteSpan content);
// INTEGER of an unsigned big-endian number: leading zero bytes dropped,
// 00 put in front of a set top bit; zero is 02 01 00.
Bytes UnsignedInteger(ByteSpan magnitude);
// Total length of the single element at the start of `data` when it is a
// well-formed header of the given tag whose content fits in `data`; 0 when not.
size_t ElementLength(ByteSpan data, uint8_t tag);
// True when `data` is exactly one element of that tag.
inline bool IsSingle(ByteSpan data, uint8_t tag) {
    return !data.empty() && ElementLength(data, tag) == data.size();
}

}  // namespace der
}  // namespace corvane::softkey
